// The command-line client: parses a command, asks the session (client/) and prints what it
// reports. The settings, their rules, the engine and the keep-alive live in client/, shared with
// the window; the commands live in one table (cliCommands()).
#pragma once

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CliOptions.h"
#include "KeepAlive.h"
#include "Session.h"
#include "UpdateManager.h"

class QEventLoop;
class QObject;

namespace tavex {

class CliOutput;
class Reachability;
class TavexCli;

// One command of `tavex`: its name, the options of its own (every command also takes the
// common and the developer options), the plain words it takes, its help and what runs it.
struct CliCommand {
    const char* name;
    const char* summary;  // one line in the main help
    QStringList options;
    QList<int> wordCounts;       // how many plain words after the command it accepts
    const char* wordsProblem;    // what a wrong count is told; null: "takes no arguments"
    const char* help;            // the command's own --help, before the common part
    int (TavexCli::*run)();
};
// Every command, in the order the help lists them.
const QList<CliCommand>& cliCommands();
const CliCommand* findCliCommand(const QString& name);

class TavexCli {
  public:
    struct Environment {
        QString dataDir;             // settings and device identity live here (created 0700)
        QTextStream* out = nullptr;  // results
        QTextStream* err = nullptr;  // prompts, messages, progress, the service's log lines
        QTextStream* in = nullptr;   // --password-stdin
        bool inputIsTerminal = false;
        bool errorIsTerminal = false;  // progress lines only on a terminal
        // Network state for the local-network check and the network name; null: this machine's.
        const Reachability* reachability = nullptr;
        // Set from a signal handler (or a test) to end a command at once.
        const std::atomic<bool>* stopRequested = nullptr;
        // Readable once a stop is requested (a signal handler writes to it); -1: none, the flag
        // above is looked at a few times a second instead.
        int stopFd = -1;
        // Reads a password without echo from the terminal; null: none available.
        std::function<QString(const QString& prompt)> readSecret;
        // Let `watch` listen for network changes (the kernel's routing socket).
        bool watchNetworkChanges = true;
        // Let `watch` follow NetworkManager's connectivity (on the system bus, or on
        // `connectivityBus` when given).
        bool watchConnectivity = true;
        std::string connectivityBus;
        // Keep the password in the desktop's keyring where one answers (the program: unless
        // TAVEX_KEYRING=off); off, in the settings file only.
        bool useKeyring = false;
        // The timer `watch` waits on between checks; null: the event loop's own. A benchmark
        // hands in one that runs faster than the clock.
        std::function<std::unique_ptr<KeepAlive::Timer>()> makeTimer;
    };

    explicit TavexCli(Environment env);
    ~TavexCli();

    // Runs one command line (without the program name); the process exit status.
    int run(const QStringList& arguments);

    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;
    // As a shell reports a command ended by SIGINT.
    static constexpr int kExitInterrupted = 130;

    // The longest `tavex login` takes to its answer: the login itself (the engine's limit), the
    // status shown after it (its limit), and a version check only for what is left.
    static constexpr int kLoginCommandLimitMs = 20000;

  private:
    friend const QList<CliCommand>& cliCommands();

    int login();
    int status();
    int logout();
    int setSwitch();
    int show();
    int watch();
    int forgetCertificate();
    int dailyUsage();
    QString usageFile() const;
    int usage(const QString& problem);
    // An interrupted command: with --json its one object still goes out.
    int interrupted();
    void printHelp();

    bool stopRequested() const;
    // Ends `loop` when a stop is requested, for as long as the returned object lives.
    std::unique_ptr<QObject> quitOnStop(QEventLoop& loop) const;
    // Runs one session operation and waits for its result; no value when a stop request came
    // first.
    template <typename Result>
    std::optional<Result> await(
        const std::function<void(std::function<void(const Result&)>)>& start);
    // A password for a command that needs one: standard input with --password-stdin, else asked
    // without echo on a terminal. No value when neither is possible or a stop came.
    std::optional<QString> readPassword(bool allowTerminal);
    // Figures of a status answer for text and JSON.
    void printFigures(const Session::StatusResult& status, QJsonObject* json);
    void printFileNotices();
    // A login's certificate: the warning on standard error when it changed, the fields for JSON.
    void noteCertificate(const EngineOutcome& o, QJsonObject* json);
    void printSwitches(const ClientSettings::Switches& s);
    static QJsonObject switchesJson(const ClientSettings::Switches& s);
    // Where the stored password is ("yes, in the desktop keyring"), and the same for JSON:
    // "passwordStored" (it can be read here), "passwordStore" ("keyring", "file" or null) and
    // "keyringProblem" (why the keyring is not used here or did not answer; null when neither).
    QString passwordPlaceText() const;
    void insertPasswordPlace(QJsonObject& json) const;

    // The version check: started after a login, at most one at a time.
    struct UpdateOffer {
        QString version;
        QString url;
        QString description;
        bool compulsory = false;
    };
    void startVersionCheck();
    // Waits until the running check has ended, at most until kVersionCheckWaitMs after it
    // started (or a stop request).
    void waitForVersionCheck();
    QString offerLine(const UpdateOffer& offer) const;
    static QJsonObject offerJson(const UpdateOffer& offer);
    static constexpr int kVersionCheckWaitMs = HttpClient::kPostTimeoutMs;

    Environment env_;
    CliOptions options_;
    std::unique_ptr<CliOutput> output_;
    std::unique_ptr<Session> session_;
    UpdateManager* updates_ = nullptr;
    UpdateManagerDelegate updateDelegate_;
    std::optional<UpdateOffer> offer_;
    bool checkRunning_ = false;
    QDeadlineTimer checkDeadline_;  // when the wait for it ends (monotonic)
    QEventLoop* checkWait_ = nullptr;
    // Told of each offer as it comes (watch prints it there).
    std::function<void(const UpdateOffer&)> onOffer_;
};

}  // namespace tavex
