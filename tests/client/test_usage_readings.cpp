// The daily usage readings: plain C++ over a real SQLite file in a temporary folder. Dates and
// their arithmetic, what goes in and what is refused, readings held while another process holds
// the file and written with the next one, the bound on what is kept, and files that are not ours.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "UsageMeter.h"
#include "UsageReadings.h"

using tavex::UsageMeter;
using tavex::UsageReadings;
using Days = std::vector<UsageReadings::Day>;

namespace {

class UsageReadingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavex-usage.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/" + UsageReadings::kFileName;
    }
    void TearDown() override {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            ::unlink((path + suffix).c_str());
        ::unlink((dir + "/elsewhere").c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST(UsageDates, AreCheckedAndShiftedAcrossMonthsYearsAndLeapDays) {
    const struct {
        const char* date;
        int days;
        const char* expected;  // "" for a text that is not a date
    } cases[] = {
        {"2026-03-14", 0, "2026-03-14"},
        {"2026-03-01", -1, "2026-02-28"},
        {"2024-03-01", -1, "2024-02-29"},
        {"2026-12-31", 1, "2027-01-01"},
        {"2026-01-01", -29, "2025-12-03"},
        {"2000-02-28", 1, "2000-02-29"},
        {"1900-02-28", 1, ""},
        {"2026-02-29", 0, ""},
        {"2026-13-01", 0, ""},
        {"2026-1-01", 0, ""},
        {"20260314", 0, ""},
        {"2026-03-1x", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(UsageReadings::shifted(c.date, c.days), c.expected);
        EXPECT_EQ(UsageReadings::isDate(c.date), UsageReadings::shifted(c.date, 0) != "");
    }
    EXPECT_TRUE(UsageReadings::isDate(UsageReadings::today()));
}

TEST_F(UsageReadingsTest, ReadingsAddUpByDayAndEveryDayIsListedOldestFirst) {
    {
        UsageReadings r(path);
        EXPECT_EQ(r.lastDays("2026-03-14", 2), (Days{{"2026-03-13", 0, 0}, {"2026-03-14", 0, 0}}))
            << "no file yet: zeros";
        struct stat st {};
        EXPECT_NE(::stat(path.c_str(), &st), 0) << "a read makes no file";
        EXPECT_TRUE(r.add("2026-03-12", 30, 100.5));
        EXPECT_TRUE(r.add("2026-03-14", 1, 2));
        EXPECT_TRUE(r.add("2026-03-14", 2, 0.25));
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    UsageReadings other(path, 1000);
    EXPECT_EQ(other.lastDays("2026-03-14", 3),
              (Days{{"2026-03-12", 30, 100.5}, {"2026-03-13", 0, 0}, {"2026-03-14", 3, 2.25}}));
    // Out of range of the question: not counted; more than kept: cut to what is kept.
    EXPECT_EQ(other.lastDays("2026-03-13", 1), (Days{{"2026-03-13", 0, 0}}));
    EXPECT_EQ(other.lastDays("2026-03-14", 100000)->size(), size_t(UsageReadings::kMaxDays));
    EXPECT_EQ(other.lastDays("not a date", 3), std::nullopt);
}

TEST_F(UsageReadingsTest, ReadingsThatCannotBeRealAreRefused) {
    UsageReadings r(path);
    const struct {
        const char* date;
        double minutes, mebibytes;
    } refused[] = {
        {"2026-03-14", -1, 0},       {"2026-03-14", 0, -0.5}, {"2026-03-14", NAN, 0},
        {"2026-03-14", 0, INFINITY}, {"2026-03-14", 1441, 0}, {"2026-02-30", 1, 1},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(r.add(c.date, c.minutes, c.mebibytes)) << c.date << " " << c.minutes;
        EXPECT_FALSE(r.holding());
    }
    EXPECT_EQ(r.lastDays("2026-03-14", 1), (Days{{"2026-03-14", 0, 0}}));
}

// A window never waits on its GUI thread for another process's lock: the reading is held, shown
// already, and goes in with the next one.
TEST_F(UsageReadingsTest, AReadingWaitsWhileAnotherProcessHoldsTheFile) {
    UsageReadings r(path);
    ASSERT_TRUE(r.add("2026-03-14", 1, 1));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(r.add("2026-03-14", 2, 3));
    EXPECT_TRUE(r.holding());
    EXPECT_NE(r.error().find("another process"), std::string::npos) << r.error();
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(r.add("2026-03-14", 4, 5));
    EXPECT_FALSE(r.holding());
    EXPECT_EQ(UsageReadings(path, 1000).lastDays("2026-03-14", 1), (Days{{"2026-03-14", 7, 9}}));
}

TEST_F(UsageReadingsTest, OnlyTheLastDaysAreKept) {
    UsageReadings r(path);
    ASSERT_TRUE(r.add("2025-01-01", 5, 5));
    ASSERT_TRUE(r.add("2025-06-01", 6, 6));
    const std::string later = UsageReadings::shifted("2025-06-01", UsageReadings::kKeepDays - 1);
    ASSERT_TRUE(r.add(later, 1, 1));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT min(date), count(*) FROM days", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "2025-06-01");
    EXPECT_EQ(sqlite3_column_int(s, 1), 2);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(UsageReadingsTest, ALinkOrAFolderInThePlaceOfTheFileIsNotUsed) {
    ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
    UsageReadings r(path);
    EXPECT_FALSE(r.add("2026-03-14", 1, 1));
    EXPECT_FALSE(r.error().empty());
    struct stat st {};
    EXPECT_NE(::stat((dir + "/elsewhere").c_str(), &st), 0) << "nothing made through the link";
    EXPECT_EQ(r.lastDays("2026-03-14", 1), std::nullopt) << "a file there that cannot be read";
    ::unlink(path.c_str());
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(UsageReadings(path).add("2026-03-14", 1, 1));
    ::rmdir(path.c_str());
}

// What one login adds: the growth between answers; a count that starts again began at nothing;
// a login found online counts from its first answer; a figure not given adds nothing.
TEST(UsageMeterTest, CountsTheGrowthBetweenAnswers) {
    UsageMeter m;
    m.begin(true);
    const struct {
        std::optional<double> minutes, mebibytes;
        double addedMinutes, addedMebibytes;
    } steps[] = {
        {0, 0, 0, 0}, {2, 3.5, 2, 3.5}, {std::nullopt, 4, 0, 0.5},
        {5, 4, 3, 0}, {1, 1, 1, 1},     {-3, std::nullopt, 0, 0},
    };
    for (const auto& s : steps) {
        const UsageMeter::Added a = m.reading(s.minutes, s.mebibytes);
        EXPECT_DOUBLE_EQ(a.minutes, s.addedMinutes);
        EXPECT_DOUBLE_EQ(a.mebibytes, s.addedMebibytes);
    }
    m.begin(false);
    EXPECT_FALSE(m.reading(75, 300).any()) << "found online: where the count stands";
    EXPECT_DOUBLE_EQ(m.reading(76, 301).minutes, 1);
}

}  // namespace
