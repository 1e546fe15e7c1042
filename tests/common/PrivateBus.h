// A D-Bus message bus of a test's own, and the processes on it: the keyring, notification and
// NetworkManager tests run their services there, never on the machine's own buses. The bus
// activates nothing (it has no service folders), so a name is owned only by what a test starts.
// Every wait is bounded; every process started is ended by the object that started it.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempDir.h"

extern char** environ;

namespace testutil {

// Whether a missing desktop service must fail its tests rather than skip them: CI sets
// TAVEX_REQUIRE_DESKTOP_SERVICES=1 (.ci/run), so that a package that went missing cannot pass
// as a row of skips.
inline bool desktopServicesRequired() {
    const char* v = std::getenv("TAVEX_REQUIRE_DESKTOP_SERVICES");
    return v && *v && std::strcmp(v, "0") != 0;
}

// Skips the test for `reason` (what is not installed), or fails it where the services are
// required.
#define TAVEX_SKIP_WITHOUT(reason)                                                             \
    do {                                                                                       \
        const std::string why_ = (reason);                                                     \
        if (testutil::desktopServicesRequired())                                               \
            FAIL() << why_ << " (TAVEX_REQUIRE_DESKTOP_SERVICES is set: these must run here)"; \
        GTEST_SKIP() << why_;                                                                  \
    } while (0)

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::vector<std::string> environmentWith(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : changes) changed = changed || c.first == name;
        if (!changed) env.push_back(entry);
    }
    for (const auto& c : changes)
        if (c.second) env.push_back(c.first + "=" + *c.second);
    return env;
}

// A program's arguments and environment as execve() takes them: null-terminated lists pointing
// into `argv` and `env`, which must outlive them. Made before fork(), so that the child only
// calls execve().
struct ExecLists {
    std::vector<std::string> env;
    std::vector<char*> args, envp;
    ExecLists(const std::vector<std::string>& argv, const EnvChanges& changes)
        : env(environmentWith(changes)) {
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ExecLists(const ExecLists&) = delete;
    ExecLists& operator=(const ExecLists&) = delete;
};

// The first file named `name` in $PATH that can be run; empty when there is none.
inline std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// A process started from argv with its own environment; stdin gets `input` (then end of file),
// stdout and stderr go to a pipe the owner reads (capture) or to /dev/null. The destructor ends
// it: SIGTERM, then SIGKILL when it has not gone within a second.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `folder`: the working folder it starts in (empty: this one's).
    bool start(const std::vector<std::string>& argv, const EnvChanges& env = {},
               const std::string& input = {}, bool capture = true,
               const std::string& folder = {}) {
        const ExecLists exec(argv, env);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            ::dup2(in[0], 0);
            if (capture) {
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
            } else {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::setpgid(0, 0);
            // A test that crashes must not leave its bus and services behind (the signal comes
            // when the forking thread ends: tests start children from their main thread).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
            ::execve(exec.args[0], exec.args.data(), exec.envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(in[1]);
            ::close(out[0]);
            return false;
        }
        // The inputs used here are a line or two: far below a pipe's buffer.
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        out_ = out[0];
        return true;
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Reads output until `until` returns true for what has arrived, end of file, or the limit.
    template <typename Pred>
    bool readUntil(Pred until, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!until(output_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return until(output_);
            }
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Everything it printed until it ended, within `limit`; the exit status (or -1 when it had
    // to be killed) in `status`.
    std::string finish(std::chrono::milliseconds limit, int* status = nullptr) {
        readUntil([](const std::string&) { return false; }, limit);
        const bool ended = waitFor(std::chrono::milliseconds(200));
        if (!ended) stop();
        if (status) *status = ended && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        return output_;
    }
    const std::string& output() const { return output_; }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGCONT);  // a stopped process cannot act on SIGTERM
            ::kill(-pid_, SIGTERM);
            if (!waitFor(std::chrono::milliseconds(1000))) {
                ::kill(-pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

  private:
    bool waitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            if (!running()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string output_;
};

// Runs a command to its end (bounded) and returns its status and what it printed.
struct CommandResult {
    int status = -1;  // -1: could not run, or killed at the limit
    std::string output;
};
inline CommandResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(10),
                                const std::string& input = {}) {
    CommandResult r;
    ChildProcess p;
    if (!p.start(argv, env, input)) return r;
    r.output = p.finish(limit, &r.status);
    return r;
}

// A python3 that can import `module` ("dbusmock"): Debian's python3-dbusmock installs into the
// system interpreter, which another python3 earlier in $PATH may not see. Empty when none can.
inline std::string pythonWith(const std::string& module) {
    for (const std::string& candidate : {std::string("/usr/bin/python3"), findProgram("python3")}) {
        if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
        if (runCommand({candidate, "-c", "import " + module}).status == 0) return candidate;
    }
    return "";
}

// A Unix socket at `path` that takes connections (the kernel queues them) and never says a
// word: a bus or service that hangs.
class SilentSocket {
  public:
    explicit SilentSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof sa.sun_path) return;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::string address() const { return "unix:path=" + path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// dbus-daemon on a socket in `dir`, with no service folders.
class PrivateBus {
  public:
    // False with `error` set when dbus-daemon is missing or did not come up within the limit.
    bool start(const std::string& dir, std::string& error,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const std::string daemon = findProgram("dbus-daemon");
        if (daemon.empty()) {
            error = "dbus-daemon is not installed";
            return false;
        }
        const std::string config = dir + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <listen>unix:dir="
                              << dir
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        if (!daemon_.start({daemon, "--config-file=" + config, "--nofork", "--print-address=1"})) {
            error = "dbus-daemon could not be started";
            return false;
        }
        // Its warnings share the pipe: the address is the line that begins with "unix:".
        const auto addressIn = [](const std::string& out) -> std::string {
            std::istringstream in(out);
            for (std::string line; std::getline(in, line);)
                if (!in.eof() && line.rfind("unix:", 0) == 0) return line;  // a whole line
            return "";
        };
        const bool printed = daemon_.readUntil(
            [&](const std::string& out) { return !addressIn(out).empty(); }, limit);
        if (!printed) {
            error = "dbus-daemon printed no address within the limit: " + daemon_.output();
            daemon_.stop();
            return false;
        }
        address_ = addressIn(daemon_.output());
        return true;
    }

    const std::string& address() const { return address_; }

    // Both bus variables pointing here, for a child that uses either.
    EnvChanges env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"DBUS_SYSTEM_BUS_ADDRESS", address_}};
    }

    // Whether `name` has an owner on this bus, asked with dbus-send.
    bool hasOwner(const std::string& name) const {
        CommandResult r =
            runCommand({findProgram("dbus-send"), "--bus=" + address_, "--print-reply=literal",
                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                       {}, std::chrono::seconds(5));
        return r.status == 0 && r.output.find("true") != std::string::npos;
    }

    // Waits (bounded) until `name` has an owner.
    bool waitForName(const std::string& name,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (hasOwner(name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop() { daemon_.stop(); }

  private:
    ChildProcess daemon_;
    std::string address_;
};

}  // namespace testutil
