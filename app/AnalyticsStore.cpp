#include "AnalyticsStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <cerrno>
#include <cstdio>

#include "PrivateFiles.h"
#include "QtText.h"

namespace tavex {

Q_LOGGING_CATEGORY(lcAnalytics, "tavex.analytics")

namespace {

// Marks the file as ours in SQLite's header; another program's database in its place is set
// aside rather than written into.
constexpr int kSchemaVersion = 1;

// Times are milliseconds since the epoch (UTC): they sort and compare without parsing.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL, app_key TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY, session_id INTEGER, time_ms INTEGER NOT NULL,"
    " name TEXT NOT NULL, properties TEXT NOT NULL)",
    "PRAGMA user_version = 1",
};

// Row ids only grow (the newest row has the largest id and only the oldest are deleted), so the
// rows to drop are those at or below the id of the (limit + 1)-th newest.
constexpr const char* kTrimSessions =
    "DELETE FROM sessions WHERE id <= (SELECT id FROM sessions ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr const char* kTrimEvents =
    "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC LIMIT 1 OFFSET ?1)";

// A prepared statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_OK when prepared (and every bind so far went in).
    int prepared() const { return m_rc; }
    sqlite3_stmt* get() const { return m_stmt; }
    // A failed bind is kept and returned by the step, so that no row goes in half bound.
    void bind(int index, qint64 value) {
        if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, index, value);
    }
    void bind(int index, const QByteArray& text) {
        // SQLITE_TRANSIENT: SQLite copies the bytes, so the array may go before the step.
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_text(m_stmt, index, text.constData(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or the error.
    int step() { return m_rc != SQLITE_OK ? m_rc : sqlite3_step(m_stmt); }
    // Runs a statement that returns no rows we need.
    int run() {
        int rc = step();
        while (rc == SQLITE_ROW) rc = sqlite3_step(m_stmt);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
};

int runSql(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    return statement.run();
}

bool isCorrupt(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString describe(sqlite3* db, int rc) {
    // The connection's message names the cause best ("database is locked"); without a connection
    // the code's generic text is all there is.
    const char* text = db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return QString::fromUtf8(text ? text : "unknown error");
}

QByteArray encoded(const QString& path) {
    return QFileInfo(path).absoluteFilePath().toLocal8Bit();
}

// Moves a rollback journal or write-ahead log along with the database it belongs to: left
// behind, SQLite would take it as a hot journal of the new file and play the old pages into it.
void moveCompanion(const QString& from, const QString& to, const char* suffix) {
    const QByteArray source = encoded(from + QLatin1String(suffix));
    const QByteArray target = encoded(to + QLatin1String(suffix));
    if (std::rename(source.constData(), target.constData()) != 0 && errno != ENOENT)
        ::unlink(source.constData());
}

}  // namespace

AnalyticsStore::AnalyticsStore(const QString& databasePath, int maxRows)
    : m_path(databasePath), m_maxRows(maxRows > 0 ? maxRows : 1) {}

AnalyticsStore::~AnalyticsStore() {
    close();
}

void AnalyticsStore::start(const QString& key) {
    if (m_started) {
        qCWarning(lcAnalytics, "the usage-event store was started twice; the second is ignored");
        return;
    }
    m_started = true;
    m_key = key;
    m_sessionStartMs = QDateTime::currentMSecsSinceEpoch();
    if (key.toUtf8().size() > kMaxTextBytes) {
        m_key.clear();
        qCWarning(lcAnalytics, "the analytics key is over %d bytes; the session is kept without it",
                  kMaxTextBytes);
    }
    if (!ensureOpen()) return;
    recordSession();
}

void AnalyticsStore::event(const QString& name, const QMap<QString, QString>& properties) {
    QJsonObject object;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        object.insert(it.key(), it.value());
    m_eventName = name.toUtf8();
    // The properties are kept as given: the login event's "account" is part of the usage record
    // the window keeps. It is the account name only, as the user typed it, and like every row
    // here it stays on this machine and is never sent; no password is ever passed in.
    m_eventProperties = QJsonDocument(object).toJson(QJsonDocument::Compact);
    m_eventTimeMs = QDateTime::currentMSecsSinceEpoch();
    if (m_eventName.isEmpty() || m_eventName.size() > kMaxTextBytes ||
        m_eventProperties.size() > kMaxTextBytes) {
        setError(QStringLiteral("event \"%1\" refused: empty or over %2 bytes")
                     .arg(name.left(64))
                     .arg(kMaxTextBytes));
        return;
    }
    if (!ensureOpen()) return;
    // A session whose start found the file unusable is recorded with the first event that can.
    if (m_started && !m_sessionRecorded && !recordSession()) return;
    if (writeTransaction("event", &AnalyticsStore::insertEvent)) m_lastError.clear();
}

bool AnalyticsStore::ensureOpen() {
    if (m_db) return true;
    int rc = openOnce();
    if (isCorrupt(rc)) {
        setAsideCorruptFile();
        rc = openOnce();
    }
    if (rc == SQLITE_OK) return true;
    if (m_lastError.isEmpty()) setError(describe(nullptr, rc));
    return false;
}

int AnalyticsStore::openOnce() {
    m_lastError.clear();
    std::string folderError;
    if (!ensurePrivateDirectory(ss(QFileInfo(m_path).absolutePath()), &folderError)) {
        setError(qs(folderError));
        return SQLITE_CANTOPEN;
    }
    const QByteArray path = encoded(m_path);
    // Made here with mode 0600 (SQLite would use 0644), and put back to 0600 if it was widened;
    // SQLite gives its journal and log the database's mode. Only a regular file of ours: not a
    // link (whose target would be written), not a FIFO (which could hold the window), not
    // another user's file.
    std::string refusal;
    const int fd = openOwnFile(ss(m_path), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, &refusal);
    if (fd < 0) {
        setError(qs(refusal));
        return SQLITE_CANTOPEN;
    }
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 0777) != (S_IRUSR | S_IWUSR))
        ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);

    int rc = sqlite3_open_v2(path.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        // The file is small (bounded rows), so a full structural check costs little and finds
        // damage before a write lands in it.
        Statement check(m_db, "PRAGMA quick_check(1)");
        rc = check.step();
        if (rc == SQLITE_ROW) {
            const auto* verdict =
                reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
            rc = verdict && qstrcmp(verdict, "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
        }
    }
    if (rc == SQLITE_OK) {
        Statement version(m_db, "PRAGMA user_version");
        rc = version.step();
        if (rc == SQLITE_ROW) {
            const int found = sqlite3_column_int(version.get(), 0);
            rc = found == 0 || found == kSchemaVersion ? SQLITE_OK : SQLITE_NOTADB;
        }
    }
    if (rc == SQLITE_OK) rc = runSql(m_db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        for (const char* sql : kSchema) {
            rc = runSql(m_db, sql);
            if (rc != SQLITE_OK) break;
        }
        if (rc == SQLITE_OK) {
            // Tables of the right version but not of our shape are not ours either; checked
            // before the commit, so that a file set aside for it is left as it was found.
            Statement sessions(m_db, "SELECT id, started_ms, app_key FROM sessions LIMIT 0");
            Statement events(
                m_db, "SELECT id, session_id, time_ms, name, properties FROM events LIMIT 0");
            if (sessions.prepared() != SQLITE_OK || events.prepared() != SQLITE_OK)
                rc = SQLITE_NOTADB;
        }
        rc = rc == SQLITE_OK ? runSql(m_db, "COMMIT") : rc;
        if (rc != SQLITE_OK && !sqlite3_get_autocommit(m_db)) runSql(m_db, "ROLLBACK");
    }
    if (rc != SQLITE_OK) {
        setError(m_path + QStringLiteral(": ") + describe(m_db, rc));
        close();
        return rc;
    }
    // A write-ahead log with normal syncing: a commit appends to the log without waiting for the
    // disk, so an event costs the window no fsync; a power cut may lose the last events but
    // leaves the file whole. Frequent checkpoints and a size limit keep the log small. Only now
    // that the file is known to be ours, since the switch rewrites its header; best effort, as
    // the rollback journal works too where the log cannot be had.
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                            "PRAGMA wal_autocheckpoint = 64", "PRAGMA journal_size_limit = 262144"})
        runSql(m_db, sql);
    return SQLITE_OK;
}

