/*
 * Keeps per-day usage totals in a SQLite file and holds readings in memory until a write
 * transaction succeeds. add() checks a reading and merges it into held_ by date. write() then
 * upserts every held day in one transaction and trims old rows; on a busy lock held_ is kept for
 * the next add. lastDays() builds a zero-filled window of dates and adds both stored rows and
 * still-held readings into it. Dates go through parseDate, a day-number conversion and formatDate,
 * so shifting across months and leap years is exact.
 */
#include "UsageReadings.h"

#include <fcntl.h>
#if TAVEX_USAGE_SQLITE
#include <sqlite3.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tavex {

namespace {

// A day has 1440 minutes; no link moves more than this in one (about 1 Gbit/s all day long).
constexpr double kMaxMinutesPerReading = 1440;
// 16 * 1024 * 1024 mebibytes is 16 TiB; add() refuses a reading above either limit before it
// reaches held_.
constexpr double kMaxMebibytesPerReading = 16.0 * 1024 * 1024;

#if TAVEX_USAGE_SQLITE
// A write-ahead log without a sync at each commit: a reading is small and comes again in 30 s,
// and the window writes it on its GUI thread, where an fsync would hold the screen for tens of
// milliseconds. A commit stays atomic; only the last readings before a power loss may be lost.
const char* const kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS days ("
    " date TEXT PRIMARY KEY NOT NULL, minutes REAL NOT NULL, mebibytes REAL NOT NULL);"
    "PRAGMA user_version = 1;";

// Carries the first failure code. Once prepare or a bind fails, later binds are skipped and step()
// returns that code instead of stepping, so callers check one result.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because callers pass
    // temporaries such as the result of shifted().
    void text(int i, const std::string& v) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void real(int i, double v) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_double(s_, i, v);
    }
    int step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }
    sqlite3_stmt* get() const { return s_; }

  private:
    sqlite3_stmt* s_ = nullptr;
    int rc_ = SQLITE_OK;
};
#endif

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
long daysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + long(doe) - 719468;
}

void civilFromDays(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = long(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool parseDate(const std::string& text, long& y, unsigned& m, unsigned& d) {
    // All eight digit positions are checked before stol and stoul run, so those calls cannot throw
    // on this input.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return false;
    y = std::stol(text.substr(0, 4));
    m = unsigned(std::stoul(text.substr(5, 2)));
    d = unsigned(std::stoul(text.substr(8, 2)));
    // Years before 1970 are refused. February gets a 29th day only in a year divisible by 4 but
    // not by 100, or by 400.
    if (y < 1970 || m < 1 || m > 12 || d < 1) return false;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string formatDate(long y, unsigned m, unsigned d) {
    char out[48];
    // The zero-padded fields make the text sort in date order, which the SQL range queries, the
    // trim in write() and addTo's comparisons rely on.
    std::snprintf(out, sizeof out, "%04ld-%02u-%02u", y, m, d);
    return out;
}

#if TAVEX_USAGE_SQLITE
bool isBusy(int rc) {
    // Extended result codes keep the primary code in the low byte, so extended variants of busy
    // and locked count as busy too.
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
#endif

}  // namespace

UsageReadings::UsageReadings(std::string path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs < 0 ? 0 : busyTimeoutMs) {}

UsageReadings::~UsageReadings() {
    close();
}

bool UsageReadings::isDate(const std::string& text) {
    long y;
    unsigned m, d;
    return parseDate(text, y, m, d);
}

std::string UsageReadings::shifted(const std::string& date, int days) {
    long y;
    unsigned m, d;
    if (!parseDate(date, y, m, d)) return {};
    // Moving back one day from March 1 of a leap year gives February 29: the date becomes a day
    // count, the count is shifted, and the count is turned back into a date.
    civilFromDays(daysFromCivil(y, m, d) + days, y, m, d);
    return formatDate(y, m, d);
}

std::string UsageReadings::today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return "1970-01-01";
    return formatDate(local.tm_year + 1900L, unsigned(local.tm_mon + 1), unsigned(local.tm_mday));
}

void UsageReadings::fail(const std::string& what) {
    error_ = path_ + ": " + what;
}

bool UsageReadings::kept() {
    return TAVEX_USAGE_SQLITE != 0;
}

#if TAVEX_USAGE_SQLITE
bool UsageReadings::open(bool create) {
    if (db_) return true;
    // Only a regular file of ours, never through a link in its place, never a FIFO; made with
    // mode 0600 (SQLite would make it 0644 and give its journal the same mode).
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    // O_NONBLOCK keeps the open from hanging on a FIFO at the path, and O_NOFOLLOW makes it fail
    // on a symbolic link.
    const int fd = ::open(path_.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // A missing file is no error when not creating, and error_ is left untouched. lastDays
        // uses this to tell an absent file from an unreadable one.
        if (errno != ENOENT || create) fail(std::strerror(errno));
        return false;
    }
    struct stat info = {};
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid();
    // An existing file of this user with other permission bits is narrowed to owner read and
    // write.
    if (ours && (info.st_mode & 0777) != (S_IRUSR | S_IWUSR)) ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    if (!ours) {
        fail("not a file of this user");
        return false;
    }
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, busyTimeoutMs_);
        rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // close() releases any handle sqlite3_open_v2 allocated and leaves db_ null, so the next
        // call tries the open again.
        fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        close();
        return false;
    }
    return true;
}

