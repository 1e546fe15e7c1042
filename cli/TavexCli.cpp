#include "TavexCli.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "CliOutput.h"
#include "ClientSettings.h"
#include "EngineResult.h"
#include "EngineWorker.h"
#include "GatewayCertificates.h"
#include "KeepAlive.h"
#include "Localization.h"
#include "LoginPreflight.h"
#include "NetworkChangeMonitor.h"
#include "PrivateFiles.h"
#include "Reachability.h"
#include "SvUDIDTools.h"
#include "TavexAuth.h"
#include "WiFiChecker.h"

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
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
    "  set       turn a switch on or off: remember, sign-in, reconnect, strict-certificate\n"
    "  show      the switches, the stored account and gateway, and where the files are\n"
    "  watch     keep-alive service: restore or sign in, refresh the status, reconnect\n"
    "  forget-certificate  forget a gateway's remembered certificate\n"
    "\n"
    "Gateways use self-signed certificates, so they are trusted on first use: the first\n"
    "login at a gateway remembers its certificate's SHA-256; a later login that meets\n"
    "another one is refused before the account and password are sent (accept a renewed\n"
    "one with 'forget-certificate'). With 'strict-certificate' off it warns, remembers the\n"
    "new one and goes on.\n";

// Appended to every help text: what each command accepts.
const char* const kCommonHelp =
    "\n"
    "Options for every command:\n"
    "  --json            print exactly one JSON object on standard output (watch: one a line)\n"
    "  -v, --verbose     say why a step failed (the step, the address, the system's words)\n"
    "  -h, --help        show help (tavex COMMAND --help for a command's own)\n"
    "  --version         show the client version\n"
    "A value that starts with '-' is given as --option=VALUE.\n"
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
    "(else ~/.local/share/tavex), shared with the desktop window ('tavex show' tells where).\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 for a usage error,\n"
    "130 when interrupted.\n"
    "Time limits, however slowly a gateway or service answers: 'login' answers within\n"
    "20 s (12 s for the login, 8 s for the status after it; a version check gets what is\n"
    "left), 'status' and 'logout' within 8 s.\n";

const char* const kLoginHelp =
    "Usage: tavex [--json] login [--account NAME] [--password-stdin] [--gateway HOST[:PORT]]\n"
    "\n"
    "Logs in. The account is NAME, else the stored one. The password is the first line of\n"
    "standard input with --password-stdin, else asked for without echo on a terminal, else\n"
    "the stored one when 'remember' is on. The gateway is HOST[:PORT], else the stored one;\n"
    "with none the gateway is found on the network. When the gateway accepts the login, the\n"
    "gateway and the account are stored (the password too, with 'remember' on) and the first\n"
    "status is shown; when the account is already online there, nothing is changed.\n"
    "JSON: {\"result\": int, \"message\": string or null, \"gateway\": string,\n"
    "       \"alreadyOnline\": bool, \"stored\": bool, \"detail\"?: string, \"error\"?: string,\n"
    "       \"time\"?, \"flow\"?: string, \"minutes\"?, \"mib\"?: number,\n"
    "       \"figuresKnown\"?: bool (false: a figure the gateway gave is not a number),\n"
    "       \"certificate_sha256\"?: string, \"certificate_changed\"?: bool,\n"
    "       \"previous_certificate_sha256\"?: string, \"certificate_error\"?: string}\n"
    "When the gateway's certificate is not the one remembered for it, the login is refused\n"
    "(result -131) before anything is sent; with 'strict-certificate' off, a warning goes to\n"
    "standard error, the new one is remembered and the login goes on.\n";

const char* const kStatusHelp =
    "Usage: tavex [--json] status [--gateway HOST[:PORT]]\n"
    "\n"
    "Asks the gateway (HOST[:PORT], else the stored one) once for the used time in minutes\n"
    "and the used traffic in MiB, and tells a login the gateway no longer knows from a\n"
    "gateway that does not answer.\n"
    "JSON: {\"online\": bool, \"state\": \"online\"|\"not-logged-in\"|\"no-answer\"|\"no-login\",\n"
    "       \"gateway\": string, \"time\": string, \"flow\": string, \"minutes\": number or null,\n"
    "       \"mib\": number or null, \"figuresKnown\"?: bool, \"detail\"?: string}\n";

const char* const kLogoutHelp =
    "Usage: tavex [--json] logout [--gateway HOST[:PORT]]\n"
    "\n"
    "Ends the login at the gateway (HOST[:PORT], else the stored one) and forgets the\n"
    "gateway. The account stays stored. A running 'tavex watch' waits for the next login\n"
    "instead of logging in again.\n"
    "JSON: {\"result\": int, \"message\": string or null, \"gateway\": string}\n";

