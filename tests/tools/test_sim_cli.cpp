// The program tavex-portal-sim as a user runs it: its help, its refusals, a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SimTestClient.h"

// Passed to posix_spawn, so the child gets the test's own environment.
extern char** environ;

namespace {

// One run's result: its exit status and everything it wrote to standard output and error.
struct Outcome {
    int status = -1;  // exit code, or -1 when it did not end by itself in time
    std::string out;
};

// The program started with `args`, its standard output and error going to a temporary file.
class Child {
  public:
    // mkstemp rewrites the X's of outPath_ in place and opens the file. Descriptors 1 and 2 of the
    // child are pointed at it, and argv[0] is the program path. A failed spawn leaves pid_ at -1,
    // so wait returns at once and the destructor kills nothing.
    explicit Child(std::vector<std::string> args) {
        outFd_ = mkstemp(outPath_);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd_, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd_, 2);
        std::vector<char*> argv{const_cast<char*>(TAVEX_SIM_PROGRAM)};
        // The pointers go into the constructor's own args, which live until posix_spawn has copied
        // them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, TAVEX_SIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {  // still running: a failed test; end it by its id
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(outFd_);
        std::remove(outPath_);
    }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Reads the whole file on each call, so it shows whatever the child has written so far.
    std::string output() const { return simtest::readFile(outPath_); }
    // Waits at most `limitMs` for the program to end.
    Outcome wait(int limitMs) {
        // status stays -1 both when the limit passes and when the child ended by a signal, because
        // then WIFEXITED is false.
        Outcome r;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        int st = 0;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            // WNOHANG polls without blocking. Reaping sets pid_ to -1 so the destructor never
            // signals an id that may have been reused.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.out = output();
        return r;
    }

  private:
    // The 25-character template plus its terminator fits in 32 bytes. It is a writable array
    // because mkstemp changes it.
    char outPath_[32] = "/tmp/tavex-sim-cli-XXXXXX";
    int outFd_ = -1;
    pid_t pid_ = -1;
};

// Keeps the setuid, setgid and sticky bits along with the permissions, and returns -1 when stat
// fails, so a missing file never equals 0600.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The temporary Child lasts until this statement ends. Its output is read inside wait, before the
// destructor kills any leftover process and removes the file.
Outcome runSim(std::vector<std::string> args) {
    return Child(std::move(args)).wait(10000);
}

}  // namespace

// Help must exit with 0 and mention each option and the three signals it handles.
TEST(SimCli, HelpNamesEveryOption) {
    Outcome r = runSim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--bind", "--probe-port", "--gateway-port", "--tls-port", "--ntp-port", "--update-port",
          "--push-port", "--scenario", "--log", "--ports-file", "--duration", "--help", "--version",
          "SIGINT", "SIGTERM", "SIGHUP"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// Each refusal must exit with status 2 and print its message. The cases cover both "--opt value"
// and "--opt=value", a port above 65535, a missing value and an unreadable scenario.
TEST(SimCli, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bind", "0.0.0.0"}, "only loopback addresses"},
        {{"--bind=192.168.1.10"}, "only loopback addresses"},
        {{"--probe-port", "65536"}, "is not a port"},
        {{"--gateway-port"}, "needs a value"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--scenario", "/nonexistent/scenario.json"}, "cannot be read"},
    };
    for (auto& c : cases) {
        Outcome r = runSim(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// A new log is made owner-only whatever the umask: it holds whole exchanges.
TEST(SimCli, MakesItsLogOwnerOnly) {
    char dir[] = "/tmp/tavex-sim-cli-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string logFile = std::string(dir) + "/new.log";
    // With umask 0 a plainly created file would be open to all, so a 0600 result shows the program
    // sets the mode itself. The old umask comes back once the spawned child has inherited 0.
    const mode_t saved = umask(0);  // the child inherits it
    // --duration lets the program end by itself, so wait sees a normal exit.
    Child sim({"--log", logFile, "--duration", "1"});
    umask(saved);
    Outcome r = sim.wait(10000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(modeOf(logFile), 0600);
    std::remove(logFile.c_str());
    rmdir(dir);
}

TEST(SimCli, ServesUntilSigtermThenStopsCleanly) {
    char dir[] = "/tmp/tavex-sim-cli-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string portsFile = std::string(dir) + "/ports.json";
    std::string logFile = std::string(dir) + "/sim.log";
    // A log kept from an earlier run, readable by others: appended to, and narrowed.
    {
        // The log is created beforehand with content and mode 0644, so the test can check that the
        // program appends rather than truncates and narrows the existing mode.
        std::FILE* earlier = std::fopen(logFile.c_str(), "w");
        ASSERT_NE(earlier, nullptr);
        std::fputs("earlier run\n", earlier);
        std::fclose(earlier);
        ASSERT_EQ(chmod(logFile.c_str(), 0644), 0);
    }
    // --probe-port=0 leaves the port to the program. The real port is then read back from the
    // ports file.
    Child sim({"--scenario", TAVEX_SIM_DEMO_SCENARIO, "--ports-file", portsFile, "--log", logFile,
               "--probe-port=0", "--duration", "60"});
    std::string ports;
    // Polls up to 500 times at 20 ms, about 10 seconds, until the program has written the ports
    // file.
    for (int i = 0; i < 500 && ports.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ports = simtest::readFile(portsFile);
    }
    size_t p = ports.find("\"probe\": ");
    ASSERT_NE(p, std::string::npos) << sim.output();
    // 9 is the length of "\"probe\": ", so atoi starts at the number that follows it.
    auto port = static_cast<uint16_t>(std::atoi(ports.c_str() + p + 9));
    auto answer = simtest::httpExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(simtest::statusLine(answer.bytes), "HTTP/1.1 302 Found");

    // SIGTERM must end the program with status 0 after it prints "stopping".
    sim.signal(SIGTERM);
    Outcome r = sim.wait(10000);
    EXPECT_EQ(r.status, 0) << r.out;
    // The startup listing must show the probe address with the port actually bound, not 0.
    EXPECT_NE(r.out.find("  probe        http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("stopping"), std::string::npos);
    // The exchange is in the log in readable form.
    std::string log = simtest::readFile(logFile);
    // rfind from position 0 returns 0 only if the log still begins with the earlier text, which
    // shows it was opened for appending.
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
    EXPECT_EQ(modeOf(logFile), 0600);
    EXPECT_NE(log.find(" probe from 127.0.0.1:"), std::string::npos) << log;
    // The "\\r" in this literal is a backslash and an r, so the log must write the carriage return
    // as visible text.
    EXPECT_NE(log.find("  > GET / HTTP/1.1\\r"), std::string::npos) << log;
    std::remove(portsFile.c_str());
    std::remove(logFile.c_str());
    rmdir(dir);
}
