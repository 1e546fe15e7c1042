// The window's local services: the usage-event store (what it writes, its bound, and how it
// answers a damaged, locked or unusable file). The URL scheme probe is tested with the support
// services (tests/support/test_UpdateServices.cpp).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AnalyticsStore.h"
#include "PrivateFiles.h"
#include "QtText.h"

using tavex::AnalyticsStore;

namespace {

// One events row as read back through SQLite.
struct EventRow {
    qint64 session = 0;  // 0 when NULL
    QString name;
    // The raw stored JSON, which propertiesOf parses.
    QByteArray properties;
};

struct SessionRow {
    qint64 id = 0;
    QString key;
};

// Reads the file as any other program would, through SQLite itself, not through the store.
class Reader {
  public:
    // Opened read-only so that reading never changes the file; a failed open is reported by query
    // on first use.
    explicit Reader(const QString& path) {
        m_ok = sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) ==
               SQLITE_OK;
    }
    // sqlite3_open_v2 can leave a handle even when it fails, so the close is unconditional.
    ~Reader() { sqlite3_close(m_db); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::vector<EventRow> events() {
        std::vector<EventRow> rows;
        // sqlite3_column_int64 gives 0 for a NULL session_id, which is the "0 when NULL" of
        // EventRow.
        query("SELECT session_id, name, properties FROM events ORDER BY id", [&](sqlite3_stmt* s) {
            rows.push_back({sqlite3_column_int64(s, 0), text(s, 1), bytes(s, 2)});
        });
        return rows;
    }
    std::vector<SessionRow> sessions() {
        std::vector<SessionRow> rows;
        query("SELECT id, app_key FROM sessions ORDER BY id", [&](sqlite3_stmt* s) {
            rows.push_back({sqlite3_column_int64(s, 0), text(s, 1)});
        });
        return rows;
    }

  private:
    template <typename F>
    void query(const char* sql, F&& onRow) {
        // An ASSERT in this void helper returns only from the helper, so the caller gets no rows
        // and its own size checks fail.
        ASSERT_TRUE(m_ok) << sqlite3_errmsg(m_db);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(m_db);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) onRow(s);
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(m_db);
        sqlite3_finalize(s);
    }
    static QString text(sqlite3_stmt* s, int column) { return QString::fromUtf8(bytes(s, column)); }
    static QByteArray bytes(sqlite3_stmt* s, int column) {
        // A NULL column gives a null pointer with 0 bytes, so the result is an empty array.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(s, column));
        return QByteArray(data, sqlite3_column_bytes(s, column));
    }

    sqlite3* m_db = nullptr;
    bool m_ok = false;
};

// Runs SQL on the file from a second connection, as another program would.
void runSql(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file when it is absent, which lets a case make a database of
    // another program's shape from nothing.
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Parses the stored properties and fails the test unless they form a JSON object of string values.
QMap<QString, QString> propertiesOf(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
    EXPECT_TRUE(document.isObject()) << json.constData();
    QMap<QString, QString> map;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        EXPECT_TRUE(it.value().isString()) << qPrintable(it.key());
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // A missing or unreadable file gives empty bytes, which compare equal to the snapshot of a
    // file that did not exist.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    ASSERT_EQ(file.write(bytes), bytes.size());
}

mode_t modeOf(const QString& path) {
    struct stat info = {};
    if (::stat(path.toUtf8().constData(), &info) != 0) return 0;
    // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type; a
    // stat failure gives 0, which never equals an expected mode.
    return info.st_mode & 07777;
}

class AnalyticsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        // Drains file notices left by earlier tests, so each test counts only its own.
        tavex::takeFileNotices();
    }
    // In a folder that does not exist yet, as on a first launch.
    QString folder() const { return m_root.filePath(QStringLiteral("data/tavex")); }
    QString path() const { return folder() + QStringLiteral("/TavexEvents.sqlite"); }

    // A file as the store leaves it after a few launches.
    QByteArray healthyDatabase() {
        {
            AnalyticsStore store(path());
            store.start(QStringLiteral("key"));
            for (int i = 0; i < 40; ++i)
                store.event(QStringLiteral("Event_Client_Info"),
                            {{QStringLiteral("alipass"), QString(200, QLatin1Char('x'))}});
        }
        const QByteArray bytes = fileBytes(path());
        // The file is removed so each caller decides what goes at path() next.
        QFile::remove(path());
        return bytes;
    }

    QTemporaryDir m_root;
};

