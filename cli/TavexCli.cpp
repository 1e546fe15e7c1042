#include "TavexCli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <thread>

#include "ErrorMessages.h"
#include "ITavexAuth.h"
#include "Localization.h"
#include "Reachability.h"
#include "ReconnectBackoff.h"
#include "SettingFileController.h"
#include "SvUDIDTools.h"
#include "TavexAuth.h"
#include "Utilities.h"
#include "WiFiChecker.h"

namespace tavex {

const char* const TavexCli::kSettingsKey = "MorvLatchKQzp";

namespace {

constexpr char kUrlKey[] = "TavexUrl";
constexpr char kUserKey[] = "TavexUsername";
constexpr char kPassKey[] = "TavexPass";
constexpr char kRememberKey[] = "TavexRememberPass";
constexpr char kSignInKey[] = "TavexSignIn";
constexpr char kReconnectKey[] = "TavexReconnect";

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

QString fromBytes(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
std::string toBytes(const QString& s) {
    return s.toUtf8().toStdString();
}

bool splitHostPort(const QString& text, std::string& host, unsigned& port, unsigned defaultPort) {
    QString h = text;
    port = defaultPort;
    int colon = int(text.lastIndexOf(':'));
    if (colon >= 0) {
        bool ok = false;
        uint p = text.mid(colon + 1).toUInt(&ok);
        if (!ok || p < 1 || p > 65535) return false;
        port = p;
        h = text.left(colon);
    }
    if (h.isEmpty()) return false;
    host = toBytes(h);
    return true;
}

bool parsePort(const QString& text, unsigned& port) {
    bool ok = false;
    uint p = text.toUInt(&ok);
    if (!ok || p < 1 || p > 65535) return false;
    port = p;
    return true;
}

const char* const kMainHelp =
    "Usage: tavex [--json] COMMAND [OPTIONS]\n"
    "\n"
    "Logs this machine into a network whose gateway admits a device only after its user\n"
    "has logged in, and keeps it logged in.\n"
    "\n"
    "Commands:\n"
    "  login     log in (finds the gateway by itself) and show the first status\n"
    "  status    used time and traffic of the current login\n"
    "  logout    end the current login\n"
    "  set       turn a switch on or off: remember, sign-in, reconnect\n"
    "  watch     keep-alive service: restore or sign in, refresh the status, reconnect\n";

// Appended to every help text: what each command accepts.
const char* const kCommonHelp =
    "\n"
    "Options for every command:\n"
    "  --json            print exactly one JSON object on standard output\n"
    "  -h, --help        show help (tavex COMMAND --help for a command's own)\n"
    "  --version         show the client version\n"
    "\n"
    "Developer options, for a simulated portal on this machine (every command):\n"
    "  --probe HOST[:PORT]     web host asked for \"/\" to meet the portal (default port 80)\n"
    "  --tls-port N            the gateway's login port (default 443)\n"
    "  --ntp-port N            the gateway's time service port (default 123)\n"
    "  --update HOST[:PORT]    where the report after each login goes (default port 80)\n"
    "  --push-url URL          the push service for the version check\n"
    "  --skip-network-check    with --probe only: do not require a local network link\n"
    "\n"
    "Settings and the device identity are kept under $XDG_DATA_HOME/tavex\n"
    "(else ~/.local/share/tavex), shared with the desktop window.\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 for a usage error.\n";

const char* const kLoginHelp =
    "Usage: tavex [--json] login [--account NAME] [--password-stdin] [--gateway HOST[:PORT]]\n"
    "\n"
    "Logs in. The account is NAME, else the stored one. The password is the first line of\n"
    "standard input with --password-stdin, else asked for without echo on a terminal, else\n"
    "the stored one when 'remember' is on. The gateway is HOST[:PORT], else the stored one;\n"
    "with none the gateway is found on the network. On success the gateway, the account and\n"
    "the password are stored and the first status is shown.\n"
    "JSON: {\"result\": int, \"message\": string or null, \"gateway\": string}\n";

const char* const kStatusHelp =
    "Usage: tavex [--json] status [--gateway HOST[:PORT]]\n"
    "\n"
    "Asks the gateway (HOST[:PORT], else the stored one) once for the used time in minutes\n"
    "and the used traffic in MByte.\n"
    "JSON: {\"online\": bool, \"time\": string, \"flow\": string, \"gateway\": string}\n";

const char* const kLogoutHelp =
    "Usage: tavex [--json] logout [--gateway HOST[:PORT]]\n"
    "\n"
    "Ends the login at the gateway (HOST[:PORT], else the stored one) and forgets the\n"
    "gateway. The account and the password stay stored.\n"
    "JSON: {\"result\": int}\n";

const char* const kSetHelp =
    "Usage: tavex [--json] set remember|sign-in|reconnect on|off\n"
    "\n"
    "  remember   keep the password for later logins (off also turns sign-in off)\n"
    "  sign-in    let 'watch' sign in with the stored account (on also turns remember on)\n"
    "  reconnect  let 'watch' log in again when the gateway ends the login\n"
    "JSON: {\"remember\": bool, \"signIn\": bool, \"reconnect\": bool}\n";

const char* const kWatchHelp =
    "Usage: tavex watch [--interval SECONDS]\n"
    "\n"
    "Keep-alive service. Restores the stored login or, with 'sign-in' on, signs in with the\n"
    "stored account; then asks for the status every SECONDS (default 30, 1 to 3600). When a\n"
    "status query fails and 'reconnect' is on, it logs in again, waiting SECONDS, then twice\n"
    "as long after each refusal, up to 10 minutes. Log lines go to standard error; SIGINT or\n"
    "SIGTERM ends it cleanly. Signing in and logging in again use the stored account and\n"
    "password, so they need 'remember' on ('sign-in' on turns it on).\n";

}  // namespace

struct TavexCli::Options {
    QString command;
    bool json = false;
    QString account;
    bool hasAccount = false;
    bool passwordStdin = false;
    QString gateway;
    bool hasGateway = false;
    QStringList positional;  // after the command
    int interval = 30;
    EngineConfig engine;
    bool simulated = false;  // --probe given
    bool skipNetworkCheck = false;
    QString pushUrl;
};

TavexCli::TavexCli(Environment env) : env_(std::move(env)) {
    QDir().mkpath(env_.dataDir);
    QFile::setPermissions(env_.dataDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    settings_ = std::make_unique<SettingFileController>(env_.dataDir);
}

TavexCli::~TavexCli() = default;

int TavexCli::usage(const QString& problem, const QString& command) {
    *env_.err << "tavex: " << problem << "\n"
              << tr("Try 'tavex %1--help'.").arg(command.isEmpty() ? QString() : command + " ")
              << "\n";
    env_.err->flush();
    return kExitUsage;
}

void TavexCli::printHelp(const QString& command) {
    const char* text = kMainHelp;
    if (command == "login") text = kLoginHelp;
    if (command == "status") text = kStatusHelp;
    if (command == "logout") text = kLogoutHelp;
    if (command == "set") text = kSetHelp;
    if (command == "watch") text = kWatchHelp;
    *env_.out << text << kCommonHelp;
    env_.out->flush();
}

int TavexCli::run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    QCommandLineOption json("json"), help(QStringList{"h", "help"}), version("version"),
        account("account", "", "name"), passwordStdin("password-stdin"),
        gateway("gateway", "", "gateway"), interval("interval", "", "seconds"),
        probe("probe", "", "host"), tlsPort("tls-port", "", "port"),
        ntpPort("ntp-port", "", "port"), update("update", "", "host"),
        pushUrl("push-url", "", "url"), skipCheck("skip-network-check");
    parser.addOptions({json, help, version, account, passwordStdin, gateway, interval, probe,
                       tlsPort, ntpPort, update, pushUrl, skipCheck});
    if (!parser.parse(QStringList{"tavex"} + arguments)) return usage(parser.errorText(), "");

    Options o;
    QStringList pos = parser.positionalArguments();
    o.command = pos.isEmpty() ? QString() : pos.takeFirst();
    o.positional = pos;
    if (parser.isSet(help)) {
        printHelp(o.command);
        return kExitOk;
    }
    if (parser.isSet(version)) {
        *env_.out << "tavex " << TavexAuth::kClientVersion << "\n";
        env_.out->flush();
        return kExitOk;
    }
    static const QStringList commands = {"login", "status", "logout", "set", "watch"};
    if (o.command.isEmpty()) return usage(tr("no command given"), "");
    if (!commands.contains(o.command)) return usage(tr("unknown command '%1'").arg(o.command), "");

    o.json = parser.isSet(json);
    o.hasAccount = parser.isSet(account);
    o.account = parser.value(account);
    o.passwordStdin = parser.isSet(passwordStdin);
    o.hasGateway = parser.isSet(gateway);
    o.gateway = parser.value(gateway).trimmed();
    auto only = [&](const QCommandLineOption& opt, const QStringList& allowed) {
        return !parser.isSet(opt) || allowed.contains(o.command);
    };
    if (!only(account, {"login"}) || !only(passwordStdin, {"login"}))
        return usage(tr("--account and --password-stdin belong to 'login'"), o.command);
    if (!only(gateway, {"login", "status", "logout"}))
        return usage(tr("--gateway belongs to 'login', 'status' and 'logout'"), o.command);
    if (!only(interval, {"watch"})) return usage(tr("--interval belongs to 'watch'"), o.command);
    if (o.hasGateway && !TavexAuth::isWellFormedGateway(toBytes(o.gateway)))
        return usage(tr("--gateway wants HOST[:PORT], got '%1'").arg(o.gateway), o.command);
    if (parser.isSet(interval)) {
        bool ok = false;
        o.interval = parser.value(interval).toInt(&ok);
        if (!ok || o.interval < 1 || o.interval > 3600)
            return usage(tr("--interval wants whole seconds from 1 to 3600"), o.command);
    }
    if (parser.isSet(probe)) {
        if (!splitHostPort(parser.value(probe), o.engine.probeHost, o.engine.probePort, 80))
            return usage(tr("--probe wants HOST[:PORT]"), o.command);
        o.simulated = true;
    }
    if (parser.isSet(tlsPort) && !parsePort(parser.value(tlsPort), o.engine.tlsPort))
        return usage(tr("--tls-port wants a port from 1 to 65535"), o.command);
    if (parser.isSet(ntpPort) && !parsePort(parser.value(ntpPort), o.engine.timePort))
        return usage(tr("--ntp-port wants a port from 1 to 65535"), o.command);
    if (parser.isSet(update) &&
        !splitHostPort(parser.value(update), o.engine.updateHost, o.engine.updatePort, 80))
        return usage(tr("--update wants HOST[:PORT]"), o.command);
    o.pushUrl = parser.value(pushUrl);
    o.skipNetworkCheck = parser.isSet(skipCheck);
    if (o.skipNetworkCheck && !o.simulated)
        return usage(tr("--skip-network-check is only for a simulated portal (with --probe)"),
                     o.command);

    if (o.command == "login") return login(o);
    if (o.command == "status") return status(o);
    if (o.command == "logout") return logout(o);
    if (o.command == "set") return setSwitch(o);
    return watch(o);
}

std::unique_ptr<ITavexAuth, void (*)(ITavexAuth*)> TavexCli::makeEngine(const Options& o) {
    std::unique_ptr<ITavexAuth, void (*)(ITavexAuth*)> engine(createTavexAuth(o.engine),
                                                              destroyTavexAuth);
    SvUDIDTools identity(env_.dataDir + "/" + SvUDIDTools::kStoreFileName);
    engine->setDeviceId(toBytes(identity.UDID()));
    return engine;
}

bool TavexCli::onLocalNetwork(const Options& o) const {
    if (o.skipNetworkCheck) return true;
    const Reachability& r =
        env_.reachability ? *env_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).isWiFiEnable();
}

QString TavexCli::currentSsid() const {
    const Reachability& r =
        env_.reachability ? *env_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).currentSSID().value_or(QString());
}

