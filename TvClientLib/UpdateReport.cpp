// The report sent to the update host after each successful login: one GET, never awaited.
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "TavexAuth.h"

namespace {

constexpr char kReportKey[] = "e2b7c4a9d10f3865b7e2a4c6d8f01b39";
constexpr char kPathTemplate[] =
    "/TVCLIENT/UPDATE?TIME=%s&TYPE=%s&KEY=%s&HASH=%s&VER=%s&RND=%s&CHK=%s&M=%s";
constexpr char kGetTemplate[] =
    "GET %s HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: %s\r\n"
    "User-Agent: Tavex-HttpClient\r\n\r\n";

// Reports still running, so that a process about to exit can give them their bounded time.
std::mutex g_reportsLock;
std::condition_variable g_reportsDone;
int g_reportsRunning = 0;

// What one report needs, copied when it starts: the thread never reads the engine.
struct Report {
    std::string host;
    unsigned port;
    std::string path;
};

void* runReport(Report* report) {
    tcpSocket socket;
    if (socket.connect(report->host, report->port) == 1) {
        char request[1024] = {};
        int n = std::snprintf(request, sizeof request, kGetTemplate, report->path.c_str(),
                              report->host.c_str());
        if (n > 0 && static_cast<size_t>(n) < sizeof request)
            socket.send(request, static_cast<unsigned>(n), TavexAuth::kSendLimitMs);
    }
    socket.close();
    delete report;
    std::lock_guard<std::mutex> lock(g_reportsLock);
    --g_reportsRunning;
    g_reportsDone.notify_all();
    return nullptr;
}

}  // namespace

uint32_t TavexAuth::crc32(const void* data, int length) {
    if (length < 1) return 0;
    return static_cast<uint32_t>(
        ::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

std::string TavexAuth::composeUpdatePath(const std::string& time, const std::string& type,
                                         const std::string& rnd, const std::string& deviceIds) {
    const std::string key;  // always empty, but still part of the query and of the check
    std::string chk;
    if (type == "0003") {
        std::string s = time + kReportKey + kClientVersion + key + rnd;
        chk = std::to_string(crc32(s.data(), static_cast<int>(s.size())));
    } else if (type == "0006") {
        chk = md5Hex(time + kReportKey + kClientVersion + key + rnd).substr(24);
    } else {
        chk = md5Hex(time + kReportKey + kClientVersion + key).substr(24);
    }
    char path[512] = {};
    std::snprintf(path, sizeof path, kPathTemplate, time.c_str(), type.c_str(), key.c_str(),
                  kReportKey, kClientVersion, rnd.c_str(), chk.c_str(), md5Hex(deviceIds).c_str());
    return path;
}

std::string TavexAuth::buildUpdatePath() {
    std::time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char time[32];
    std::snprintf(time, sizeof time, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    int32_t seconds = static_cast<int32_t>(std::time(nullptr));
    static const char* const types[] = {"0000", "0003", "0006"};
    const char* type = types[((seconds % 3) + 3) % 3];
    char rnd[16];
    std::snprintf(rnd, sizeof rnd, "%06d", std::rand() % 1000000);
    return composeUpdatePath(time, type, rnd, deviceIds);
}

void TavexAuth::startUpdateReport() {
    auto* report = new Report{cfg.updateHost, cfg.updatePort, buildUpdatePath()};
    {
        std::lock_guard<std::mutex> lock(g_reportsLock);
        ++g_reportsRunning;
    }
    try {
        std::thread(runReport, report).detach();
    } catch (...) {
        // No thread, no report: the login stands all the same.
        delete report;
        std::lock_guard<std::mutex> lock(g_reportsLock);
        --g_reportsRunning;
    }
}

bool TavexAuth::waitForUpdateReports(unsigned limitMs) {
    std::unique_lock<std::mutex> lock(g_reportsLock);
    return g_reportsDone.wait_for(lock, std::chrono::milliseconds(limitMs),
                                  [] { return g_reportsRunning == 0; });
}
