// Runs keyring operations in a process of their own and prints one line per operation, so that
// each test gets fresh GLib state (its shared session-bus connection lives as long as the
// process) and a bus of its choosing through the environment.
//   keyring_probe [--timeout-ms N] [--library SONAME] OP [ARGS] [, OP [ARGS]]...
//   OP: available | store ACCOUNT GATEWAY PASSWORD | lookup ACCOUNT | erase ACCOUNT
//       | wait FILE (until FILE exists, at most 20 s: the test's cue that it has done its part)
// Each line: the result's describe(), then " password=<text>" for a password found.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "KeyringPasswordStore.h"

// Sanitizer builds: libsecret's search (used to tell a locked item from none) leaks the small
// init record of each item object it makes for a locked item (GIO's async-initable data, 8
// bytes), and so does its clearing of a password on a bus where no Secret Service can be
// started (the service proxy's, 8 bytes each time). That is libsecret's memory, not this
// program's; LeakSanitizer is told to pass over exactly those call sites, which it can only see
// with full stacks (GLib is built without frame pointers).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:secret_item_new_for_dbus_path\nleak:secret_password_clearv_sync\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

int main(int argc, char** argv) {
    tavex::KeyringPasswordStore::Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    for (; i + 1 < args.size(); i += 2) {
        if (args[i] == "--timeout-ms")
            options.timeout = std::chrono::milliseconds(std::stoi(args[i + 1]));
        else if (args[i] == "--library")
            options.library = args[i + 1];
        else
            break;
    }
    tavex::KeyringPasswordStore store(options);
    const auto need = [&](size_t n) {
        if (i + n >= args.size()) {
            std::fprintf(stderr, "keyring_probe: %s needs %zu arguments\n", args[i].c_str(), n);
            std::exit(2);
        }
    };
    const auto print = [](const tavex::KeyringResult& r) {
        std::string line = r.describe();
        if (r.password) line += " password=" + *r.password;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    for (; i < args.size(); ++i) {
        const std::string op = args[i];
        if (op == ",") continue;
        if (op == "available") {
            print(store.available());
        } else if (op == "store") {
            need(3);
            print(store.store(args[i + 1], args[i + 2], args[i + 3]));
            i += 3;
        } else if (op == "lookup") {
            need(1);
            print(store.lookup(args[++i]));
        } else if (op == "erase") {
            need(1);
            print(store.erase(args[++i]));
        } else if (op == "wait") {
            need(1);
            const std::string file = args[++i];
            for (int n = 0; n < 400 && ::access(file.c_str(), F_OK) != 0; ++n) ::usleep(50000);
        } else {
            std::fprintf(stderr, "keyring_probe: unknown operation %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