const char* const kSetHelp =
    "Usage: tavex [--json] set [remember|sign-in|reconnect|strict-certificate on|off]\n"
    "\n"
    "  remember   keep the password for later logins; off erases the stored password and\n"
    "             turns sign-in and reconnect off\n"
    "  sign-in    let 'watch' sign in with the stored account (on turns remember on)\n"
    "  reconnect  let 'watch' log in again when the gateway ends the login (on turns\n"
    "             remember on)\n"
    "  strict-certificate  refuse a login at a gateway whose certificate is not the one\n"
    "             remembered for it (on unless turned off; see 'tavex forget-certificate');\n"
    "             off warns, remembers the new one and logs in\n"
    "Without arguments, shows the settings like 'tavex show'.\n"
    "JSON: {\"remember\": bool, \"signIn\": bool, \"reconnect\": bool,\n"
    "       \"strictCertificate\": bool}\n";

const char* const kShowHelp =
    "Usage: tavex [--json] show\n"
    "\n"
    "Shows the switches, the stored account and gateway (never the password) and the paths\n"
    "of the settings file and the device identity store.\n"
    "JSON: {\"remember\", \"signIn\", \"reconnect\", \"strictCertificate\", \"passwordStored\",\n"
    "       \"loggedOut\": bool, \"account\", \"gateway\", \"settingsFile\", \"identityFile\",\n"
    "       \"certificatesFile\": string, \"certificate\": string or null (the stored "
    "gateway's)}\n";

const char* const kForgetCertificateHelp =
    "Usage: tavex [--json] forget-certificate [--gateway HOST[:PORT]]\n"
    "\n"
    "Forgets every certificate remembered for the gateway's host (HOST[:PORT], else the\n"
    "stored gateway), so that the next login there remembers the one it meets. This is how\n"
    "a renewed certificate is accepted while 'strict-certificate' is on.\n"
    "JSON: {\"gateway\": string, \"forgotten\": bool, \"error\"?: string}\n";

const char* const kWatchHelp =
    "Usage: tavex [--json] watch [--interval SECONDS]\n"
    "\n"
    "Keep-alive service. Restores the stored login or, with 'sign-in' on, signs in with the\n"
    "stored account; then asks for the status every SECONDS (default 30, 1 to 3600), and at\n"
    "once when the network changes (a link comes up, an address or the default route\n"
    "changes). When the login is lost and 'reconnect' is on, it logs in again, waiting\n"
    "SECONDS, then twice as long after each failure, up to 10 minutes. After a deliberate\n"
    "'tavex logout' it waits for the next login. Log lines go to standard error (with --json,\n"
    "one JSON object a line on standard output); SIGINT or SIGTERM ends it cleanly.\n";

// A whole number of minutes, or no value for a figure that is not one.
QJsonValue minutesOf(const QString& text) {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    return ok && v >= 0 ? QJsonValue(double(v)) : QJsonValue();
}

QJsonValue mibOf(const QString& text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && v >= 0 ? QJsonValue(v) : QJsonValue();
}

// A figure with its unit; the engine leaves a figure it could not read empty, and that is
// shown as unknown, never as a number.
QString figureText(const QString& text, const QString& unit) {
    return text.isEmpty() ? tr("unknown") : CliOutput::plain(text) + " " + unit;
}

// The certificate a login met, for a login's JSON and the watch's events; nothing when the login
// made no TLS connection.
void insertCertificateFields(const EngineOutcome& o, QJsonObject& json) {
    if (o.certificateSha256.isEmpty()) return;
    json.insert("certificate_sha256", o.certificateSha256);
    json.insert("certificate_changed", o.certificateChanged);
    if (o.certificateChanged)
        json.insert("previous_certificate_sha256", o.previousCertificateSha256);
}

QJsonValue textOrNull(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue();
}

}  // namespace

TavexCli::TavexCli(Environment env) : env_(std::move(env)) {}

TavexCli::~TavexCli() = default;

int TavexCli::usage(const QString& problem) {
    if (options_.json) {
        output_->object({{"error", problem}, {"usage", true}});
    } else {
        output_->message(QStringLiteral("tavex: ") + problem);
        output_->message(tr("Try 'tavex %1--help'.")
                             .arg(options_.command.isEmpty() ? QString() : options_.command + " "));
    }
    return kExitUsage;
}

