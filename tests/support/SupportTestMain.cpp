// Shared main of the support tests: an application object (translators and standard paths need
// one) named as the fronts name it, with the per-user data directory pointed at a temporary
// folder so that no test can touch the real settings or device identity.
//
// The same program also serves as the other process in tests of files shared between processes
// (see SupportTestHelpers.h, runHelperProcess): given one of the helper options as its first
// argument it does that one job and exits, without running any test.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PrivateFiles.h"
#include "SettingFileController.h"
#include "SvUDIDTools.h"

namespace {

// --settings-writer <folder> <key> <count>: writes the values 0 .. count-1 to `key` in turn;
// exit code 0 only when every write succeeded.
int settingsWriter(const QString& folder, const QString& key, int count) {
    const tavex::SettingFileController settings(folder);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (settings.writeParamInSettingFile(key, QString::number(i))) continue;
        ++failures;
        std::fprintf(stderr, "write %d: %s\n", i, qUtf8Printable(settings.lastError()));
    }
    return failures == 0 ? 0 : 1;
}

// --hold-lock <file>: takes the file's lock, says "locked" and keeps it until its standard
// input closes (at most a minute).
int holdLock(const QString& path) {
    QString error;
    const auto lock = tavex::lockPrivateFile(path, &error);
    if (!lock) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    ::poll(&input, 1, 60 * 1000);
    return 0;
}

// --lock-and-die <file>: takes the file's lock and ends without releasing it, as a killed
// process would.
int lockAndDie(const QString& path) {
    const auto lock = tavex::lockPrivateFile(path);
    std::_Exit(lock ? 0 : 1);
}

// --udid <store file>: prints the device identifier, made and stored when there is none.
int printIdentifier(const QString& store) {
    std::printf("%s\n", qUtf8Printable(tavex::SvUDIDTools(store).UDID()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir dataHome;
    if (!dataHome.isValid()) {
        std::fprintf(stderr, "cannot make a temporary data directory\n");
        return 2;
    }
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication app(argc, argv);
    if (argc >= 2) {
        const QStringList args = QCoreApplication::arguments();
        if (args[1] == QLatin1String("--settings-writer") && args.size() == 5)
            return settingsWriter(args[2], args[3], args[4].toInt());
        if (args[1] == QLatin1String("--hold-lock") && args.size() == 3) return holdLock(args[2]);
        if (args[1] == QLatin1String("--lock-and-die") && args.size() == 3)
            return lockAndDie(args[2]);
        if (args[1] == QLatin1String("--udid") && args.size() == 3) return printIdentifier(args[2]);
    }
    if (qEnvironmentVariableIsSet("TAVEX_TEST_HELPER")) {
        std::fprintf(stderr, "helper: unknown job\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
