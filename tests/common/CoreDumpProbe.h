// Whether a program that is made to crash leaves a core dump: it runs with core dumps allowed as
// large as the system lets, in an empty working folder, and gets SIGQUIT (whose default action
// is a core dump) once it is ready. Works where the system writes cores into the crashing
// program's working folder (kernel.core_pattern a plain name, as on a default Debian); elsewhere
// the caller skips.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"

namespace testutil {

// Why core dumps cannot be watched here, or empty when they can.
inline std::string coreDumpsUnobservable() {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    if (!pattern) return "no core_pattern to read";
    std::string p;
    std::getline(pattern, p);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\n')) p.pop_back();
    if (p.empty() || p[0] == '|' || p.find('/') != std::string::npos)
        return "cores go elsewhere (core_pattern \"" + p + "\")";
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0)
        return "core dumps are not allowed here (hard RLIMIT_CORE 0)";
    return {};
}

struct CoreDumpResult {
    bool crashed = false;            // the program ended by the signal
    std::vector<std::string> files;  // what appeared in its working folder
    std::string core;                // the first of them, read whole
};

// Starts `argv` with the environment changed by `env` in `folder` (empty), writes `input` to its
// standard input (left open), lets `waitReady` wait (bounded) until the program holds what the
// test is about, then sends SIGQUIT. Its output goes nowhere.
inline CoreDumpResult crashAndCollect(const std::vector<std::string>& argv, const EnvChanges& env,
                                      const std::string& folder, const std::string& input,
                                      const std::function<void()>& waitReady) {
    CoreDumpResult result;
    const ExecLists exec(argv, env);
    int in[2];
    if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
        ::dup2(in[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execve(exec.args[0], exec.args.data(), exec.envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (pid < 0) {
        ::close(in[1]);
        return result;
    }
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    waitReady();
    ::kill(pid, SIGQUIT);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(in[1]);
    result.crashed = done == pid && WIFSIGNALED(status);
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") result.files.push_back(name);
        }
        ::closedir(d);
    }
    if (!result.files.empty()) {
        std::ifstream core(folder + "/" + result.files.front(), std::ios::binary);
        std::ostringstream bytes;
        bytes << core.rdbuf();
        result.core = bytes.str();
    }
    return result;
}

}  // namespace testutil
