// One window per data folder. The first start holds a lock in the data folder (the kernel drops
// it when the process ends, however it ends) and listens on a local socket; a second start finds
// the lock held, asks the first window to come forward and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace tavex {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    static constexpr const char* kLockName = "TavexWindow.lock";

    // True when this process is the first window for the folder (it then listens for the
    // others); false when another one runs.
    bool claim();
    // Asks the running window to come forward; true when it said so within `waitMs`.
    bool raiseRunning(int waitMs = 2000);
    // Where the running window listens.
    QString socketPath() const { return socketPath_; }

  signals:
    // Another start asked this window to come forward.
    void raiseRequested();

  private:
    QString dataDir_;
    QString socketPath_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

}  // namespace tavex
