// Whether a program that is made to crash leaves a core dump: it runs with core dumps allowed as
// large as the system lets, in an empty working folder, and gets SIGQUIT (whose default action
// is a core dump) once it is ready. Works where the system writes cores into the crashing
// program's working folder (kernel.core_pattern a plain name, as on a default Debian); elsewhere
// the caller skips.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

namespace testutil {

// Why core dumps cannot be watched here, or empty when they can.
inline QString coreDumpsUnobservable() {
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (!pattern.open(QIODevice::ReadOnly)) return QStringLiteral("no core_pattern to read");
    const QByteArray p = pattern.readAll().trimmed();
    if (p.isEmpty() || p.startsWith('|') || p.contains('/'))
        return QStringLiteral("cores go elsewhere (core_pattern \"%1\")").arg(QString::fromUtf8(p));
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0)
        return QStringLiteral("core dumps are not allowed here (hard RLIMIT_CORE 0)");
    return QString();
}

struct CoreDumpResult {
    bool crashed = false;  // the program ended by the signal
    QStringList files;     // what appeared in its working folder
    QByteArray core;       // the first of them, read whole
};

// Starts `program` with `args` and `env` in `folder` (empty), writes `input` to its standard
// input (left open), lets `waitReady` wait (bounded) until the program holds what the test is
// about, then sends SIGQUIT.
inline CoreDumpResult crashAndCollect(const QString& program, const QStringList& args,
                                      const QProcessEnvironment& env, const QString& folder,
                                      const QByteArray& input,
                                      const std::function<void()>& waitReady) {
    CoreDumpResult result;
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(folder);
    p.setChildProcessModifier([] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
    });
    p.start(program, args);
    if (!p.waitForStarted(10000)) return result;
    if (!input.isEmpty()) {
        p.write(input);
        p.waitForBytesWritten(5000);
    }
    waitReady();
    ::kill(static_cast<pid_t>(p.processId()), SIGQUIT);
    p.waitForFinished(60000);
    result.crashed = p.exitStatus() == QProcess::CrashExit;
    result.files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!result.files.isEmpty()) {
        QFile core(QDir(folder).filePath(result.files.first()));
        if (core.open(QIODevice::ReadOnly)) result.core = core.readAll();
    }
    return result;
}

}  // namespace testutil
