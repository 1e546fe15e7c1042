// The command-line client: parses a command, calls the shared client layer and prints the
// outcome. The settings, their rules and the keep-alive live in client/, shared with the window.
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

#include "CliOptions.h"
#include "KeepAlive.h"
#include "SessionEngine.h"
#include "UpdateManager.h"

class QEventLoop;
class QObject;

namespace tavex {

class CliOutput;
class ClientSettings;
class EngineWorker;
class GatewayCertificates;
class Reachability;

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
    int login();
    int status();
    int logout();
    int setSwitch();
    int show();
    int watch();
    int forgetCertificate();
    int usage(const QString& problem);
    void printHelp();

    void makeWorker();
    bool onLocalNetwork() const;
    QString currentSsid() const;
    bool stopRequested() const;
    // Ends `loop` when a stop is requested, for as long as the returned object lives.
    std::unique_ptr<QObject> quitOnStop(QEventLoop& loop) const;
    // Runs one engine operation and waits for it; no value when a stop request came first.
    std::optional<EngineOutcome> await(
        const std::function<void(SessionEngine&, SessionEngine::Done)>& start);
    // Figures of a status answer for text and JSON.
    void printFigures(const EngineOutcome& status, QJsonObject* json);
    void printFileNotices();
    QString reportFailure(const EngineOutcome& o, const QString& fallback);
    // A login's certificate: the warning on standard error when it changed, the fields for JSON.
    void noteCertificate(const EngineOutcome& o, QJsonObject* json);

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
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<GatewayCertificates> certificates_;
    std::unique_ptr<EngineWorker> worker_;
    QString deviceId_;
    std::unique_ptr<UpdateManager> updates_;
    UpdateManagerDelegate updateDelegate_;
    std::optional<UpdateOffer> offer_;
    bool checkRunning_ = false;
    QDeadlineTimer checkDeadline_;  // when the wait for it ends (monotonic)
    QEventLoop* checkWait_ = nullptr;
    // Told of each offer as it comes (watch prints it there).
    std::function<void(const UpdateOffer&)> onOffer_;
};

}  // namespace tavex
