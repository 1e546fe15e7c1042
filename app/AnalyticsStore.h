// The usage-event store: sessions and events kept in a small SQLite file in the data folder.
// Nothing leaves this machine. The file is bounded (the oldest rows go once there are more than
// the limit), owner-only (0600 in a 0700 folder), and every failure of it (locked, read-only,
// corrupt, no folder) costs at most a short wait and one log line: the window never stops for it.
// One thread only (the window's main thread).
#pragma once

#include <QByteArray>
#include <QString>

#include "Analytics.h"

struct sqlite3;

namespace tavex {

class AnalyticsStore final : public Analytics {
  public:
    // How many sessions and how many events the file keeps at most.
    static constexpr int kDefaultMaxRows = 1000;
    // How long a write waits for another process that holds the file (a second window).
    static constexpr int kBusyTimeoutMs = 100;
    // A key, an event name or an event's properties (as JSON) longer than this, in UTF-8 bytes,
    // is refused: rows stay small, so the bound on rows bounds the file.
    static constexpr int kMaxTextBytes = 4096;

    explicit AnalyticsStore(const QString& databasePath, int maxRows = kDefaultMaxRows);
    ~AnalyticsStore() override;
    AnalyticsStore(const AnalyticsStore&) = delete;
    AnalyticsStore& operator=(const AnalyticsStore&) = delete;

    // Opens (or creates) the file and records the start of a session. Once per store; a second
    // call is ignored. When the file cannot be opened now, the session is recorded by the first
    // event that can open it.
    void start(const QString& key) override;
    // Appends one event, dropping the oldest beyond the limit in the same transaction.
    void event(const QString& name, const QMap<QString, QString>& properties) override;

    const QString& databasePath() const { return m_path; }
    // Whether the last start() or event() reached the file, and if not, why (one line).
    bool lastWriteSucceeded() const { return m_lastError.isEmpty(); }
    const QString& lastError() const { return m_lastError; }

  private:
    bool ensureOpen();
    // One attempt at opening: 0 when open, otherwise the SQLite result that stopped it.
    int openOnce();
    void close();
    void setAsideCorruptFile();
    bool recordSession();
    // Runs `body` in one write transaction and commits; a corrupt file is set aside, a new one
    // begun and `body` run once more there. False (with lastError set) when it did not commit.
    bool writeTransaction(const char* what, int (AnalyticsStore::*body)());
    int insertSession();
    int insertEvent();
    void setError(const QString& reason);

    QString m_path;
    int m_maxRows;
    sqlite3* m_db = nullptr;
    bool m_started = false;
    bool m_sessionRecorded = false;
    QString m_key;
    qint64 m_sessionStartMs = 0;
    qint64 m_sessionId = 0;
    // The event being written (set by event() for insertEvent()).
    QByteArray m_eventName;
    QByteArray m_eventProperties;
    qint64 m_eventTimeMs = 0;
    QString m_lastError;
};

}  // namespace tavex