void TavexCli::printHelp() {
    const QString& c = options_.command;
    const char* text = kMainHelp;
    if (c == "login") text = kLoginHelp;
    if (c == "status") text = kStatusHelp;
    if (c == "logout") text = kLogoutHelp;
    if (c == "set") text = kSetHelp;
    if (c == "show") text = kShowHelp;
    if (c == "watch") text = kWatchHelp;
    if (c == "forget-certificate") text = kForgetCertificateHelp;
    *env_.out << text << kCommonHelp;
    env_.out->flush();
}

int TavexCli::run(const QStringList& arguments) {
    QString problem;
    const bool parsed = options_.parse(arguments, problem);
    output_ = std::make_unique<CliOutput>(*env_.out, *env_.err, options_.json, options_.verbose,
                                          env_.errorIsTerminal);
    if (!parsed) return usage(problem);
    if (options_.help) {
        printHelp();
        return kExitOk;
    }
    if (options_.version) {
        if (options_.json)
            output_->object({{"version", QString::fromLatin1(TavexAuth::kClientVersion)}});
        else
            output_->result(QStringLiteral("tavex ") + TavexAuth::kClientVersion);
        return kExitOk;
    }

    settings_ = std::make_unique<ClientSettings>(env_.dataDir);
    certificates_ = std::make_unique<GatewayCertificates>(*settings_);
    int code = kExitFailed;
    const QString& c = options_.command;
    if (c == "login") code = login();
    if (c == "status") code = status();
    if (c == "logout") code = logout();
    if (c == "set") code = options_.positional.isEmpty() ? show() : setSwitch();
    if (c == "show") code = show();
    if (c == "watch") code = watch();
    if (c == "forget-certificate") code = forgetCertificate();
    printFileNotices();
    return code;
}

void TavexCli::printFileNotices() {
    for (const QString& notice : takeFileNotices()) {
        if (options_.json && options_.command != "watch") continue;  // one object per command
        output_->message(notice);
    }
}

void TavexCli::makeWorker() {
    if (worker_) return;
    ensurePrivateDirectory(env_.dataDir);
    SvUDIDTools identity(env_.dataDir.isEmpty()
                             ? applicationDataFile(QLatin1String(SvUDIDTools::kStoreFileName))
                             : env_.dataDir + "/" + SvUDIDTools::kStoreFileName);
    deviceId_ = identity.UDID();
    worker_ = std::make_unique<EngineWorker>(options_.engine, deviceId_);
    worker_->trustOnFirstUse(certificates_.get());
}

void TavexCli::startVersionCheck() {
    if (options_.pushUrl.isEmpty() || checkRunning_) return;
    makeWorker();
    if (!updates_) {
        UpdateManager::Config config;
        config.request = UpdateManager::requestConfig(options_.pushUrl, deviceId_);
        if (!env_.dataDir.isEmpty()) config.documentsDir = env_.dataDir + "/Documents";
        updates_ = std::make_unique<UpdateManager>(config);
        updateDelegate_.hasNewVersion = [this](const std::optional<QString>& version,
                                               const std::optional<QString>& url,
                                               const std::optional<QString>& verdesc, bool force) {
            // An offer without a version or an address says nothing a user can act on.
            if (!version || version->isEmpty() || !url || url->isEmpty()) return;
            offer_ = UpdateOffer{*version, *url, verdesc.value_or(QString()), force};
            if (onOffer_) onOffer_(*offer_);
        };
        updateDelegate_.checkEnded = [this] {
            checkRunning_ = false;
            if (checkWait_) checkWait_->quit();
        };
        updates_->setDelegate(&updateDelegate_);
    }
    offer_.reset();
    checkRunning_ = true;
    checkDeadline_ = QDeadlineTimer(kVersionCheckWaitMs);
    updates_->startRequest();
}

void TavexCli::waitForVersionCheck() {
    if (!checkRunning_ || stopRequested()) return;
    const qint64 left = checkDeadline_.remainingTime();
    if (left > 0) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(static_cast<int>(std::min<qint64>(left, kVersionCheckWaitMs)));
        auto stopWatch = quitOnStop(loop);
        checkWait_ = &loop;
        if (checkRunning_) loop.exec();
        checkWait_ = nullptr;
    }
    // What has not come by now is not waited for: the process may end with it.
    if (checkRunning_) {
        updates_->cancel();
        checkRunning_ = false;
    }
}

QString TavexCli::offerLine(const UpdateOffer& offer) const {
    return tr("tavex %1 is available: %2")
        .arg(CliOutput::plain(offer.version), CliOutput::plain(offer.url));
}

QJsonObject TavexCli::offerJson(const UpdateOffer& offer) {
    return {{"version", offer.version},
            {"url", offer.url},
            {"description", offer.description},
            {"compulsory", offer.compulsory}};
}

