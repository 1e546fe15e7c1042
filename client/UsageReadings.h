// The used time and traffic of each day, kept on this machine in a small SQLite file beside the
// settings (nothing of it is sent anywhere). The process that keeps a login alive adds what each
// status answer adds to the gateway's figures; the window's chart and `tavex usage` read the last
// days back. Plain C++ over SQLite's C API, so that the command line needs no toolkit for it.
//
// Several processes share the file. A writer never waits for another's lock (the window calls it
// on its GUI thread): a reading that cannot go in at once is held and added with the next one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tavex {

class UsageReadings {
  public:
    struct Day {
        std::string date;  // "YYYY-MM-DD", local time
        double minutes = 0;
        double mebibytes = 0;
        bool operator==(const Day&) const = default;
    };

    static constexpr const char* kFileName = "TavexUsage.db";
    // Days older than this are dropped when a reading goes in: the file stays small.
    static constexpr int kKeepDays = 400;
    // The most days one read gives back.
    static constexpr int kMaxDays = kKeepDays;

    // `busyTimeoutMs`: how long a read or write waits for another process's lock (0: not at all).
    explicit UsageReadings(std::string path, int busyTimeoutMs = 0);
    ~UsageReadings();
    UsageReadings(const UsageReadings&) = delete;
    UsageReadings& operator=(const UsageReadings&) = delete;

    const std::string& path() const { return path_; }

    // Adds `minutes` and `mebibytes` to `date` (with whatever was held back before). Readings
    // that are not finite, negative or beyond any real day are refused. False when the file
    // could not take them now: they are held (error() says why) and go in with the next add.
    bool add(const std::string& date, double minutes, double mebibytes);
    // True while readings are held back.
    bool holding() const { return !held_.empty(); }

    // The `count` days up to and including `today`, oldest first, a day without readings as
    // zeros (held readings included). No value when the file exists but cannot be read.
    std::optional<std::vector<Day>> lastDays(const std::string& today, int count);

    // Why the last add or read failed; empty after one that worked.
    const std::string& error() const { return error_; }

    // Whether this build keeps readings at all (a build without SQLite does not: every add and
    // read fails with error() saying so).
    static bool kept();

    // Today's date on this machine's clock, local time.
    static std::string today();
    // `date` moved by `days` (negative: earlier); empty when `date` is not a valid date.
    static std::string shifted(const std::string& date, int days);
    static bool isDate(const std::string& text);

  private:
    bool open(bool create);
    void close();
    bool write();
    void fail(const std::string& what);

    std::string path_;
    int busyTimeoutMs_;
    sqlite3* db_ = nullptr;
    std::map<std::string, Day> held_;
    std::string error_;
};

}  // namespace tavex
