// Sends the update reports and owns their threads. A report runs on a thread of its own so that a
// slow update host never holds up a login; the owner joins every report when it is destroyed, so
// no report thread outlives the object that started it.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "tcpSocket.h"

class UpdateReporter {
  public:
    static constexpr unsigned kSendLimitMs = 3000;
    // The longest one report takes: the name look-up, the connect limit and the send.
    static constexpr unsigned kReportLimitMs =
        tcpSocket::kResolveLimitMs + tcpSocket::kConnectLimitMs + kSendLimitMs;

    UpdateReporter() = default;
    // Joins every report still running; each ends within kReportLimitMs by its own limits.
    ~UpdateReporter();
    UpdateReporter(const UpdateReporter&) = delete;
    UpdateReporter& operator=(const UpdateReporter&) = delete;

    // Starts one report: a GET of `path` to host:port, never awaited. False when no thread could
    // be started (the report is then dropped).
    bool start(const std::string& host, unsigned port, const std::string& path);
    // Waits until this owner's reports have ended, at most limitMs; true when none is left.
    bool wait(unsigned limitMs);
    // Reports of this owner that have not ended yet.
    size_t running() const;

    // Waits until every report of the process has ended, whatever its owner, at most limitMs;
    // true when none is left. For tests and tools that want to see the reports out.
    static bool waitForAll(unsigned limitMs);

  private:
    struct Report {
        std::thread thread;
        bool done = false;
    };
    static void send(const std::string& host, unsigned port, const std::string& path);
    void finished(Report* report);
    // With the lock held.
    void joinEnded();
    size_t countRunning() const;

    mutable std::mutex lock;
    std::condition_variable ended;
    std::list<Report> reports;
};
