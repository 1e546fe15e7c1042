// tavex: the command-line portal login client for headless machines.
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTextStream>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "Localization.h"
#include "TavexCli.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop.store(true);
}

// Reads one line from the terminal with echo off; the echo comes back whatever happens.
QString readSecret(const QString& prompt) {
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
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
    return QString::fromLocal8Bit(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tavex");
    tavex::installTranslations(app);
    // The command line prints what the user needs itself; diagnostics only on request
    // (QT_LOGGING_RULES="tavex.*=true").
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    QTextStream out(stdout), err(stderr), in(stdin);
    tavex::TavexCli::Environment env;
    env.dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    env.out = &out;
    env.err = &err;
    env.in = &in;
    env.inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
    env.stopRequested = &g_stop;
    env.readSecret = readSecret;
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return tavex::TavexCli(env).run(args);
}
