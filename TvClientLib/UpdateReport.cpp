// The report sent to the update host after each successful login: one GET, never awaited; the
// engine's UpdateReporter sends it and owns its thread.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TavexAuth.h"

namespace {

constexpr char kReportKey[] = "e2b7c4a9d10f3865b7e2a4c6d8f01b39";
constexpr char kPathTemplate[] =
    "/TVCLIENT/UPDATE?TIME=%s&TYPE=%s&KEY=%s&HASH=%s&VER=%s&RND=%s&CHK=%s&M=%s";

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
    // Turned off by the user: no connection to the update host at all.
    if (!reportLogins) return;
    // No thread, no report: the login stands all the same.
    reports.start(cfg.updateHost, cfg.updatePort, buildUpdatePath());
}

bool TavexAuth::waitForUpdateReports(unsigned limitMs) {
    return UpdateReporter::waitForAll(limitMs);
}
