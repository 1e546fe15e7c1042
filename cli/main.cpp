// tavex: the command-line portal login client for headless machines.
#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "DataFolder.h"
#include "Localization.h"
#include "PasswordKeyring.h"
#include "PollLoop.h"
#include "Log.h"
#include "TavexCli.h"

namespace {

std::atomic<bool> g_stop{false};
int g_stopPipe[2] = {-1, -1};

void onSignal(int) {
    g_stop.store(true);
    if (g_stopPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &byte, 1);
    }
}

// Reads one line from the terminal with echo off; the echo comes back whatever happens, an
// interrupt included (the read then ends early and the caller sees the stop flag).
std::string readSecret(const std::string& prompt) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios old{};
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // The password passes through many buffers (the prompt, the engine's form, the TLS
    // library): a core dump would hold copies of it. No core dumps, and no ptrace by other
    // processes of the user, from the first instruction on (see CONTRIBUTING.md).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    tavex::setLanguage(tavex::languageFromEnvironment());

    // The command line prints what the user needs itself; the layers' diagnostics go to
    // standard error only on request (TAVEX_DEBUG=1).
    const char* debug = std::getenv("TAVEX_DEBUG");
    tavex::setLogEnabled(debug && *debug && std::string(debug) != "0");

    // SIGINT and SIGTERM end any wait at once: the flag for the code that looks, the pipe for the
    // event loop that sleeps. No SA_RESTART, so a password prompt's read ends too.
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    tavex::PollLoop loop;
    tavex::EventLoop::setCurrent(&loop);
    tavex::TavexCli::Environment env;
    // Empty without a home folder: the command then refuses to run (never "/.local/share").
    env.dataDir = tavex::applicationDataFolder();
    env.out = &std::cout;
    env.err = &std::cerr;
    env.in = &std::cin;
    env.inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
    env.errorIsTerminal = ::isatty(STDERR_FILENO) == 1;
    env.stopRequested = &g_stop;
    env.stopFd = g_stopPipe[0];
    env.loop = &loop;
    env.readSecret = readSecret;
    env.useKeyring = tavex::PasswordKeyring::wantedByEnvironment();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = tavex::TavexCli(env).run(args);
    std::cout.flush();
    std::cerr.flush();
    // An interrupted operation may still be running on its thread: end without waiting for it
    // and without running destructors under it. Nothing is half-written: settings are stored
    // only after an operation has finished, and every write is an atomic rename.
    if (code == tavex::TavexCli::kExitInterrupted) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    tavex::EventLoop::setCurrent(nullptr);
    return code;
}