void AnalyticsStore::close() {
    if (!m_db) return;
    // sqlite3_close_v2 closes even with a statement left open; every Statement is scoped, so
    // none is.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void AnalyticsStore::setAsideCorruptFile() {
    close();
    const QString aside = m_path + QStringLiteral(".unreadable");
    if (!setAsideUnreadableFile(ss(m_path))) {
        // Not even renamed: nothing of it can be kept, and a store that never works again would
        // be worse than losing old usage rows.
        ::unlink(encoded(m_path).constData());
    }
    moveCompanion(m_path, aside, "-journal");
    moveCompanion(m_path, aside, "-wal");
    ::unlink(encoded(m_path + QStringLiteral("-shm")).constData());
    qCWarning(lcAnalytics, "%s was damaged or not ours; a new one is begun",
              qUtf8Printable(m_path));
}

bool AnalyticsStore::recordSession() {
    if (!writeTransaction("session", &AnalyticsStore::insertSession)) return false;
    m_sessionRecorded = true;
    m_sessionId = sqlite3_last_insert_rowid(m_db);
    m_lastError.clear();
    return true;
}

int AnalyticsStore::insertSession() {
    Statement insert(m_db, "INSERT INTO sessions (started_ms, app_key) VALUES (?1, ?2)");
    insert.bind(1, m_sessionStartMs);
    insert.bind(2, m_key.toUtf8());
    int rc = insert.run();
    if (rc != SQLITE_OK) return rc;
    Statement trim(m_db, kTrimSessions);
    trim.bind(1, m_maxRows);
    return trim.run();
}

