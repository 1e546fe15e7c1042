// Everything the simulator's servers share, behind one lock: the scenario, the accounts table,
// the gateway's sessions, what the services issued (push challenges) or learnt (device
// identifiers of logins), and the record of every exchange. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimTypes.h"

namespace tavexsim {

class SimState {
  public:
    using LogSink = std::function<void(const std::string&)>;

    explicit SimState(LogSink log = {});

    Scenario scenario() const;
    void setScenario(const Scenario& s);
    void updateScenario(const std::function<void(Scenario&)>& change);

    std::vector<Account> accounts() const;
    void setAccounts(const std::vector<Account>& accounts);
    void putAccount(const Account& account);  // adds or replaces by name
    bool removeAccount(const std::string& name);
    std::optional<Account> account(const std::string& name) const;

    // Starts (or restarts) a session: online for `minutes` already, traffic counter at
    // `trafficKiB`, growing from now. One client address holds one session.
    void startSession(const std::string& account, const std::string& clientIp, int64_t minutes = 0,
                      uint64_t trafficKiB = 0);
    bool endSession(const std::string& account);
    size_t endSessionsOf(const std::string& clientIp);
    void endAllSessions();
    std::optional<Session> session(const std::string& account) const;
    std::optional<Session> sessionOfClient(const std::string& clientIp) const;
    std::vector<Session> sessions() const;

    void noteDeviceIds(const std::string& deviceIds);
    // Whether `m` is the MD5 text of device identifiers seen in a login (or expected by the
    // scenario); `known` is false when there is nothing to compare with.
    bool deviceIdsDigestMatches(const std::string& m, bool& known) const;

    void noteChallenge(const std::string& challenge);
    std::vector<std::string> challenges() const;
    // Moves one issued `challenge` to the used ones: a registration may use each only once.
    // False when it was not (or no longer) outstanding.
    bool takeChallenge(const std::string& challenge);
    std::vector<std::string> usedChallenges() const;
    // How many challenges were ever issued.
    uint64_t challengesIssued() const;

    // Stores the record, gives it its number, writes it to the log and wakes waiters. The latest
    // 20000 records are kept.
    uint64_t addRecord(Record record);
    std::vector<Record> records() const;
    std::vector<Record> records(Service service) const;
    void clearRecords();
    // Waits until at least `count` records of `service` are there, at most `limit`.
    bool waitForRecords(Service service, size_t count, std::chrono::milliseconds limit) const;

    static std::string format(const Record& r);  // the readable log form of one exchange

  private:
    struct SessionState {
        std::string clientIp;
        std::chrono::steady_clock::time_point since;         // login time, moved back for minutes
        std::chrono::steady_clock::time_point trafficSince;  // when the counter started growing
        uint64_t baseKiB = 0;
    };
    Session view(const std::string& account, const SessionState& s) const;  // caller holds mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    LogSink log_;
    std::mutex logMutex_;
    Scenario scenario_;
    std::vector<Account> accounts_;
    std::map<std::string, SessionState> sessions_;
    std::set<std::string> deviceIdDigests_;
    std::vector<std::string> challenges_;
    std::vector<std::string> usedChallenges_;
    uint64_t challengesIssued_ = 0;
    std::vector<Record> records_;
    uint64_t nextSeq_ = 1;
};

}  // namespace tavexsim
