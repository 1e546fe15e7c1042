// Runs keyring operations in a process of their own and prints one line per operation, so that
// each test gets fresh GLib state (its shared session-bus connection lives as long as the
// process) and a bus of its choosing through the environment.
//   keyring_probe [--timeout-ms N] [--library SONAME] OP [ARGS] [, OP [ARGS]]...
//   OP: available | store ACCOUNT GATEWAY PASSWORD | lookup ACCOUNT | erase ACCOUNT
// Each line: the result's describe(), then " password=<text>" for a password found.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KeyringPasswordStore.h"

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
    for (; i < args.size(); ++i) {
        const std::string op = args[i];
        tavex::KeyringResult r;
        if (op == ",") continue;
        if (op == "available") {
            r = store.available();
        } else if (op == "store") {
            need(3);
            r = store.store(args[i + 1], args[i + 2], args[i + 3]);
            i += 3;
        } else if (op == "lookup") {
            need(1);
            r = store.lookup(args[++i]);
        } else if (op == "erase") {
            need(1);
            r = store.erase(args[++i]);
        } else {
            std::fprintf(stderr, "keyring_probe: unknown operation %s\n", op.c_str());
            return 2;
        }
        std::string line = r.describe();
        if (r.password) line += " password=" + *r.password;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return 0;
}
