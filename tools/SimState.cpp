/*
 * Implements the simulator's shared state. Every member except the static format takes the one
 * mutex and copies data in or out, so callers never hold references into the state. Sessions are
 * keyed by account name and store only time points and a base count; view turns them into minutes
 * and traffic when they are read, using the current scenario's rate. Challenges move from the
 * issued list to the used list when taken, and each list is capped. addRecord numbers and stores
 * each exchange, wakes waitForRecords, then writes format's text to the log sink, with passwords
 * hidden and long bodies cut.
 */
#include "SimState.h"

#include <algorithm>
#include <ctime>

#include "SimChecks.h"
#include "SimText.h"

namespace tavexsim {

namespace {
// When a 65th challenge is noted, the oldest one is erased, so a registration using it is then
// refused.
constexpr size_t kMaxChallenges = 64;   // older ones are forgotten
constexpr size_t kMaxRecords = 20000;   // a simulator left running keeps the latest only
constexpr size_t kLogBodyLimit = 4096;  // longer messages are cut in the log (not the record)

// Writes each line of the text, indented and prefixed with the mark. A trailing newline adds no
// empty line: "a\nb\n" gives "  > a" and "  > b", and empty text gives nothing. Empty lines in the
// middle are kept.
void appendLines(std::string& out, const char* mark, const std::string& readableText) {
    size_t pos = 0;
    while (pos <= readableText.size()) {
        size_t e = readableText.find('\n', pos);
        // A count of npos makes substr take the rest of the text.
        std::string line = readableText.substr(pos, e == std::string::npos ? e : e - pos);
        if (line.empty() && e == std::string::npos) break;
        out += "  ";
        out += mark;
        out += ' ';
        out += line;
        out += '\n';
        if (e == std::string::npos) break;
        pos = e + 1;
    }
}

constexpr char kHidden[] = "****";

// Fields whose values are passwords: the login's "upass" and any other "...pass..."/"...pwd...".
bool secretField(std::string_view name) {
    return text::ifind(name, "pass") != std::string_view::npos ||
           text::ifind(name, "pwd") != std::string_view::npos;
}

// Hides the value after each "upass=" in request text. Where the form was understood the
// password is known exactly (it may hold "&"); otherwise all up to the field the client sends
// after the device identifiers ("&0MKKey=") or the end of the line is hidden.
std::string hidePasswords(std::string text, const std::optional<std::string>& known) {
    static const std::string key = "upass=";
    size_t from = 0;
    // The search resumes just after the inserted "****", so the mask itself is never rescanned.
    for (size_t at; (at = text::ifind(text, key, from)) != std::string::npos;) {
        const size_t start = at + key.size();
        size_t end;
        // The known password is used only if the text holds it exactly at this spot.
        // "upass=a&b&0MKKey=x" with known "a&b" becomes "upass=****&0MKKey=x".
        if (known && !known->empty() && text.compare(start, known->size(), *known) == 0) {
            end = start + known->size();
        } else {
            // npos is the largest size_t, so min picks whichever marker is found first. It is npos
            // only when neither is found, and then the rest of the text is hidden.
            end = std::min(text.find("&0MKKey=", start), text.find_first_of("\r\n", start));
            if (end == std::string::npos) end = text.size();
        }
        text.replace(start, end - start, kHidden);
        from = start + sizeof kHidden - 1;
    }
    return text;
}

// A 5000-byte text keeps its first 4096 bytes, followed by "\n... (904 more bytes)".
std::string cut(const std::string& s) {
    if (s.size() <= kLogBodyLimit) return s;
    return s.substr(0, kLogBodyLimit) + "\n... (" + std::to_string(s.size() - kLogBodyLimit) +
           " more bytes)";
}
// An answer in a declared charset other than UTF-8 is shown converted, so that its messages
// can be read in the log.
std::string forReading(const std::string& response) {
    // Only the body after the first blank line is converted; the head is kept as sent. The charset
    // value ends at ';' or '\r', so "charset=ISO-8859-1\r\n" gives "ISO-8859-1". If conversion
    // fails, the answer is shown unchanged.
    size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos) return response;
    std::string head = response.substr(0, headEnd + 4);
    size_t p = text::ifind(head, "charset=");
    if (p == std::string::npos) return response;
    size_t e = head.find_first_of(";\r", p);
    std::string charset = head.substr(p + 8, e == std::string::npos ? e : e - p - 8);
    if (text::iequals(charset, "utf-8") || text::iequals(charset, "utf8")) return response;
    auto body = text::convert(std::string_view(response).substr(headEnd + 4), charset, "UTF-8");
    if (!body) return response;
    return head + *body + "\n(body shown converted from " + charset + ")";
}
}  // namespace

