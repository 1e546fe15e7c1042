// The command-line client: parses a command, asks the session (client/) and prints what it
// reports. The settings, their rules, the engine and the keep-alive live in client/, shared with
// the window; the commands live in one table (cliCommands()).
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "KeepAlive.h"
#include "Session.h"
#include "UpdateManager.h"

namespace tavex {

class CliOutput;
class EventLoop;
class PollLoop;
class Reachability;
class TavexCli;

// One command of `tavex`: its name, the options of its own (every command also takes the
// common and the developer options), the plain words it takes, its help and what runs it.
struct CliCommand {
    const char* name;
    const char* summary;  // one line in the main help
    std::vector<std::string> options;
    std::vector<int> wordCounts;  // how many plain words after the command it accepts
    const char* wordsProblem;    // what a wrong count is told; null: "takes no arguments"
    const char* help;            // the command's own --help, before the common part
    int (TavexCli::*run)();
};
// Every command, in the order the help lists them.
const std::vector<CliCommand>& cliCommands();
const CliCommand* findCliCommand(const std::string& name);

class TavexCli {
  public:
    struct Environment {
        std::string dataDir;          // settings and device identity live here (created 0700)
        std::ostream* out = nullptr;  // results
        std::ostream* err = nullptr;  // prompts, messages, progress, the service's log lines
        std::istream* in = nullptr;   // --password-stdin
        bool inputIsTerminal = false;
        bool errorIsTerminal = false;  // progress lines only on a terminal
        // Network state for the local-network check and the network name; null: this machine's.
        const Reachability* reachability = nullptr;
        // Set from a signal handler (or a test) to end a command at once.
        const std::atomic<bool>* stopRequested = nullptr;
        // Readable once a stop is requested (a signal handler writes to it); -1: none, the flag
        // above is looked at a few times a second instead.
        int stopFd = -1;
        // The loop the commands wait in, made the thread's current one while the command lives;
        // null: one of the command's own.
        PollLoop* loop = nullptr;
        // Reads a password without echo from the terminal; null: none available.
        std::function<std::string(const std::string& prompt)> readSecret;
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
    int run(const std::vector<std::string>& arguments);

    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;
    // As a shell reports a command ended by SIGINT.
    static constexpr int kExitInterrupted = 130;

    // The longest `tavex login` takes to its answer: the login itself (the engine's limit), the
    // status shown after it (its limit), and a version check only for what is left.
    static constexpr int kLoginCommandLimitMs = 20000;

  private:
    friend const std::vector<CliCommand>& cliCommands();
    using Clock = std::chrono::steady_clock;

    int login();
    int status();
    int logout();
    int setSwitch();
    int show();
    int watch();
    int forgetCertificate();
    int dailyUsage();
    std::string usageFile() const;
    int usage(const std::string& problem);
    // An interrupted command: with --json its one object still goes out.
    int interrupted();
    void printHelp();

    bool stopRequested() const;
    // Runs the loop until `done` holds (true), a stop is requested or `until` has passed.
    bool waitUntil(const std::function<bool()>& done, std::optional<Clock::time_point> until);
    // Runs one session operation and waits for its result; no value when a stop request came
    // first.
    template <typename Result>
    std::optional<Result> await(
        const std::function<void(std::function<void(const Result&)>)>& start);
    // A password for a command that needs one: standard input with --password-stdin, else asked
    // without echo on a terminal. No value when neither is possible or a stop came.
    std::optional<std::string> readPassword(bool allowTerminal);
    // Figures of a status answer for text and JSON.
    void printFigures(const Session::StatusResult& status, Json::Value* json);
    void printFileNotices();
    // A login's certificate: the warning on standard error when it changed, the fields for JSON.
    void noteCertificate(const EngineOutcome& o, Json::Value* json);
    void printSwitches(const ClientSettings::Switches& s);
    static Json::Value switchesJson(const ClientSettings::Switches& s);
    // Where the stored password is ("yes, in the desktop keyring"), and the same for JSON:
    // "passwordStored" (it can be read here), "passwordStore" ("keyring", "file" or null) and
    // "keyringProblem" (why the keyring is not used here or did not answer; null when neither).
    std::string passwordPlaceText() const;
    void insertPasswordPlace(Json::Value& json) const;

    // The version check: started after a login, at most one at a time.
    struct UpdateOffer {
        std::string version;
        std::string url;
        std::string description;
        bool compulsory = false;
    };
    void startVersionCheck();
    // Waits until the running check has ended, at most until kVersionCheckWaitMs after it
    // started (or a stop request).
    void waitForVersionCheck();
    std::string offerLine(const UpdateOffer& offer) const;
    static Json::Value offerJson(const UpdateOffer& offer);
    static constexpr int kVersionCheckWaitMs = HttpClient::kPostTimeoutMs;

    Environment env_;
    // The loop made for this command when the environment gave none; it outlives the session.
    std::unique_ptr<PollLoop> ownLoop_;
    PollLoop* loop_ = nullptr;
    EventLoop* previousLoop_ = nullptr;
    CliOptions options_;
    std::unique_ptr<CliOutput> output_;
    std::unique_ptr<Session> session_;
    UpdateManager* updates_ = nullptr;
    UpdateManagerDelegate updateDelegate_;
    std::optional<UpdateOffer> offer_;
    bool checkRunning_ = false;
    Clock::time_point checkDeadline_;  // when the wait for it ends
    // Told of each offer as it comes (watch prints it there).
    std::function<void(const UpdateOffer&)> onOffer_;
};

}  // namespace tavex