int AnalyticsStore::insertEvent() {
    Statement insert(m_db,
                     "INSERT INTO events (session_id, time_ms, name, properties)"
                     " VALUES (?1, ?2, ?3, ?4)");
    // Events before a recorded session (none started, or its file was set aside) have no
    // session: NULL rather than an id that names nothing.
    if (m_sessionRecorded) {
        insert.bind(1, m_sessionId);
    }
    insert.bind(2, m_eventTimeMs);
    insert.bind(3, m_eventName);
    insert.bind(4, m_eventProperties);
    int rc = insert.run();
    if (rc != SQLITE_OK) return rc;
    Statement trim(m_db, kTrimEvents);
    trim.bind(1, m_maxRows);
    return trim.run();
}

bool AnalyticsStore::writeTransaction(const char* what, int (AnalyticsStore::*body)()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen()) return false;
        int rc = runSql(m_db, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) rc = (this->*body)();
        if (rc == SQLITE_OK) rc = runSql(m_db, "COMMIT");
        if (rc == SQLITE_OK) return true;
        const QString reason = describe(m_db, rc);
        if (!sqlite3_get_autocommit(m_db)) runSql(m_db, "ROLLBACK");
        if (!isCorrupt(rc) || attempt > 0) {
            setError(
                QStringLiteral("%1: %2 not recorded: %3").arg(m_path, QLatin1String(what), reason));
            return false;
        }
        // Damaged under us: the rows of the old file are lost to this one, and so is the
        // session it recorded.
        setAsideCorruptFile();
        if (body == &AnalyticsStore::insertEvent && m_sessionRecorded) {
            m_sessionRecorded = false;
            if (!ensureOpen() || !recordSession()) return false;
        }
    }
    return false;
}

void AnalyticsStore::setError(const QString& reason) {
    m_lastError = reason;
    qCWarning(lcAnalytics, "usage events: %s", qUtf8Printable(reason));
}

}  // namespace tavex