SimState::SimState(LogSink log) : log_(std::move(log)) {}

Scenario SimState::scenario() const {
    std::lock_guard lock(mutex_);
    return scenario_;
}

void SimState::setScenario(const Scenario& s) {
    std::lock_guard lock(mutex_);
    scenario_ = s;
    // Digests are only ever added to the set, so identifiers expected by an earlier scenario still
    // match after a change.
    if (s.expectedDeviceIds) deviceIdDigests_.insert(SimChecks::md5Hex(*s.expectedDeviceIds));
}

void SimState::updateScenario(const std::function<void(Scenario&)>& change) {
    std::lock_guard lock(mutex_);
    // The callback runs under the non-recursive mutex. Calling any other locking SimState member
    // from inside it would deadlock.
    change(scenario_);
    if (scenario_.expectedDeviceIds)
        deviceIdDigests_.insert(SimChecks::md5Hex(*scenario_.expectedDeviceIds));
}

std::vector<Account> SimState::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

void SimState::setAccounts(const std::vector<Account>& accounts) {
    std::lock_guard lock(mutex_);
    accounts_ = accounts;
}

void SimState::putAccount(const Account& account) {
    std::lock_guard lock(mutex_);
    for (auto& a : accounts_)
        if (a.name == account.name) {
            a = account;
            return;
        }
    accounts_.push_back(account);
}

bool SimState::removeAccount(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it)
        if (it->name == name) {
            accounts_.erase(it);
            return true;
        }
    return false;
}

std::optional<Account> SimState::account(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& a : accounts_)
        if (a.name == name) return a;
    return std::nullopt;
}

void SimState::startSession(const std::string& account, const std::string& clientIp,
                            int64_t minutes, uint64_t trafficKiB) {
    std::lock_guard lock(mutex_);
    // Any session of the same client address is erased first, which keeps one session per address.
    // The assignment below then replaces any older session of the same account, even one from
    // another address.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.clientIp == clientIp ? sessions_.erase(it) : std::next(it);
    auto now = std::chrono::steady_clock::now();
    SessionState s;
    s.clientIp = clientIp;
    // Negative minutes count as zero. Moving the login time back makes view report those minutes
    // at once, while traffic still starts growing from now.
    s.since = now - std::chrono::minutes(minutes < 0 ? 0 : minutes);
    s.trafficSince = now;
    s.baseKiB = trafficKiB;
    sessions_[account] = s;
}

bool SimState::endSession(const std::string& account) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(account) > 0;
}

size_t SimState::endSessionsOf(const std::string& clientIp) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.clientIp == clientIp) {
            it = sessions_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void SimState::endAllSessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

Session SimState::view(const std::string& account, const SessionState& s) const {
    auto now = std::chrono::steady_clock::now();
    Session v;
    v.account = account;
    v.clientIp = s.clientIp;
    // Minutes are truncated, so 90 seconds online reads as 1.
    v.minutes = std::chrono::duration_cast<std::chrono::minutes>(now - s.since).count();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.trafficSince).count();
    // Traffic grows linearly with the current scenario rate. With base 100, a rate of 600 per
    // minute and 30 s elapsed: 30000*600/60000 = 300, giving 400 KiB. Changing the rate rescales
    // all the elapsed time, not just the time after the change.
    v.trafficKiB = s.baseKiB + static_cast<uint64_t>(ms) * scenario_.trafficKiBPerMinute / 60000;
    return v;
}

std::optional<Session> SimState::session(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(account);
    if (it == sessions_.end()) return std::nullopt;
    return view(it->first, it->second);
}

std::optional<Session> SimState::sessionOfClient(const std::string& clientIp) const {
    std::lock_guard lock(mutex_);
    // startSession keeps one session per address, so the first match is the only one.
    for (const auto& [name, s] : sessions_)
        if (s.clientIp == clientIp) return view(name, s);
    return std::nullopt;
}

