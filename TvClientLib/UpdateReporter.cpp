/*
 * Runs each update report on its own thread and tracks it twice: as a Report entry in the owner's
 * list, guarded by the owner's lock, and in a process-wide count that waitForAll waits on. start
 * reaps finished entries, adds a new entry, raises the count and launches a thread that sends one
 * GET and then calls finished. finished marks the entry done and lowers the count, waking waiters
 * on both condition variables. Done entries are joined and erased by start and wait, and the
 * destructor joins whatever is left.
 */
#include "UpdateReporter.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr char kGetTemplate[] =
    "GET %s HTTP/1.1\r\nContent-Type: text/xml\r\nCharset: utf-8\r\nHost: %s\r\n"
    "User-Agent: Tavex-HttpClient\r\n\r\n";

// Reports running in the whole process. Never destroyed: a report ending while the process
// exits must still find it.
struct ProcessCount {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
};

ProcessCount& processCount() {
    static ProcessCount* count = new ProcessCount;
    return *count;
}

}  // namespace

UpdateReporter::~UpdateReporter() {
    std::unique_lock<std::mutex> guard(lock);
    // Each report ends by its own limits; the wait only keeps the join from taking longer.
    ended.wait_for(guard, std::chrono::milliseconds(kReportLimitMs),
                   [this] { return countRunning() == 0; });
    // The lock is released before joining because a thread still inside finished needs it; joining
    // while holding it could deadlock.
    std::list<Report> all;
    all.swap(reports);
    guard.unlock();
    for (auto& r : all) {
        if (r.thread.joinable()) r.thread.join();
    }
}

void UpdateReporter::send(const std::string& host, unsigned port, const std::string& path) {
    tcpSocket socket;
    if (socket.connect(host, port) != 1) return;
    char request[1024] = {};
    int n = std::snprintf(request, sizeof request, kGetTemplate, path.c_str(), host.c_str());
    // snprintf returns the full length it wanted, so a request of 1024 bytes or more was cut short
    // and is not sent.
    if (n > 0 && static_cast<size_t>(n) < sizeof request)
        socket.send(request, static_cast<unsigned>(n), kSendLimitMs);
}

bool UpdateReporter::start(const std::string& host, unsigned port, const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    // Reaping here keeps the list from growing by one entry per login.
    joinEnded();
    // std::list keeps this reference valid while other entries are erased, and the thread holds it
    // until finished.
    Report& report = reports.emplace_back();
    {
        std::lock_guard<std::mutex> g(processCount().lock);
        // Raised before the thread exists, so its decrement in finished can never drive the count
        // below zero.
        ++processCount().running;
    }
    try {
        // The thread gets its own copies and reaches this object only to say it has ended,
        // which the destructor waits for.
        report.thread = std::thread([this, &report, host, port, path] {
            send(host, port, path);
            finished(&report);
        });
    } catch (...) {
        // std::thread throws when no thread can be started; the entry and the count are both
        // undone.
        reports.pop_back();
        std::lock_guard<std::mutex> g(processCount().lock);
        --processCount().running;
        processCount().ended.notify_all();
        return false;
    }
    return true;
}

void UpdateReporter::finished(Report* report) {
    {
        std::lock_guard<std::mutex> guard(lock);
        report->done = true;
        ended.notify_all();
    }
    ProcessCount& count = processCount();
    std::lock_guard<std::mutex> g(count.lock);
    --count.running;
    count.ended.notify_all();
}

void UpdateReporter::joinEnded() {
    for (auto it = reports.begin(); it != reports.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // A joinable std::thread must be joined before it is destroyed, or the process terminates.
        if (it->thread.joinable()) it->thread.join();
        it = reports.erase(it);
    }
}

bool UpdateReporter::wait(unsigned limitMs) {
    std::unique_lock<std::mutex> guard(lock);
    bool none = ended.wait_for(guard, std::chrono::milliseconds(limitMs),
                               [this] { return countRunning() == 0; });
    joinEnded();
    return none;
}

size_t UpdateReporter::running() const {
    std::lock_guard<std::mutex> guard(lock);
    return countRunning();
}

size_t UpdateReporter::countRunning() const {
    size_t n = 0;
    // A bool adds as 0 or 1.
    for (const auto& r : reports) n += !r.done;
    return n;
}

bool UpdateReporter::waitForAll(unsigned limitMs) {
    ProcessCount& count = processCount();
    std::unique_lock<std::mutex> guard(count.lock);
    return count.ended.wait_for(guard, std::chrono::milliseconds(limitMs),
                                [&] { return count.running == 0; });
}
