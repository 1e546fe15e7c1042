// Small helpers shared by the support tests.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <memory>

namespace tavex::test {

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The permission bits of a file or directory, or -1 when it does not exist.
inline int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Makes every file write of this process past `bytes` fail with EFBIG, as a full disk would,
// until the object goes away. SIGXFSZ is ignored meanwhile so the write reports the error
// instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (!ok_) return;
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (ok_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// True when this process can create files in a directory whose write bits are cleared, as
// root can: read-only folders then prove nothing.
inline bool canWriteReadOnlyFolders(const QString& scratchDirectory) {
    const QString probeDir = scratchDirectory + QStringLiteral("/ro-probe");
    if (::mkdir(probeDir.toLocal8Bit().constData(), 0500) != 0) return false;
    const QString probeFile = probeDir + QStringLiteral("/probe");
    const bool writable = writeBytes(probeFile, "x");
    ::unlink(probeFile.toLocal8Bit().constData());
    ::rmdir(probeDir.toLocal8Bit().constData());
    return writable;
}

// Starts this test program again as a helper process doing one job (the options are in
// SupportTestMain.cpp): real processes, for files shared between processes.
inline std::unique_ptr<QProcess> startHelperProcess(const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    // Marks the child as a helper: it does its one job or ends, and never runs the tests again
    // (which would start helpers of its own).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TAVEX_TEST_HELPER"), QStringLiteral("1"));
    process->setProcessEnvironment(environment);
    process->setProgram(QCoreApplication::applicationFilePath());
    process->setArguments(arguments);
    process->start();
    return process;
}

// Waits (generously: this only catches hangs) for a helper to end; true when it ended with 0.
inline bool helperSucceeded(QProcess& process) {
    return process.waitForFinished(120 * 1000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

}  // namespace tavex::test
