// Shared main of the support tests: the per-user data directory pointed at a temporary folder so
// that no test can touch the real settings or device identity.
//
// The same program also serves as the other process in tests of files shared between processes
// (see SupportTestHelpers.h, runHelperProcess): given one of the helper options as its first
// argument it does that one job and exits, without running any test.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PrivateFiles.h"
#include "SettingFileController.h"
#include "SupportTestHelpers.h"
#include "SvUDIDTools.h"

namespace {

// --settings-writer <folder> <key> <count>: writes the values 0 .. count-1 to `key` in turn;
// exit code 0 only when every write succeeded.
int settingsWriter(const std::string& folder, const std::string& key, int count) {
    const tavex::SettingFileController settings(folder);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (settings.writeParamInSettingFile(key, std::to_string(i))) continue;
        ++failures;
        std::fprintf(stderr, "write %d: %s\n", i, settings.lastError().c_str());
    }
    return failures == 0 ? 0 : 1;
}

// --hold-lock <file>: takes the file's lock, says "locked" and keeps it until its standard
// input closes (at most a minute).
int holdLock(const std::string& path) {
    std::string error;
    const auto lock = tavex::lockPrivateFile(path, &error);
    if (!lock) {
        std::fprintf(stderr, "%s\n", error.c_str());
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
int lockAndDie(const std::string& path) {
    const auto lock = tavex::lockPrivateFile(path);
    std::_Exit(lock ? 0 : 1);
}

// --udid <store file>: prints the device identifier, made and stored when there is none.
int printIdentifier(const std::string& store) {
    std::printf("%s\n", tavex::SvUDIDTools(store).UDID().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const tavex::test::TempDir dataHome;
    if (!dataHome.isValid()) {
        std::fprintf(stderr, "cannot make a temporary data directory\n");
        return 2;
    }
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    if (argc >= 2) {
        const std::vector<std::string> args(argv, argv + argc);
        if (args[1] == "--settings-writer" && args.size() == 5)
            return settingsWriter(args[2], args[3], std::atoi(args[4].c_str()));
        if (args[1] == "--hold-lock" && args.size() == 3) return holdLock(args[2]);
        if (args[1] == "--lock-and-die" && args.size() == 3) return lockAndDie(args[2]);
        if (args[1] == "--udid" && args.size() == 3) return printIdentifier(args[2]);
    }
    if (std::getenv("TAVEX_TEST_HELPER")) {
        std::fprintf(stderr, "helper: unknown job\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
