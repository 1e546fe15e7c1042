// The command-line client: login, status, logout, switches and the keep-alive service, over the
// same settings file, keys and coding as the window, so both see one login.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <atomic>
#include <functional>
#include <memory>

#include "EngineConfig.h"

class ITavexAuth;

namespace tavex {

class Reachability;
class SettingFileController;

class TavexCli {
  public:
    struct Environment {
        QString dataDir;             // settings and device identity live here (created 0700)
        QTextStream* out = nullptr;  // results
        QTextStream* err = nullptr;  // prompts, messages, the service's log lines
        QTextStream* in = nullptr;   // --password-stdin
        bool inputIsTerminal = false;
        // Network state for the local-network check and the network name; null: this machine's.
        const Reachability* reachability = nullptr;
        // Set from a signal handler (or a test) to end `watch`.
        const std::atomic<bool>* stopRequested = nullptr;
        // Reads a password without echo from the terminal; null: none available.
        std::function<QString(const QString& prompt)> readSecret;
    };

    explicit TavexCli(Environment env);
    ~TavexCli();

    // Runs one command line (without the program name); the process exit status.
    int run(const QStringList& arguments);

    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;

    static const char* const kSettingsKey;

  private:
    struct Options;
    int login(const Options& o);
    int status(const Options& o);
    int logout(const Options& o);
    int setSwitch(const Options& o);
    int watch(const Options& o);
    int usage(const QString& problem, const QString& command);
    void printHelp(const QString& command);

    std::unique_ptr<ITavexAuth, void (*)(ITavexAuth*)> makeEngine(const Options& o);
    bool onLocalNetwork(const Options& o) const;
    QString currentSsid() const;
    std::optional<QString> readCoded(const char* key) const;
    void writeCoded(const char* key, const QString& value) const;
    bool switchOn(const char* key) const;
    void logLine(const QString& line) const;
    // Sleeps up to seconds, in short steps so that a stop request ends it at once.
    bool sleepUnlessStopped(int seconds) const;
    bool stopRequested() const;

    Environment env_;
    std::unique_ptr<SettingFileController> settings_;
};

}  // namespace tavex