std::vector<Session> SimState::sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<Session> out;
    for (const auto& [name, s] : sessions_) out.push_back(view(name, s));
    return out;
}

void SimState::noteDeviceIds(const std::string& deviceIds) {
    std::lock_guard lock(mutex_);
    deviceIdDigests_.insert(SimChecks::md5Hex(deviceIds));
}

bool SimState::deviceIdsDigestMatches(const std::string& m, bool& known) const {
    std::lock_guard lock(mutex_);
    // known is false only when no login or scenario has supplied identifiers yet.
    known = !deviceIdDigests_.empty();
    return deviceIdDigests_.count(m) > 0;
}

void SimState::noteChallenge(const std::string& challenge) {
    std::lock_guard lock(mutex_);
    challenges_.push_back(challenge);
    ++challengesIssued_;
    if (challenges_.size() > kMaxChallenges) challenges_.erase(challenges_.begin());
}

bool SimState::takeChallenge(const std::string& challenge) {
    std::lock_guard lock(mutex_);
    for (auto it = challenges_.begin(); it != challenges_.end(); ++it) {
        // A challenge never issued, already taken, or pushed out by the cap is refused here.
        if (*it != challenge) continue;
        challenges_.erase(it);
        usedChallenges_.push_back(challenge);
        if (usedChallenges_.size() > kMaxChallenges) usedChallenges_.erase(usedChallenges_.begin());
        return true;
    }
    return false;
}

std::vector<std::string> SimState::usedChallenges() const {
    std::lock_guard lock(mutex_);
    return usedChallenges_;
}

uint64_t SimState::challengesIssued() const {
    std::lock_guard lock(mutex_);
    return challengesIssued_;
}

std::vector<std::string> SimState::challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
}

uint64_t SimState::addRecord(Record record) {
    uint64_t seq;
    {
        std::lock_guard lock(mutex_);
        // Numbers start at 1 and keep rising after clearRecords, so a record's number is never
        // reused.
        seq = record.seq = nextSeq_++;
        if (records_.size() >= kMaxRecords)
            records_.erase(records_.begin(), records_.begin() + kMaxRecords / 10);
        records_.push_back(record);
    }
    // Waiters are woken after the state lock is released. The log is written under its own mutex,
    // so a slow sink does not block the state and log entries are not interleaved. Across threads,
    // though, log order may differ from number order.
    changed_.notify_all();
    if (log_) {
        std::lock_guard lock(logMutex_);
        log_(format(record));
    }
    return seq;
}

std::vector<Record> SimState::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Record> SimState::records(Service service) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_)
        if (r.service == service) out.push_back(r);
    return out;
}

void SimState::clearRecords() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

bool SimState::waitForRecords(Service service, size_t count,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate recounts on each wake-up. It returns false if the limit passes without enough
    // records of the service.
    return changed_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const auto& r : records_)
            if (r.service == service) ++n;
        return n >= count;
    });
}

std::string SimState::format(const Record& r) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // This is the millisecond part of the current second, shown after the seconds in the stamp.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));

    std::string out = std::string(stamp) + " #" + std::to_string(r.seq) + " " +
                      serviceName(r.service) + " from " + r.peer;
    // The log is read by people and kept in files: passwords never go into it.
    const std::optional<std::string> password = r.field("upass");
    if (!r.method.empty())
        out += " " + r.method + " " + text::readable(hidePasswords(r.target, password));
    out += ": " + r.answer + " [" + r.verdict + "]\n";
    if (r.service == Service::Sntp) {
        // SNTP exchanges are binary datagrams, so both directions are shown as hex dumps rather
        // than text.
        appendLines(out, ">", text::hexDump(r.raw));
        appendLines(out, "<", r.response.empty() ? "(no answer)" : text::hexDump(r.response));
    } else {
        appendLines(out, ">", text::readable(cut(hidePasswords(r.raw, password))));
        appendLines(out, "<", text::readable(cut(forReading(r.response))));
    }
    for (const auto& [k, v] : r.fields)
        out += "  = " + k + ": " + (secretField(k) ? kHidden : text::readable(v)) + "\n";
    return out;
}

}  // namespace tavexsim