std::optional<QString> TavexCli::readCoded(const char* key) const {
    auto value = Utilities::decodeString(settings_->readParamInSettingFile(key), kSettingsKey);
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

void TavexCli::writeCoded(const char* key, const QString& value) const {
    auto coded = Utilities::encodeString(value, kSettingsKey);
    settings_->writeParamInSettingFile(key, coded.value_or(QString()));
}

bool TavexCli::switchOn(const char* key) const {
    return settings_->readParamInSettingFile(key) == QStringLiteral("YES");
}

void TavexCli::logLine(const QString& line) const {
    *env_.err << QDateTime::currentDateTime().toString(Qt::ISODate) << " " << line << "\n";
    env_.err->flush();
}

bool TavexCli::stopRequested() const {
    return env_.stopRequested && env_.stopRequested->load();
}

bool TavexCli::sleepUnlessStopped(int seconds) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (stopRequested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !stopRequested();
}

int TavexCli::login(const Options& o) {
    QString account = o.hasAccount ? o.account : readCoded(kUserKey).value_or(QString());
    QString password;
    if (o.passwordStdin) {
        password = env_.in ? env_.in->readLine() : QString();
    } else if (env_.inputIsTerminal && env_.readSecret) {
        password = env_.readSecret(L("Password:") + " ");
    } else if (switchOn(kRememberKey)) {
        password = readCoded(kPassKey).value_or(QString());
    }
    QString gateway = o.hasGateway ? o.gateway : readCoded(kUrlKey).value_or(QString());

    auto fail = [&](int code, const std::optional<QString>& message) {
        if (o.json) {
            QJsonObject r{{"result", code},
                          {"message", message ? QJsonValue(*message) : QJsonValue()},
                          {"gateway", gateway}};
            *env_.out << QJsonDocument(r).toJson(QJsonDocument::Compact) << "\n";
        } else {
            *env_.err << (message ? *message : tr("login error code:%1").arg(code)) << "\n";
        }
        env_.out->flush();
        env_.err->flush();
        return kExitFailed;
    };
    // The same checks, in the same order, as the window makes before a login.
    if (!onLocalNetwork(o)) return fail(-101, L("TvClient_NetworkError"));
    if (account.isEmpty()) return fail(-101, L("Please enter your username"));
    if (password.isEmpty()) return fail(-101, L("Please enter your password"));

    auto engine = makeEngine(o);
    engine->setSsid(toBytes(currentSsid()));
    int result = engine->login(toBytes(gateway), toBytes(account), toBytes(password));
    int code = result > 0 ? 0 : result;
    if (code != 0) {
        auto message = errorMessageForCode(code, engine->getMessage(), engine->getBoundIp(),
                                           engine->getBoundMac());
        TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
        return fail(code, message);
    }
    gateway = fromBytes(engine->getGateway());
    writeCoded(kUrlKey, gateway);
    writeCoded(kUserKey, account);
    writeCoded(kPassKey, password);
    bool online = engine->queryStatus() == 1;
    if (o.json) {
        QJsonObject r{{"result", 0}, {"message", QJsonValue()}, {"gateway", gateway}};
        *env_.out << QJsonDocument(r).toJson(QJsonDocument::Compact) << "\n";
    } else {
        *env_.out << tr("Logged in at %1").arg(gateway) << "\n";
        if (online) {
            *env_.out << L("Used time:") << " " << fromBytes(engine->getTimeText()) << " "
                      << L("Min") << "\n"
                      << L("Used flux:") << " " << fromBytes(engine->getFlowText()) << " "
                      << L("MByte") << "\n";
        }
    }
    env_.out->flush();
    // The report after a login runs on its own thread; let it finish before the process ends.
    TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
    return kExitOk;
}

int TavexCli::status(const Options& o) {
    QString gateway = o.hasGateway ? o.gateway : readCoded(kUrlKey).value_or(QString());
    bool online = false;
    QString time, flow;
    if (!gateway.isEmpty()) {
        auto engine = makeEngine(o);
        engine->setGateway(toBytes(gateway));
        online = engine->queryStatus() == 1;
        time = fromBytes(engine->getTimeText());
        flow = fromBytes(engine->getFlowText());
    }
    if (o.json) {
        QJsonObject r{{"online", online}, {"time", time}, {"flow", flow}, {"gateway", gateway}};
        *env_.out << QJsonDocument(r).toJson(QJsonDocument::Compact) << "\n";
    } else if (gateway.isEmpty()) {
        *env_.err << tr("No login is stored; log in first.") << "\n";
    } else if (online) {
        *env_.out << tr("Online at %1").arg(gateway) << "\n"
                  << L("Used time:") << " " << time << " " << L("Min") << "\n"
                  << L("Used flux:") << " " << flow << " " << L("MByte") << "\n";
    } else {
        *env_.err << L("TvClient_StatusError") << "\n";
    }
    env_.out->flush();
    env_.err->flush();
    return online ? kExitOk : kExitFailed;
}

int TavexCli::logout(const Options& o) {
    QString gateway = o.hasGateway ? o.gateway : readCoded(kUrlKey).value_or(QString());
    int code = -101;
    std::optional<QString> message;
    if (gateway.isEmpty()) {
        message = tr("No login is stored; nothing to log out.");
    } else {
        auto engine = makeEngine(o);
        engine->setGateway(toBytes(gateway));
        int result = engine->logout();
        code = result > 0 ? 0 : result;
        if (code != 0)
            message = errorMessageForCode(code, engine->getMessage(), engine->getBoundIp(),
                                          engine->getBoundMac());
    }
    if (code == 0) settings_->writeParamInSettingFile(kUrlKey, QString());
    if (o.json) {
        *env_.out << QJsonDocument(QJsonObject{{"result", code}}).toJson(QJsonDocument::Compact)
                  << "\n";
    } else if (code == 0) {
        *env_.out << tr("Logged out of %1").arg(gateway) << "\n";
    } else {
        *env_.err << message.value_or(tr("logout error code:%1").arg(code)) << "\n";
    }
    env_.out->flush();
    env_.err->flush();
    return code == 0 ? kExitOk : kExitFailed;
}

int TavexCli::setSwitch(const Options& o) {
    if (o.positional.size() != 2) return usage(tr("'set' wants a switch and on or off"), "set");
    const QString name = o.positional[0];
    const QString value = o.positional[1];
    if (value != "on" && value != "off") return usage(tr("'set' wants on or off"), "set");
    const bool on = value == "on";
    const QString yesNo = on ? "YES" : "NO";
    if (name == "sign-in") {
        // Signing in by itself needs the password: sign-in on turns remember on.
        if (on) settings_->writeParamInSettingFile(kRememberKey, "YES");
        settings_->writeParamInSettingFile(kSignInKey, yesNo);
    } else if (name == "remember") {
        if (!on) settings_->writeParamInSettingFile(kSignInKey, "NO");
        settings_->writeParamInSettingFile(kRememberKey, yesNo);
    } else if (name == "reconnect") {
        settings_->writeParamInSettingFile(kReconnectKey, yesNo);
    } else {
        return usage(tr("unknown switch '%1'").arg(name), "set");
    }
    bool remember = switchOn(kRememberKey), signIn = switchOn(kSignInKey),
         reconnect = switchOn(kReconnectKey);
    if (o.json) {
        QJsonObject r{{"remember", remember}, {"signIn", signIn}, {"reconnect", reconnect}};
        *env_.out << QJsonDocument(r).toJson(QJsonDocument::Compact) << "\n";
    } else {
        auto state = [](bool b) { return b ? tr("on") : tr("off"); };
        *env_.out << L("Remember my password") << ": " << state(remember) << "\n"
                  << L("Sign in Automatically") << ": " << state(signIn) << "\n"
                  << L("Reconnect Automatically") << ": " << state(reconnect) << "\n";
    }
    env_.out->flush();
    return kExitOk;
}

int TavexCli::watch(const Options& o) {
    auto engine = makeEngine(o);
    ReconnectBackoff backoff(o.interval);
    QString gateway = readCoded(kUrlKey).value_or(QString());

    // One login with the stored account; true when it worked.
    auto signIn = [&]() -> bool {
        QString account = readCoded(kUserKey).value_or(QString());
        QString password =
            switchOn(kRememberKey) ? readCoded(kPassKey).value_or(QString()) : QString();
        if (!onLocalNetwork(o)) {
            logLine(L("TvClient_NetworkError"));
            return false;
        }
        if (account.isEmpty() || password.isEmpty()) {
            logLine(
                tr("No stored account and password to sign in with ('tavex login', then "
                   "'tavex set remember on')."));
            return false;
        }
        engine->setSsid(toBytes(currentSsid()));
        int result = engine->login(toBytes(gateway), toBytes(account), toBytes(password));
        if (result < 0) {
            auto message = errorMessageForCode(result, engine->getMessage(), engine->getBoundIp(),
                                               engine->getBoundMac());
            logLine(tr("Login refused: %1").arg(message.value_or(tr("code %1").arg(result))));
            return false;
        }
        gateway = fromBytes(engine->getGateway());
        writeCoded(kUrlKey, gateway);
        writeCoded(kUserKey, account);
        writeCoded(kPassKey, password);
        logLine(tr("Logged in at %1").arg(gateway));
        return true;
    };

    bool online = false;
    if (!gateway.isEmpty()) {
        logLine(tr("Restoring the login at %1").arg(gateway));
        engine->setGateway(toBytes(gateway));
    } else if (switchOn(kSignInKey)) {
        online = signIn();
        if (!online && !switchOn(kReconnectKey)) return kExitFailed;
    } else {
        logLine(tr("Nothing to watch: no stored login, and 'sign-in' is off."));
        return kExitFailed;
    }

    int exitCode = kExitOk;
    int wait = 0;
    while (sleepUnlessStopped(wait)) {
        if (engine->queryStatus() == 1) {
            logLine(tr("Online: %1 %2, %3 %4")
                        .arg(fromBytes(engine->getTimeText()), L("Min"),
                             fromBytes(engine->getFlowText()), L("MByte")));
            backoff.reset();
            wait = o.interval;
            continue;
        }
        logLine(L("TvClient_StatusError"));
        if (!switchOn(kReconnectKey)) {
            logLine(tr("Reconnect is off; the watch ends."));
            exitCode = kExitFailed;
            break;
        }
        if (signIn()) {
            backoff.reset();
            wait = 0;  // show the new login's status at once
        } else {
            wait = backoff.nextDelaySeconds();
            logLine(tr("Trying again in %1 s").arg(wait));
        }
    }
    if (stopRequested()) logLine(tr("Stopped."));
    TavexAuth::waitForUpdateReports(TavexAuth::kReportLimitMs);
    return exitCode;
}

}  // namespace tavex