TEST_F(AnalyticsStoreTest, RecordsTheSessionAndEventsWithPropertiesAsJson) {
    // Quotes, an ampersand, a backslash, non-ASCII text, a newline and a tab must all survive the
    // JSON round trip unchanged.
    const QMap<QString, QString> login = {
        {QStringLiteral("portal"), QStringLiteral("http://10.1.1.1:8080/portal?a=1&b=\"2\"")},
        {QStringLiteral("account"), QStringLiteral("张三 o'brien\n\t\\")},
    };
    {
        AnalyticsStore store(path());
        store.start(QStringLiteral("analytics-key"));
        EXPECT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());
        store.event(QStringLiteral("Event_Client_Info"),
                    {{QStringLiteral("alipass"), QStringLiteral("NO")}});
        store.event(QStringLiteral("Event_Server_Info"), login);
        store.event(QStringLiteral("no properties"), {});
        EXPECT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());
    }

    // Owner-only: the folder is made 0700 and the file 0600 whatever the umask.
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(path()), 0600u);

    Reader reader(path());
    const auto sessions = reader.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].key, QStringLiteral("analytics-key"));
    const auto events = reader.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, QStringLiteral("Event_Client_Info"));
    EXPECT_EQ(propertiesOf(events[0].properties),
              (QMap<QString, QString>{{QStringLiteral("alipass"), QStringLiteral("NO")}}));
    EXPECT_EQ(events[1].name, QStringLiteral("Event_Server_Info"));
    EXPECT_EQ(propertiesOf(events[1].properties), login);
    EXPECT_EQ(propertiesOf(events[2].properties), (QMap<QString, QString>{}));
    // Every event carries the id of the one session started before it.
    for (const EventRow& row : events) EXPECT_EQ(row.session, sessions[0].id);
}

TEST_F(AnalyticsStoreTest, ASecondLaunchAddsASessionAndKeepsTheEarlierRows) {
    // Each pass opens a fresh store on the same file, as a new launch would.
    for (const char* key : {"first", "second"}) {
        AnalyticsStore store(path());
        store.start(QString::fromLatin1(key));
        store.event(QString::fromLatin1(key), {});
    }
    Reader reader(path());
    const auto sessions = reader.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    const auto events = reader.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].session, sessions[0].id);
    EXPECT_EQ(events[1].session, sessions[1].id);
    EXPECT_EQ(events[1].name, QStringLiteral("second"));
}

TEST_F(AnalyticsStoreTest, KeepsOnlyTheNewestRowsAndTheFileStopsGrowing) {
    // 45 launches of 5 events each; with 10 rows kept per table, the sessions left are launches 35
    // to 44, and the events left are the last 10: e43.0 to e44.4.
    constexpr int kLimit = 10;
    auto writeLaunches = [&](int first, int count) {
        for (int launch = first; launch < first + count; ++launch) {
            AnalyticsStore store(path(), kLimit);
            store.start(QStringLiteral("launch %1").arg(launch));
            for (int i = 0; i < 5; ++i)
                store.event(QStringLiteral("e%1.%2").arg(launch).arg(i),
                            {{QStringLiteral("filler"), QString(500, QLatin1Char('f'))}});
            ASSERT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());
        }
    };
    writeLaunches(0, 15);
    const qint64 sizeAfterFirstRound = QFileInfo(path()).size();
    writeLaunches(15, 30);
    // Deleted rows' pages are reused, so once the limit is reached the file keeps its size (a
    // page of slack; without the bound it would grow by some 75 KiB here).
    EXPECT_LE(QFileInfo(path()).size(), sizeAfterFirstRound + 4096);

    Reader reader(path());
    const auto sessions = reader.sessions();
    ASSERT_EQ(sessions.size(), static_cast<size_t>(kLimit));
    EXPECT_EQ(sessions.front().key, QStringLiteral("launch 35"));
    EXPECT_EQ(sessions.back().key, QStringLiteral("launch 44"));
    const auto events = reader.events();
    ASSERT_EQ(events.size(), static_cast<size_t>(kLimit));
    EXPECT_EQ(events.front().name, QStringLiteral("e43.0"));
    EXPECT_EQ(events.back().name, QStringLiteral("e44.4"));
}

TEST_F(AnalyticsStoreTest, RefusesEmptyAndOversizedEventsAndGoesOn) {
    // big is exactly kMaxTextBytes ASCII bytes, so one more character takes the name over the
    // limit; a property's JSON adds its key and quotes to big.
    const QString big(AnalyticsStore::kMaxTextBytes, QLatin1Char('b'));
    const struct {
        const char* what;
        QString name;
        QMap<QString, QString> properties;
    } refused[] = {
        {"empty name", QString(), {}},
        {"name over the limit", big + QLatin1Char('!'), {}},
        {"properties over the limit", QStringLiteral("e"), {{QStringLiteral("p"), big}}},
    };
    AnalyticsStore store(path());
    store.start(QStringLiteral("k"));
    for (const auto& c : refused) {
        store.event(c.name, c.properties);
        EXPECT_FALSE(store.lastWriteSucceeded()) << c.what;
        // A good event after each refused one shows that the store keeps working, so there are 3
        // "after" rows at the end.
        store.event(QStringLiteral("after"), {});
        EXPECT_TRUE(store.lastWriteSucceeded()) << c.what << ": " << qPrintable(store.lastError());
    }
    Reader reader(path());
    EXPECT_EQ(reader.events().size(), std::size(refused));
}

