// Decides, across processes, who keeps the login of one data folder alive: whoever holds an
// flock(2) on "TavexKeepAlive.lock" there, for as long as it runs. The kernel drops the lock when
// its holder ends, however it ends, so another process takes over at its next try; nothing is
// ever left behind to wait out. Every other process does only what its user asks.
#pragma once

#include <QString>
#include <optional>

namespace tavex {

class KeepAliveOwnership {
  public:
    // `program` names this process for the others ("tavex watch", "tavex-client").
    KeepAliveOwnership(QString dataDir, QString program);
    ~KeepAliveOwnership();
    KeepAliveOwnership(const KeepAliveOwnership&) = delete;
    KeepAliveOwnership& operator=(const KeepAliveOwnership&) = delete;

    static constexpr const char* kFileName = "TavexKeepAlive.lock";

    // Takes the ownership when nobody holds it; never waits. True while this object holds it.
    bool tryTake();
    bool held() const { return fd_ >= 0; }
    void release();

    struct Holder {
        qint64 pid = 0;
        QString program;
    };
    // Who holds it now (this process included), or no value when nobody does.
    static std::optional<Holder> holder(const QString& dataDir);
    // "tavex watch (pid 4242)".
    static QString describe(const Holder& holder);

  private:
    QString path_;
    QString program_;
    int fd_ = -1;
};

}  // namespace tavex