bool TavexCli::onLocalNetwork() const {
    if (options_.skipNetworkCheck) return true;
    const Reachability& r =
        env_.reachability ? *env_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).isWiFiEnable();
}

QString TavexCli::currentSsid() const {
    const Reachability& r =
        env_.reachability ? *env_.reachability : Reachability::sharedReachability();
    return WiFiChecker(r).currentSSID().value_or(QString());
}

bool TavexCli::stopRequested() const {
    return env_.stopRequested && env_.stopRequested->load();
}

std::unique_ptr<QObject> TavexCli::quitOnStop(QEventLoop& loop) const {
    // The signal handler's pipe wakes the loop only when a stop comes; without one (tests) the
    // flag is looked at a few times a second.
    if (env_.stopFd >= 0) {
        auto notifier = std::make_unique<QSocketNotifier>(env_.stopFd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        return notifier;
    }
    if (!env_.stopRequested) return nullptr;
    auto poll = std::make_unique<QTimer>();
    QObject::connect(poll.get(), &QTimer::timeout, &loop, [this, &loop] {
        if (stopRequested()) loop.quit();
    });
    poll->start(50);
    return poll;
}

std::optional<EngineOutcome> TavexCli::await(
    const std::function<void(SessionEngine&, SessionEngine::Done)>& start) {
    makeWorker();
    std::optional<EngineOutcome> result;
    QEventLoop loop;
    start(*worker_, [&](const EngineOutcome& o) {
        result = o;
        loop.quit();
    });
    // A stop request ends the wait at once; the operation is left behind with the process.
    auto stopWatch = quitOnStop(loop);
    if (!result && !stopRequested()) loop.exec();
    if (!result) {
        worker_->abandon();
        return std::nullopt;
    }
    return result;
}

QString TavexCli::reportFailure(const EngineOutcome& o, const QString& fallback) {
    const QString text = CliOutput::plain(o.message.value_or(fallback));
    if (!options_.json) {
        output_->message(text);
        output_->detail(o.detail);
    }
    return text;
}

void TavexCli::printFigures(const EngineOutcome& s, QJsonObject* json) {
    if (json) {
        json->insert("time", s.timeText);
        json->insert("flow", s.flowText);
        json->insert("minutes", minutesOf(s.timeText));
        json->insert("mib", mibOf(s.flowText));
        json->insert("figuresKnown", s.ok && s.figuresKnown);
        return;
    }
    output_->result(L("Used time:") + " " + figureText(s.timeText, L("Min")));
    output_->result(L("Used flux:") + " " + figureText(s.flowText, L("MByte")));
}

static_assert(EngineConfig::kLoginLimitMs + EngineConfig::kStatusLimitMs <=
              TavexCli::kLoginCommandLimitMs);

int TavexCli::login() {
    const QDeadlineTimer commandEnd(kLoginCommandLimitMs);
    const StoredLogin stored = settings_->storedLogin();
    const QString account = options_.account.value_or(stored.account);
    QString password;
    if (options_.passwordStdin) {
        password = env_.in ? env_.in->readLine() : QString();
    } else if (env_.inputIsTerminal && env_.readSecret) {
        password = env_.readSecret(L("Password:") + " ");
        if (stopRequested()) return kExitInterrupted;
    } else if (stored.password) {
        password = *stored.password;
    }
    const QString gateway = options_.gateway.value_or(stored.gateway);

    auto fail = [&](int code, const std::optional<QString>& message, const QString& detail,
                    const EngineOutcome* outcome = nullptr) {
        if (options_.json) {
            QJsonObject r{{"result", code}, {"message", textOrNull(message)}, {"gateway", gateway}};
            if (!detail.isEmpty()) r.insert("detail", detail);
            if (outcome) noteCertificate(*outcome, &r);
            output_->object(r);
        } else {
            // A changed certificate is told whatever became of the login.
            if (outcome) noteCertificate(*outcome, nullptr);
            output_->message(
                CliOutput::plain(message.value_or(tr("login error code:%1").arg(code))));
            output_->detail(detail);
        }
        return kExitFailed;
    };

    makeWorker();
    const bool onNetwork = onLocalNetwork();
    LoginRequest request{gateway, account, password, onNetwork ? currentSsid() : QString()};
    LoginPreflight::Input checks{onNetwork, account, password, worker_->deviceIds(), request.ssid};
    if (auto problem = LoginPreflight::firstProblem(checks))
        return fail(engine_result::kNetworkError, problem, QString());

    output_->progress(gateway.isEmpty() ? tr("Finding the gateway and logging in…")
                                        : tr("Logging in at %1…").arg(CliOutput::plain(gateway)));
    auto outcome =
        await([&](SessionEngine& e, SessionEngine::Done done) { e.login(request, done); });
    if (!outcome) return kExitInterrupted;
    if (!outcome->ok) return fail(outcome->code, outcome->message, outcome->detail, &*outcome);
    // Said before anything else, so that it is not lost among the figures.
    if (!options_.json) noteCertificate(*outcome, nullptr);

    // Asked while the status is read; its answer is waited for after the login is shown, but
    // not past the command's own limit.
    startVersionCheck();
    if (commandEnd < checkDeadline_) checkDeadline_ = commandEnd;
    const QString at = outcome->gateway;
    // Only what the gateway accepted is stored; an account found online was not asked about.
    bool stored_ok = true;
    if (!outcome->alreadyOnline) stored_ok = settings_->storeLogin(at, account, password);

    auto status =
        await([&](SessionEngine& e, SessionEngine::Done done) { e.queryStatus(at, done); });
    if (!status) return kExitInterrupted;

    if (options_.json) {
        QJsonObject r{{"result", 0},
                      {"message", QJsonValue()},
                      {"gateway", at},
                      {"alreadyOnline", outcome->alreadyOnline},
                      {"stored", !outcome->alreadyOnline && stored_ok}};
        if (!stored_ok) r.insert("error", settings_->lastError());
        if (status->ok) printFigures(*status, &r);
        noteCertificate(*outcome, &r);
        waitForVersionCheck();
        if (offer_) r.insert("update", offerJson(*offer_));
        output_->object(r);
    } else {
        output_->result(
            outcome->alreadyOnline
                ? tr("Already online at %1; nothing was changed.").arg(CliOutput::plain(at))
                : tr("Logged in at %1").arg(CliOutput::plain(at)));
        if (status->ok) printFigures(*status, nullptr);
        if (!stored_ok) {
            output_->message(tr("The login could not be stored: %1").arg(settings_->lastError()));
            output_->message(tr("The gateway %1 keeps the login; end it with 'tavex logout "
                                "--gateway %1'.")
                                 .arg(CliOutput::plain(at)));
        }
        env_.out->flush();
        waitForVersionCheck();
        // Reported only: a compulsory upgrade is the user's to make.
        if (offer_) output_->result(offerLine(*offer_));
    }
    return stored_ok && outcome->certificateNotSaved.isEmpty() ? kExitOk : kExitFailed;
}

void TavexCli::noteCertificate(const EngineOutcome& o, QJsonObject* json) {
    // The warning goes to standard error in both forms: it must not pass unseen when the JSON is
    // read by a script. A strict refusal says it in its message instead.
    if (o.certificateChanged && o.code != engine_result::kCertificateRefused)
        output_->message(
            GatewayCertificates::changedWarning(CliOutput::plain(o.certificateEndpoint),
                                                o.previousCertificateSha256, o.certificateSha256));
    if (!json) {
        if (!o.certificateNotSaved.isEmpty())
            output_->message(tr("The gateway's certificate could not be remembered: %1")
                                 .arg(o.certificateNotSaved));
        return;
    }
    insertCertificateFields(o, *json);
    if (!o.certificateNotSaved.isEmpty()) json->insert("certificate_error", o.certificateNotSaved);
}

int TavexCli::forgetCertificate() {
    const QString gateway =
        options_.gateway.value_or(settings_->storedGateway().value_or(QString()));
    if (gateway.isEmpty()) return usage(tr("no gateway is stored; give one with --gateway"));
    bool found = false;
    const bool ok = certificates_->forget(gateway, &found);
    if (options_.json) {
        QJsonObject r{{"gateway", gateway}, {"forgotten", ok && found}};
        if (!ok) r.insert("error", certificates_->lastError());
        output_->object(r);
    } else if (!ok) {
        output_->message(
            tr("The certificates file could not be written: %1").arg(certificates_->lastError()));
    } else if (found) {
        output_->result(tr("The certificate of %1 is forgotten; the next login there remembers "
                           "the one it meets.")
                            .arg(CliOutput::plain(gateway)));
    } else {
        output_->result(tr("No certificate was remembered for %1.").arg(CliOutput::plain(gateway)));
    }
    return ok ? kExitOk : kExitFailed;
}

int TavexCli::status() {
    const QString gateway =
        options_.gateway.value_or(settings_->storedGateway().value_or(QString()));
    if (gateway.isEmpty()) {
        if (options_.json) {
            output_->object({{"online", false},
                             {"state", "no-login"},
                             {"gateway", ""},
                             {"time", ""},
                             {"flow", ""},
                             {"minutes", QJsonValue()},
                             {"mib", QJsonValue()}});
        } else {
            output_->message(tr("No login is stored; log in first."));
        }
        return kExitFailed;
    }
    auto s =
        await([&](SessionEngine& e, SessionEngine::Done done) { e.queryStatus(gateway, done); });
    if (!s) return kExitInterrupted;
    using Outcome = IEngineDiagnostics::StatusOutcome;
    const QString state = s->ok                               ? QStringLiteral("online")
                          : s->status == Outcome::NotLoggedIn ? QStringLiteral("not-logged-in")
                                                              : QStringLiteral("no-answer");
    if (options_.json) {
        QJsonObject r{{"online", s->ok}, {"state", state}, {"gateway", gateway}};
        printFigures(*s, &r);
        if (!s->ok) {
            r.insert("minutes", QJsonValue());
            r.insert("mib", QJsonValue());
            if (!s->detail.isEmpty()) r.insert("detail", s->detail);
        }
        output_->object(r);
    } else if (s->ok) {
        output_->result(tr("Online at %1").arg(CliOutput::plain(gateway)));
        printFigures(*s, nullptr);
    } else {
        output_->message(s->status == Outcome::NotLoggedIn
                             ? tr("Not logged in at the gateway %1.").arg(CliOutput::plain(gateway))
                             : tr("The gateway %1 did not answer.").arg(CliOutput::plain(gateway)));
        output_->detail(s->detail);
    }
    return s->ok ? kExitOk : kExitFailed;
}

int TavexCli::logout() {
    const auto storedGateway = settings_->storedGateway();
    const QString gateway = options_.gateway.value_or(storedGateway.value_or(QString()));
    if (gateway.isEmpty()) {
        const QString text = tr("No login is stored; nothing to log out.");
        if (options_.json)
            output_->object(
                {{"result", engine_result::kNetworkError}, {"message", text}, {"gateway", ""}});
        else
            output_->message(text);
        return kExitFailed;
    }
    // The stored login is the one a running watch keeps alive: tell it first that this logout
    // is meant, so that it does not log in again when it sees the login end.
    const bool ofStored = storedGateway && *storedGateway == gateway;
    if (ofStored && !settings_->setLoggedOutOnPurpose(true)) {
        const QString text =
            tr("The settings could not be written: %1").arg(settings_->lastError());
        if (options_.json)
            output_->object({{"result", engine_result::kNetworkError},
                             {"message", text},
                             {"gateway", gateway}});
        else
            output_->message(text);
        return kExitFailed;
    }
    auto o = await([&](SessionEngine& e, SessionEngine::Done done) { e.logout(gateway, done); });
    if (!o) return kExitInterrupted;
    bool forgotten = true;
    if (ofStored)
        forgotten =
            o->ok ? settings_->forgetGateway(true) : settings_->setLoggedOutOnPurpose(false);
    if (options_.json) {
        QJsonObject r{{"result", o->code},
                      {"message", o->ok ? QJsonValue(tr("Logged out of %1").arg(gateway))
                                        : textOrNull(o->message)},
                      {"gateway", gateway}};
        if (!o->ok && !o->detail.isEmpty()) r.insert("detail", o->detail);
        if (!forgotten) r.insert("error", settings_->lastError());
        output_->object(r);
    } else {
        if (o->ok)
            output_->result(tr("Logged out of %1").arg(CliOutput::plain(gateway)));
        else
            reportFailure(*o, tr("logout error code:%1").arg(o->code));
        if (!forgotten)
            output_->message(
                tr("The settings could not be written: %1").arg(settings_->lastError()));
    }
    return o->ok && forgotten ? kExitOk : kExitFailed;
}

int TavexCli::setSwitch() {
    const auto which = ClientSettings::switchNamed(options_.positional[0]);
    if (!which) return usage(tr("unknown switch '%1'").arg(options_.positional[0]));
    const QString value = options_.positional[1];
    if (value != "on" && value != "off") return usage(tr("'set' wants on or off"));
    if (!settings_->setSwitch(*which, value == "on")) {
        const QString text = tr("The setting could not be saved: %1").arg(settings_->lastError());
        if (options_.json)
            output_->object({{"error", text}});
        else
            output_->message(text);
        return kExitFailed;
    }
    const auto s = settings_->switches();
    if (options_.json) {
        output_->object({{"remember", s.remember},
                         {"signIn", s.signIn},
                         {"reconnect", s.reconnect},
                         {"strictCertificate", s.strictCertificate}});
    } else {
        auto state = [](bool b) { return b ? tr("on") : tr("off"); };
        output_->result(L("Remember my password") + ": " + state(s.remember));
        output_->result(L("Sign in Automatically") + ": " + state(s.signIn));
        output_->result(L("Reconnect Automatically") + ": " + state(s.reconnect));
        output_->result(tr("Strict certificate check: %1").arg(state(s.strictCertificate)));
    }
    return kExitOk;
}

int TavexCli::show() {
    const auto s = settings_->switches();
    const StoredLogin stored = settings_->storedLogin();
    const QString identity = env_.dataDir.isEmpty()
                                 ? applicationDataFile(QLatin1String(SvUDIDTools::kStoreFileName))
                                 : env_.dataDir + "/" + SvUDIDTools::kStoreFileName;
    const std::optional<QString> certificate =
        stored.gateway.isEmpty()
            ? std::nullopt
            : certificates_->fingerprint(GatewayCertificates::endpoint(
                  GatewayCertificates::hostOf(stored.gateway), options_.engine.tlsPort));
    if (options_.json) {
        output_->object({{"remember", s.remember},
                         {"signIn", s.signIn},
                         {"reconnect", s.reconnect},
                         {"strictCertificate", s.strictCertificate},
                         {"passwordStored", stored.password.has_value()},
                         {"loggedOut", settings_->loggedOutOnPurpose()},
                         {"account", stored.account},
                         {"gateway", stored.gateway},
                         {"certificate", textOrNull(certificate)},
                         {"settingsFile", settings_->filePath()},
                         {"identityFile", identity},
                         {"certificatesFile", certificates_->filePath()}});
        return kExitOk;
    }
    auto state = [](bool b) { return b ? tr("on") : tr("off"); };
    auto orNone = [](const QString& t) { return t.isEmpty() ? tr("(none)") : CliOutput::plain(t); };
    output_->result(L("Remember my password") + ": " + state(s.remember));
    output_->result(L("Sign in Automatically") + ": " + state(s.signIn));
    output_->result(L("Reconnect Automatically") + ": " + state(s.reconnect));
    output_->result(tr("Strict certificate check: %1").arg(state(s.strictCertificate)));
    output_->result(tr("Account: %1").arg(orNone(stored.account)));
    output_->result(tr("Password stored: %1").arg(stored.password ? tr("yes") : tr("no")));
    output_->result(tr("Gateway: %1").arg(orNone(stored.gateway)));
    if (certificate)
        output_->result(tr("Gateway certificate (SHA-256): %1")
                            .arg(GatewayCertificates::display(*certificate)));
    if (settings_->loggedOutOnPurpose())
        output_->result(tr("Logged out on purpose: 'tavex watch' waits for the next login."));
    output_->result(tr("Settings file: %1").arg(settings_->filePath()));
    output_->result(tr("Device identity: %1").arg(identity));
    output_->result(tr("Gateway certificates: %1").arg(certificates_->filePath()));
    return kExitOk;
}

int TavexCli::watch() {
    makeWorker();
    std::unique_ptr<KeepAlive::Timer> timer =
        env_.makeTimer ? env_.makeTimer() : std::make_unique<KeepAlive::QtTimer>();
    KeepAlive::Config config;
    config.intervalSeconds = options_.interval;
    config.onLocalNetwork = [this] { return onLocalNetwork(); };
    config.ssid = [this] { return currentSsid(); };
    QEventLoop loop;
    int exitCode = kExitOk;
    using Kind = KeepAlive::Event::Kind;

    // At most one version check a day, kept in memory: a watch that runs for days asks again.
    QDate lastCheck;
    onOffer_ = [this](const UpdateOffer& offer) {
        QJsonObject f = offerJson(offer);
        output_->event("update-available", offerLine(offer), f);
    };
    auto checkVersionDaily = [&] {
        const QDate today = QDate::currentDate();
        if (lastCheck == today) return;
        lastCheck = today;
        startVersionCheck();
    };

    // A certificate that changed and was let through (strict-certificate off) is told whatever
    // became of the login; a strict refusal says it in its own message.
    auto certificateChangedEvent = [&](const EngineOutcome& o, const QJsonObject& f) {
        if (!o.certificateChanged || o.code == engine_result::kCertificateRefused) return;
        output_->event(
            "certificate-changed",
            GatewayCertificates::changedWarning(CliOutput::plain(o.certificateEndpoint),
                                                o.previousCertificateSha256, o.certificateSha256),
            f);
    };
    auto listener = [&](const KeepAlive::Event& e) {
        const QString gw = CliOutput::plain(e.gateway);
        QJsonObject f;
        if (!e.gateway.isEmpty()) f.insert("gateway", e.gateway);
        if (!e.outcome.detail.isEmpty()) f.insert("detail", e.outcome.detail);
        switch (e.kind) {
            case Kind::Restoring:
                output_->event("restoring", tr("Restoring the login at %1").arg(gw), f);
                break;
            case Kind::Online:
                f.insert("minutes", minutesOf(e.outcome.timeText));
                f.insert("mib", mibOf(e.outcome.flowText));
                f.insert("time", e.outcome.timeText);
                f.insert("flow", e.outcome.flowText);
                f.insert("figuresKnown", e.outcome.figuresKnown);
                output_->event("online",
                               tr("Online: %1, %2")
                                   .arg(figureText(e.outcome.timeText, L("Min")),
                                        figureText(e.outcome.flowText, L("MByte"))),
                               f);
                checkVersionDaily();
                break;
            case Kind::StatusLost:
                output_->event("status-lost",
                               e.outcome.status == IEngineDiagnostics::StatusOutcome::NotLoggedIn
                                   ? tr("The gateway %1 no longer has this login.").arg(gw)
                                   : tr("The gateway %1 did not answer.").arg(gw),
                               f);
                break;
            case Kind::LoggingIn:
                output_->event("logging-in",
                               e.gateway.isEmpty() ? tr("Finding the gateway and logging in")
                                                   : tr("Logging in at %1").arg(gw),
                               f);
                break;
            case Kind::LoggedIn:
                insertCertificateFields(e.outcome, f);
                output_->event("logged-in", tr("Logged in at %1").arg(gw), f);
                certificateChangedEvent(e.outcome, f);
                break;
            case Kind::AlreadyOnline:
                output_->event("already-online", tr("Already online at %1").arg(gw), f);
                break;
            case Kind::LoginFailed:
                f.insert("result", e.outcome.code);
                insertCertificateFields(e.outcome, f);
                certificateChangedEvent(e.outcome, f);
                output_->event("login-failed",
                               tr("Login refused: %1")
                                   .arg(CliOutput::plain(e.outcome.message.value_or(
                                       tr("code %1").arg(e.outcome.code)))),
                               f);
                break;
            case Kind::LoginNotPossible:
                output_->event("login-not-possible",
                               CliOutput::plain(e.text) + " " +
                                   tr("(the stored account and password are used: 'tavex login', "
                                      "then 'tavex set remember on')"),
                               f);
                break;
            case Kind::SettingsNotSaved:
                f.insert("error", e.text);
                output_->event("settings-not-saved",
                               tr("The login could not be stored: %1").arg(e.text), f);
                break;
            case Kind::RetryIn:
                f.insert("seconds", e.seconds);
                output_->event("retry", tr("Trying again in %1 s").arg(e.seconds), f);
                break;
            case Kind::Paused:
                output_->event("paused",
                               tr("Logged out on purpose; waiting for the next login before "
                                  "keeping it alive."),
                               f);
                break;
            case Kind::Resumed:
                output_->event("resumed", tr("A new login at %1; keeping it alive.").arg(gw), f);
                break;
            case Kind::NetworkChanged:
                output_->event("network-changed", tr("The network changed; checking soon."), f);
                break;
            case Kind::NothingToWatch:
                output_->event("nothing-to-watch",
                               tr("Nothing to watch: no stored login, and 'sign-in' is off."), f);
                exitCode = kExitFailed;
                break;
            case Kind::Ended:
                if (!e.ok) {
                    output_->event("ended", tr("Reconnect is off; the watch ends."), f);
                    exitCode = kExitFailed;
                }
                loop.quit();
                break;
        }
        // Files set aside while working are told at once, not only at the end.
        for (const QString& notice : takeFileNotices()) output_->event("notice", notice);
    };

    KeepAlive keepAlive(*settings_, *worker_, *timer, config, listener);
    NetworkChangeMonitor monitor;
    if (env_.watchNetworkChanges) {
        QString why;
        if (monitor.start(&why)) {
            QObject::connect(&monitor, &NetworkChangeMonitor::changed, &loop,
                             [&](NetworkChangeMonitor::Change) { keepAlive.networkChanged(); });
        } else if (options_.verbose) {
            output_->event("notice", tr("Network changes are not watched: %1").arg(why));
        }
    }

    auto stopWatch = quitOnStop(loop);

    if (!keepAlive.start()) return kExitFailed;
    if (keepAlive.state() != KeepAlive::State::Ended && !stopRequested()) loop.exec();
    keepAlive.stop();
    onOffer_ = nullptr;
    if (updates_) updates_->cancel();
    if (stopRequested()) output_->event("stopped", tr("Stopped."));
    return exitCode;
}

}  // namespace tavex