TEST_F(AnalyticsStoreTest, ADamagedOrForeignFileIsSetAsideByteForByteAndANewOneBegun) {
    const QByteArray healthy = healthyDatabase();
    // The cut and scramble cases below need the file to be longer than the ranges they change.
    ASSERT_GT(healthy.size(), 3 * 4096);
    QByteArray scrambled = healthy;
    // Overwrites the second 4096-byte page after its first 8 bytes with a pattern, leaving the
    // first page untouched.
    for (int i = 4096 + 8; i < 2 * 4096; ++i) scrambled[i] = static_cast<char>(i * 7);

    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"text in its place",
         [&] { writeBytes(path(), QByteArray("not a database at all\n").repeated(50)); }},
        {"cut short after the header page", [&] { writeBytes(path(), healthy.left(4096 + 100)); }},
        {"a table page overwritten", [&] { writeBytes(path(), scrambled); }},
        {"another program's database",
         [&] { runSql(path(), "CREATE TABLE notes(x); PRAGMA user_version = 7;"); }},
        {"tables of another shape", [&] { runSql(path(), "CREATE TABLE events(x, y);"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no database and no earlier set-aside copy, in a folder that
        // exists.
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral(".unreadable"));
        ASSERT_TRUE(tavex::ensurePrivateDirectory(folder().toStdString()));
        c.make();
        // Snapshot taken before the store opens, so the set-aside copy can be compared byte for
        // byte.
        const QByteArray before = fileBytes(path());

        AnalyticsStore store(path());
        store.start(QStringLiteral("k"));
        store.event(QStringLiteral("after"), {{QStringLiteral("x"), QStringLiteral("1")}});
        EXPECT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());

        EXPECT_EQ(fileBytes(path() + QStringLiteral(".unreadable")), before);
        const QStringList notices = tavex::qs(tavex::takeFileNotices());
        // Exactly one notice, and it names the damaged file.
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].contains(path())) << qPrintable(notices[0]);
        Reader reader(path());
        const auto events = reader.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, QStringLiteral("after"));
        EXPECT_EQ(reader.sessions().size(), 1u);
    }
}

TEST_F(AnalyticsStoreTest, AHealthyFileIsNeverSetAside) {
    const QByteArray healthy = healthyDatabase();
    writeBytes(path(), healthy);
    AnalyticsStore store(path());
    store.start(QStringLiteral("k"));
    EXPECT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".unreadable")));
    EXPECT_TRUE(tavex::takeFileNotices().empty());
    // All 40 earlier events are still there after the store reopens the file.
    EXPECT_EQ(Reader(path()).events().size(), 40u);
}

TEST_F(AnalyticsStoreTest, ALockedFileDropsTheEventAfterAShortWaitAndTheStoreRecovers) {
    ASSERT_TRUE(tavex::ensurePrivateDirectory(folder().toStdString()));
    {
        AnalyticsStore earlier(path());
        earlier.start(QStringLiteral("earlier"));
        earlier.event(QStringLiteral("kept"), {});
    }
    // Another program holds the file for writing for the whole of this launch's start.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN EXCLUSIVE keeps this store from reading or writing until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    AnalyticsStore store(path());
    store.start(QStringLiteral("now"));
    // start waits briefly, then gives up with a "locked" error rather than blocking.
    EXPECT_FALSE(store.lastWriteSucceeded());
    EXPECT_TRUE(store.lastError().contains(QStringLiteral("locked")))
        << qPrintable(store.lastError());
    // Dropped, not queued: it is missing from the rows read below.
    store.event(QStringLiteral("dropped"), {});
    EXPECT_FALSE(store.lastWriteSucceeded());

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The session whose start found the file locked is recorded with the next event.
    store.event(QStringLiteral("recorded"), {});
    EXPECT_TRUE(store.lastWriteSucceeded()) << qPrintable(store.lastError());
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".unreadable")));

    Reader reader(path());
    const auto sessions = reader.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].key, QStringLiteral("now"));
    const auto events = reader.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, QStringLiteral("kept"));
    EXPECT_EQ(events[1].name, QStringLiteral("recorded"));
    EXPECT_EQ(events[1].session, sessions[1].id);
}