void UsageReadings::close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}
#else
// A build without SQLite (a router's) keeps no readings: every open says so.
bool UsageReadings::open(bool) {
    fail("this build keeps no daily usage");
    return false;
}

void UsageReadings::close() {}
#endif

bool UsageReadings::add(const std::string& date, double minutes, double mebibytes) {
    if (!isDate(date) || !std::isfinite(minutes) || !std::isfinite(mebibytes) || minutes < 0 ||
        mebibytes < 0 || minutes > kMaxMinutesPerReading || mebibytes > kMaxMebibytesPerReading) {
        error_ = "a reading out of range was refused";
        return false;
    }
    // held_ keeps adding up per date across failed writes, so a reading kept back is summed with
    // the next one for the same day.
    Day& d = held_[date];
    d.date = date;
    d.minutes += minutes;
    d.mebibytes += mebibytes;
    // Held days beyond what is kept would only be dropped on the way in.
    while (held_.size() > size_t(kKeepDays)) held_.erase(held_.begin());
    return write();
}

#if TAVEX_USAGE_SQLITE
bool UsageReadings::write() {
    if (!open(true)) return false;
    // BEGIN IMMEDIATE takes the write lock up front. With a zero timeout, another process's lock
    // fails here at once rather than midway through the upserts.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        for (const auto& [date, day] : held_) {
            // Each upsert adds the held amounts to any stored row for that date, so a day written
            // in several batches ends up with the sum.
            Statement s(db_,
                        "INSERT INTO days(date, minutes, mebibytes) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(date) DO UPDATE SET minutes = minutes + excluded.minutes, "
                        "mebibytes = mebibytes + excluded.mebibytes");
            s.text(1, date);
            s.real(2, day.minutes);
            s.real(3, day.mebibytes);
            rc = s.step();
            if (rc != SQLITE_DONE) break;
            rc = SQLITE_OK;
        }
        if (rc == SQLITE_OK && !held_.empty()) {
            // Dates sort as text: everything before the oldest day kept goes.
            Statement trim(db_, "DELETE FROM days WHERE date < ?1");
            // The cutoff is the newest held date moved back kKeepDays - 1 days, so that date and
            // the 399 before it stay.
            trim.text(1, shifted(held_.rbegin()->first, -(kKeepDays - 1)));
            rc = trim.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
        }
        if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        // The rollback discards partial upserts, so held_ can later be written again in full
        // without counting anything twice.
        if (rc != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // On busy, the connection stays open and held_ is untouched, so the next add retries with
        // everything.
        fail(isBusy(rc) ? std::string("in use by another process; kept for the next reading")
                        : std::string(sqlite3_errmsg(db_)));
        // A connection in an unknown state is not reused.
        if (!isBusy(rc)) close();
        return false;
    }
    // Only a committed transaction clears held_; clearing earlier would lose readings that a
    // rollback undid.
    held_.clear();
    error_.clear();
    return true;
}
#else
bool UsageReadings::write() {
    return open(true);
}
#endif

std::optional<std::vector<UsageReadings::Day>> UsageReadings::lastDays(const std::string& today,
                                                                       int count) {
    if (!isDate(today)) {
        error_ = "not a date: " + today;
        return std::nullopt;
    }
    // error_ is cleared before opening. If open(false) then fails with error_ still empty, the
    // file simply does not exist yet.
    error_.clear();
    if (count < 1) count = 1;
    if (count > kMaxDays) count = kMaxDays;
    const std::string first = shifted(today, -(count - 1));
    std::vector<Day> days;
    days.reserve(size_t(count));
    // Every day in the window is present even without readings; for example, a count of 7 gives
    // today and the six days before, each starting at zero.
    for (int i = 0; i < count; ++i) days.push_back(Day{shifted(first, i), 0, 0});
    auto addTo = [&](const std::string& date, double minutes, double mebibytes) {
        if (date < first || date > today) return;
        for (Day& day : days)
            if (day.date == date) {
                day.minutes += minutes;
                day.mebibytes += mebibytes;
                return;
            }
    };
#if TAVEX_USAGE_SQLITE
    if (open(false)) {
        Statement s(db_,
                    "SELECT date, minutes, mebibytes FROM days WHERE date >= ?1 AND date <= ?2");
        s.text(1, first);
        s.text(2, today);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const unsigned char* date = sqlite3_column_text(s.get(), 0);
            const double minutes = sqlite3_column_double(s.get(), 1);
            const double mebibytes = sqlite3_column_double(s.get(), 2);
            // Rows with a null date or a non-finite amount are skipped rather than failing the
            // whole read.
            if (!date || !std::isfinite(minutes) || !std::isfinite(mebibytes)) continue;
            addTo(reinterpret_cast<const char*>(date), minutes, mebibytes);
        }
        if (rc != SQLITE_DONE) {
            fail(sqlite3_errmsg(db_));
            return std::nullopt;
        }
    } else if (!error_.empty()) {
        return std::nullopt;
    }
#else
    if (!open(false)) return std::nullopt;
#endif
    // Readings not yet written are included, so the caller sees them before a later add commits
    // them.
    for (const auto& [date, day] : held_) addTo(date, day.minutes, day.mebibytes);
    error_.clear();
    return days;
}

}  // namespace tavex