TEST_F(AnalyticsStoreTest, AnUnusablePlaceIsReportedWithoutACrash) {
    const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere"));
    // The file must keep its bytes and its 0644 mode, showing it was neither written nor narrowed.
    auto untouched = [](const QString& file) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(file);
        EXPECT_EQ(f.readAll(), "not the client's") << qPrintable(file);
        struct stat st {};
        ASSERT_EQ(::stat(file.toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << qPrintable(file);
    };
    const struct {
        const char* what;
        std::function<QString()> make;  // gives the database path
    } cases[] = {
        {"its folder is a file",
         [&] {
             writeBytes(m_root.filePath(QStringLiteral("plain")), "x");
             return m_root.filePath(QStringLiteral("plain/TavexEvents.sqlite"));
         }},
        {"a folder in its place",
         [&] {
             const QString p = m_root.filePath(QStringLiteral("dir/TavexEvents.sqlite"));
             QDir().mkpath(p);
             return p;
         }},
        // Opened without waiting for a writer that never comes.
        {"a FIFO in its place",
         [&] {
             const QString p = m_root.filePath(QStringLiteral("fifo/TavexEvents.sqlite"));
             QDir().mkpath(QFileInfo(p).absolutePath());
             // Opening a FIFO for reading normally blocks until a writer appears, so this case
             // hangs if the store waits for one.
             EXPECT_EQ(::mkfifo(p.toUtf8().constData(), 0600), 0);
             return p;
         }},
        // Neither the link's target nor another user's file is opened, narrowed or written.
        {"a link to a file elsewhere",
         [&] {
             const QString p = m_root.filePath(QStringLiteral("link/TavexEvents.sqlite"));
             QDir().mkpath(QFileInfo(p).absolutePath());
             writeBytes(elsewhere, "not the client's");
             ::chmod(elsewhere.toUtf8().constData(), 0644);
             EXPECT_EQ(::symlink(elsewhere.toUtf8().constData(), p.toUtf8().constData()), 0);
             return p;
         }},
        {"another user's file",
         [&] {
             const QString p = m_root.filePath(QStringLiteral("theirs/TavexEvents.sqlite"));
             QDir().mkpath(QFileInfo(p).absolutePath());
             writeBytes(p, "not the client's");
             ::chmod(p.toUtf8().constData(), 0644);
             // Only the superuser can give a file away; anyone else's own file is fine.
             if (::geteuid() != 0 || ::chown(p.toUtf8().constData(), 65534, 65534) != 0)
                 return QString();
             // When this is not the superuser, or chown fails, the case returns an empty path and
             // behaves like "no path at all".
             return p;
         }},
        {"no path at all", [] { return QString(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = c.make();
        AnalyticsStore store(p);
        store.start(QStringLiteral("k"));
        EXPECT_FALSE(store.lastWriteSucceeded());
        EXPECT_FALSE(store.lastError().isEmpty());
        store.event(QStringLiteral("e"), {{QStringLiteral("a"), QStringLiteral("b")}});
        EXPECT_FALSE(store.lastWriteSucceeded());
        // Checked only when the file was really given away.
        if (QString(c.what) == "another user's file" && !p.isEmpty()) untouched(p);
    }
    // The link's target is checked once after all cases, since only the link case made it.
    untouched(elsewhere);
}

TEST_F(AnalyticsStoreTest, AReadOnlyFolderAndFileNeitherCrashNorLoseTheRowsThere) {
    {
        AnalyticsStore earlier(path());
        earlier.start(QStringLiteral("earlier"));
        earlier.event(QStringLiteral("kept"), {});
    }
    // The file and its folder are made read-only only after a good store has written "kept".
    ASSERT_EQ(::chmod(path().toUtf8().constData(), 0400), 0);
    ASSERT_EQ(::chmod(folder().toUtf8().constData(), 0500), 0);
    {
        AnalyticsStore store(path());
        store.start(QStringLiteral("k"));
        store.event(QStringLiteral("maybe"), {});
        // The superuser writes through the modes; anyone else is told why not
        // (app.unprivileged.AnalyticsStore runs this as such a user).
        if (::geteuid() != 0) {
            EXPECT_FALSE(store.lastWriteSucceeded());
            EXPECT_TRUE(store.lastError().contains(QStringLiteral("ermission")))
                << qPrintable(store.lastError());
        }
    }
    ::chmod(folder().toUtf8().constData(), 0700);
    ::chmod(path().toUtf8().constData(), 0600);
    // With the modes restored, the earlier row must still be there and nothing may have been set
    // aside.
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".unreadable")));
    const auto events = Reader(path()).events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, QStringLiteral("kept"));
}

}  // namespace

int main(int argc, char** argv) {
    // The event store's default place is under the data folder: a private one, so that nothing
    // of the user's own is read or written.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        // 2, not a test failure's 1, so a broken environment is told apart from failing tests.
        return 2;
    }
    // Set before QCoreApplication exists, so every path the store derives falls inside the
    // temporary folder.
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());

    // The application name is part of the data folder the store derives, e.g. the "tavex" in
    // data/tavex.
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
