/*
 * Runs the tavex commands. run parses the options, builds the CliOutput and handles help, version
 * and the data folder check. It then builds a Session from the options and the environment and
 * dispatches through the command table's member pointer. Each command starts an asynchronous
 * Session operation and blocks in await, which turns the event loop until the callback fills the
 * result or a stop comes; a stop becomes interrupted(). The constructor makes its loop the
 * thread's current one, and the destructor drops the session and restores the previous loop.
 * Results print as text or one JSON object; watch streams events instead.
 */
#include "TavexCli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "CliOutput.h"
#include "ClientSettings.h"
#include "DataFolder.h"
#include "GatewayCertificates.h"
#include "Localization.h"
#include "PasswordKeyring.h"
#include "PollLoop.h"
#include "PrivateFiles.h"
#include "UsageMeter.h"
#include "UsageReadings.h"

namespace tavex {

namespace {

// Translations for this file are looked up under the "TavexCli" context.
std::string tr(const char* text) {
    return translate("TavexCli", text);
}

// printHelp prints this head, then one line per command from the table, then kMainTail and
// kCommonHelp.
const char* const kMainHead =
    "Usage: tavex [--json] COMMAND [OPTIONS]\n"
    "\n"
    "Logs this machine into a network whose gateway admits a device only after its user\n"
    "has logged in, and keeps it logged in.\n"
    "\n"
    "Commands:\n";

const char* const kMainTail =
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
    "Settings and the device identity are kept under $XDG_DATA_HOME/tavex (an absolute\n"
    "path; else ~/.local/share/tavex), shared with the desktop window ('tavex show' tells\n"
    "where). Without a home folder tavex refuses to run.\n"
    "Exit status: 0 on success, 1 when the operation failed, 2 for a usage error,\n"
    "130 when interrupted (with --json: {\"error\": ..., \"interrupted\": true}).\n"
    "Time limits, however slowly a gateway or service answers: 'login' answers within\n"
    "20 s (12 s for the login, 8 s for the status after it; a version check gets what is\n"
    "left), 'status' and 'logout' within 8 s.\n";

// Each command's help text is its table entry's `help` and is printed with kCommonHelp after it.
const char* const kLoginHelp =
    "Usage: tavex [--json] login [--account NAME] [--password-stdin] [--gateway HOST[:PORT]]\n"
    "\n"
    "Logs in. The account is NAME, else the stored one. The password is the first line of\n"
    "standard input with --password-stdin, else asked for without echo on a terminal, else\n"
    "the stored one when 'remember' is on. The gateway is HOST[:PORT] (and no other), else\n"
    "the stored one; with none the gateway is found on the network. When the gateway accepts\n"
    "the login, the gateway and the account are stored (the password too, with 'remember'\n"
    "on) and the first status is shown. When the account is already online there, the\n"
    "gateway checks nothing: no stored value is replaced, only what is missing is filled in\n"
    "(the password, with 'remember' on, is then said to be unchecked).\n"
    "JSON: {\"result\": int, \"message\": string or null, \"gateway\": string,\n"
    "       \"alreadyOnline\": bool, \"stored\": bool, \"passwordUnchecked\": bool,\n"
    "       \"passwordNote\"?: string (the keyring did not take the password),\n"
    "       \"detail\"?: string, \"error\"?: string,\n"
    "       \"time\"?, \"flow\"?: string, \"minutes\"?, \"mib\"?: number,\n"
    "       \"figuresKnown\"?: bool (false: a figure the gateway gave is not a count),\n"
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
    "gateway that does not answer. The figures are shown as the gateway gives them;\n"
    "\"minutes\" and \"mib\" are null when a figure is not a plain count.\n"
    "JSON: {\"online\": bool, \"state\": \"online\"|\"not-logged-in\"|\"no-answer\"|\"no-login\",\n"
    "       \"gateway\": string, \"time\": string, \"flow\": string, \"minutes\": number or null,\n"
    "       \"mib\": number or null, \"figuresKnown\"?: bool, \"detail\"?: string}\n";

const char* const kLogoutHelp =
    "Usage: tavex [--json] logout [--gateway HOST[:PORT]]\n"
    "\n"
    "Ends the login at the gateway (HOST[:PORT], else the stored one) and forgets the\n"
    "gateway. The account stays stored. A running 'tavex watch' (or the window) waits for\n"
    "the next login instead of logging in again. The gateway is asked even when the\n"
    "settings cannot be written; that failure is then reported (exit status 1).\n"
    "JSON: {\"result\": int, \"message\": string or null, \"gateway\": string,\n"
    "       \"error\"?: string}\n";

const char* const kSetHelp =
    "Usage: tavex [--json] set [SWITCH on|off] [--password-stdin]\n"
    "\n"
    "  remember   keep the password for later logins; off erases the stored password and\n"
    "             turns sign-in and reconnect off\n"
    "  sign-in    let 'watch' sign in with the stored account (on turns remember on)\n"
    "  reconnect  let 'watch' log in again when the gateway ends the login (on turns\n"
    "             remember on)\n"
    "  strict-certificate  refuse a login at a gateway whose certificate is not the one\n"
    "             remembered for it (on unless turned off; see 'tavex forget-certificate');\n"
    "             off warns, remembers the new one and logs in\n"
    "  report     after each login, tell the update host which client version logged in\n"
    "             (on by default; off: no connection to it at all)\n"
    "  version-check  register with the push service to hear of a newer version (on by\n"
    "             default; off: no connection to it at all)\n"
    "Sign-in and reconnect need the password: when none is stored, turning either on asks\n"
    "for it without echo on a terminal, or reads the first line of standard input with\n"
    "--password-stdin, and stores it (the gateway checks it at the next login). Without\n"
    "either, nothing is changed. --password-stdin stores the given password with any of\n"
    "the three turned on.\n"
    "Without arguments, shows the settings like 'tavex show'.\n"
    "JSON: {\"remember\": bool, \"signIn\": bool, \"reconnect\": bool,\n"
    "       \"strictCertificate\": bool, \"report\": bool, \"versionCheck\": bool,\n"
    "       \"passwordStored\": bool, \"passwordStore\": \"keyring\"|\"file\"|null,\n"
    "       \"keyringProblem\": string or null, \"passwordNote\"?: string, \"error\"?: string}\n";

const char* const kShowHelp =
    "Usage: tavex [--json] show\n"
    "\n"
    "Shows the switches, the stored account and gateway (never the password), who keeps\n"
    "the login alive, and the paths of the settings file and the device identity store.\n"
    "The password is kept in the desktop's keyring where one answers, else in the settings\n"
    "file (TAVEX_KEYRING=off: always there); 'Password stored' says which.\n"
    "JSON: {\"remember\", \"signIn\", \"reconnect\", \"strictCertificate\", \"report\",\n"
    "       \"versionCheck\", \"passwordStored\" (it can be read here), \"loggedOut\": bool,\n"
    "       \"passwordStore\": \"keyring\"|\"file\"|null, \"keyringProblem\": string or null,\n"
    "       \"account\", \"gateway\", \"settingsFile\", \"identityFile\",\n"
    "       \"certificatesFile\": string, \"certificate\": string or null (the stored "
    "gateway's),\n"
    "       \"keptAliveBy\": string or null}\n";

const char* const kForgetCertificateHelp =
    "Usage: tavex [--json] forget-certificate [--gateway HOST[:PORT]]\n"
    "\n"
    "Forgets every certificate remembered for the gateway's host (HOST[:PORT], else the\n"
    "stored gateway), so that the next login there remembers the one it meets. This is how\n"
    "a renewed certificate is accepted while 'strict-certificate' is on.\n"
    "JSON: {\"gateway\": string, \"forgotten\": bool, \"error\"?: string}\n";

const char* const kUsageHelp =
    "Usage: tavex [--json] usage [--days N]\n"
    "\n"
    "The used time and traffic of each of the last N days (default 30, 1 to 400), today\n"
    "last, as the window's chart shows them. They are kept on this machine only, in\n"
    "TavexUsage.db in the data folder, by the process that keeps the login alive (the\n"
    "window or 'tavex watch'), from the growth of the gateway's figures between two status\n"
    "answers; days older than 400 are dropped. A day without readings shows zeros.\n"
    "JSON: {\"file\": string, \"days\": [{\"date\": \"YYYY-MM-DD\", \"minutes\": number,\n"
    "       \"mib\": number}], \"totalMinutes\": number, \"totalMib\": number}\n";

const char* const kWatchHelp =
    "Usage: tavex [--json] watch [--interval SECONDS]\n"
    "\n"
    "Keep-alive service. Restores the stored login or, with 'sign-in' on, signs in with the\n"
    "stored account; then asks for the status every SECONDS (default 30, 1 to 3600), and at\n"
    "once when the network changes (a link comes up, an address or the default route\n"
    "changes) or NetworkManager, where it runs, finds that the network asks for a login;\n"
    "its full connectivity after a login is logged as the login's confirmation. When the\n"
    "login is lost and 'reconnect' is on, it logs in again, never more often than once\n"
    "every SECONDS, waiting SECONDS, then twice as long after each failure (or a login the\n"
    "gateway forgets at once), up to 10 minutes. After a deliberate\n"
    "'tavex logout' it waits for the next login; with nothing to keep alive it waits for a\n"
    "login too. One process keeps the login of a data folder alive: a second watch (or the\n"
    "window, when it came first) only follows the status until the first one ends.\n"
    "Log lines go to standard error, one for each change of state (-v: every check too);\n"
    "with --json, one JSON object a line on standard output. It ends only on SIGINT or\n"
    "SIGTERM, cleanly and with exit status 0.\n";

// A figure as a JSON number only when the engine read it as a plain count; null otherwise.
// Beside it the JSON carries the text as the gateway gave it.
Json::Value minutesOf(const std::string& text, bool isCount) {
    // "125" counted gives 125 (held as a double). "-3", "1:05" or a text the engine did not read
    // as a count give null.
    const std::optional<long long> v = wholeNumber(text);
    return isCount && v && *v >= 0 ? Json::Value(double(*v)) : Json::Value();
}

// A decimal number (blanks around it and a sign allowed); no value for anything else.
std::optional<double> decimalNumber(const std::string& text) {
    // Blanks are trimmed first; an all-blank text has no value. Because the text is not empty
    // after trimming, t[0] below is always in range.
    const size_t begin = text.find_first_not_of(" \t\n\r\v\f");
    if (begin == std::string::npos) return std::nullopt;
    const size_t end = text.find_last_not_of(" \t\n\r\v\f") + 1;
    std::string t = text.substr(begin, end - begin);
    // This filter turns away "inf", "nan", commas and any other letters before from_chars sees
    // them.
    if (t.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
    // The leading '+' is dropped because std::from_chars does not accept one.
    if (t[0] == '+') t.erase(0, 1);
    double v = 0;
    const auto parsed = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed: "12.5" gives 12.5 and "1e3" gives 1000, but "1.2.3" passes
    // the filter and stops at the second '.', so it has no value.
    if (parsed.ec != std::errc() || parsed.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Like minutesOf but allows a fraction: "0.75" counted gives 0.75, while a negative value gives
// null.
Json::Value mibOf(const std::string& text, bool isCount) {
    const std::optional<double> v = decimalNumber(text);
    return isCount && v && *v >= 0 ? Json::Value(*v) : Json::Value();
}

// A figure with its unit, as the gateway gave it (made plain for the terminal); a blank one
// is said to be unknown rather than left as a gap before the unit.
std::string figureText(const std::string& text, const std::string& unit) {
    return text.empty() ? tr("unknown") : CliOutput::plain(text) + " " + unit;
}

// The certificate a login met, for a login's JSON and the watch's events; nothing when the login
// made no TLS connection.
void insertCertificateFields(const EngineOutcome& o, Json::Value& json) {
    if (o.certificateSha256.empty()) return;
    json["certificate_sha256"] = o.certificateSha256;
    json["certificate_changed"] = o.certificateChanged;
    // The previous fingerprint is added only when the certificate changed, so scripts see it only
    // with certificate_changed true.
    if (o.certificateChanged)
        json["previous_certificate_sha256"] = o.previousCertificateSha256;
}

Json::Value textOrNull(const std::optional<std::string>& text) {
    return text ? Json::Value(*text) : Json::Value();
}

// An object of the given members, in the one place their order does not matter (keys sort).
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    // If a key is given twice, the later value wins.
    Json::Value o(Json::objectValue);
    for (const auto& [key, value] : members) o[key] = value;
    return o;
}

// `text` padded with blanks to `width` characters (not bytes: a translation may be Chinese).
std::string padded(const std::string& text, size_t width) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted. "总计" is 6
    // bytes but 2 characters, and padded(…, 10) adds 8 blanks.
    size_t characters = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters;
    return characters >= width ? text : text + std::string(width - characters, ' ');
}

// Right-aligned in `width` columns: fixed(12.3456, 13, 3) gives 7 blanks then "12.346". A wider
// value is not cut.
std::string fixed(double value, int width, int decimals) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%*.*f", width, decimals, value);
    return buffer;
}

// The name of a keep-alive event in the watch's JSON lines.
const char* eventName(KeepAlive::Event::Kind kind) {
    using Kind = KeepAlive::Event::Kind;
    switch (kind) {
        case Kind::Restoring:
            return "restoring";
        case Kind::Online:
            return "online";
        case Kind::StatusLost:
            return "status-lost";
        case Kind::LoggingIn:
            return "logging-in";
        case Kind::LoggedIn:
            return "logged-in";
        case Kind::AlreadyOnline:
            return "already-online";
        case Kind::LoginFailed:
            return "login-failed";
        case Kind::LoginNotPossible:
            return "login-not-possible";
        case Kind::SettingsNotSaved:
            return "settings-not-saved";
        case Kind::RetryIn:
            return "retry";
        case Kind::Paused:
            return "paused";
        case Kind::Resumed:
            return "resumed";
        case Kind::NetworkChanged:
            return "network-changed";
        case Kind::NothingToWatch:
            return "nothing-to-watch";
        case Kind::Ended:
            return "ended";
        case Kind::Waiting:
            return "waiting";
        case Kind::KeptElsewhere:
            return "kept-elsewhere";
        case Kind::LoggedOutMeanwhile:
            return "logged-out-meanwhile";
        case Kind::NetworkAsksForLogin:
            return "network-asks-for-login";
        case Kind::NetworkConfirmed:
            return "network-confirmed";
        case Kind::NetworkState:
            return "network-state";
    }
    // Reached only for a value outside the listed enumerators.
    return "event";
}

}  // namespace

// ---- the commands ---------------------------------------------------------------------------

const std::vector<CliCommand>& cliCommands() {
    // The entries' order is the order of the command list in the main help. printHelp reads each
    // entry's name, summary and help, and run calls its member pointer.
    static const std::vector<CliCommand> table = {
        {"login",
         "log in (finds the gateway by itself) and show the first status",
         {"account", "password-stdin", "gateway"},
         {0},
         nullptr,
         kLoginHelp,
         &TavexCli::login},
        {"status",
         "used time and traffic of the current login",
         {"gateway"},
         {0},
         nullptr,
         kStatusHelp,
         &TavexCli::status},
        {"logout",
         "end the current login",
         {"gateway"},
         {0},
         nullptr,
         kLogoutHelp,
         &TavexCli::logout},
        {"set",
         "turn a switch on or off: remember, sign-in, reconnect, strict-certificate, report, "
         "version-check",
         {"password-stdin"},
         {0, 2},
         "'set' wants a switch and on or off",
         kSetHelp,
         &TavexCli::setSwitch},
        {"show", "the switches, the stored account and gateway, and where the files are", {},
         {0}, nullptr, kShowHelp, &TavexCli::show},
        {"watch", "keep-alive service: restore or sign in, refresh the status, reconnect",
         {"interval"}, {0}, nullptr, kWatchHelp, &TavexCli::watch},
        {"forget-certificate", "forget a gateway's remembered certificate", {"gateway"}, {0},
         nullptr, kForgetCertificateHelp, &TavexCli::forgetCertificate},
        {"usage", "used time and traffic of each of the last days, kept on this machine",
         {"days"}, {0}, nullptr, kUsageHelp, &TavexCli::dailyUsage},
    };
    return table;
}

// An exact, case-sensitive match in a linear search; an empty or unknown name gives nullptr, which
// printHelp takes to mean the main help.
const CliCommand* findCliCommand(const std::string& name) {
    for (const CliCommand& c : cliCommands())
        if (name == c.name) return &c;
    return nullptr;
}

// Uses the environment's loop when it has one; otherwise it owns a PollLoop for its own lifetime.
TavexCli::TavexCli(Environment env) : env_(std::move(env)) {
    if (!env_.loop) ownLoop_ = std::make_unique<PollLoop>();
    loop_ = env_.loop ? env_.loop : ownLoop_.get();
    // The session's workers hand their results back through the thread's current loop.
    previousLoop_ = EventLoop::current();
    // The previous current loop is kept so the destructor can put it back.
    EventLoop::setCurrent(loop_);
    // The signal handler's pipe wakes the loop when a stop comes; the flag says what it means.
    if (env_.stopFd >= 0) loop_->watchDescriptor(env_.stopFd, [] {});
}

// The session goes first, while this loop is still the current one that its workers post to; only
// then is the stop descriptor unwatched and the previous loop restored.
TavexCli::~TavexCli() {
    session_.reset();
    if (env_.stopFd >= 0) loop_->watchDescriptor(env_.stopFd, nullptr);
    EventLoop::setCurrent(previousLoop_);
}

// Text form: "tavex: PROBLEM" and then "Try 'tavex login --help'.", or "Try 'tavex --help'." when
// no command was read. JSON form: one object with "error" and "usage": true.
int TavexCli::usage(const std::string& problem) {
    if (options_.json) {
        output_->object(object({{"error", problem}, {"usage", true}}));
    } else {
        output_->message("tavex: " + problem);
        output_->message(arg(tr("Try 'tavex %1--help'."),
                             {options_.command.empty() ? std::string() : options_.command + " "}));
    }
    return kExitUsage;
}

// The session's operation in progress is abandoned. In text form nothing more is printed; the JSON
// form still gives one object.
int TavexCli::interrupted() {
    if (session_) session_->abandon();
    if (options_.json) output_->object(object({{"error", tr("Interrupted.")}, {"interrupted", true}}));
    return kExitInterrupted;
}

void TavexCli::printHelp() {
    if (const CliCommand* c = findCliCommand(options_.command)) {
        *env_.out << c->help << kCommonHelp;
    } else {
        *env_.out << kMainHead;
        for (const CliCommand& c : cliCommands())
            *env_.out << "  " << padded(c.name, 9) << " " << c.summary << "\n";
        *env_.out << kMainTail << kCommonHelp;
    }
    env_.out->flush();
}

// The caller passes the arguments without the program name.
int TavexCli::run(const std::vector<std::string>& arguments) {
    std::string problem;
    const bool parsed = options_.parse(arguments, problem);
    // The output is built even when parsing failed, because parse fills json and command as far as
    // it read them, so the usage error comes in the form asked for.
    output_ = std::make_unique<CliOutput>(*env_.out, *env_.err, options_.json, options_.verbose,
                                          env_.errorIsTerminal);
    if (!parsed) return usage(problem);
    // Help and version are answered before the data folder check, so they work without a home
    // folder.
    if (options_.help) {
        printHelp();
        return kExitOk;
    }
    if (options_.version) {
        if (options_.json)
            output_->object(object({{"version", Session::clientVersion()}}));
        else
            output_->result("tavex " + Session::clientVersion());
        return kExitOk;
    }
    // Never a folder under "/" for want of a home folder, nor one that follows the current
    // folder.
    if (env_.dataDir.empty() || env_.dataDir[0] != '/') {
        const std::string text = noDataFolderMessage();
        if (options_.json)
            output_->object(object({{"error", text}}));
        else
            output_->message(text);
        return kExitFailed;
    }

    const CliCommand* command = findCliCommand(options_.command);
    SessionConfig config;
    config.dataDir = env_.dataDir;
    config.program = "tavex " + options_.command;
    config.engine = options_.engine;
    config.skipNetworkCheck = options_.skipNetworkCheck;
    config.pushUrl = options_.pushUrl;
    config.intervalSeconds = options_.interval;
    config.reachability = env_.reachability;
    config.makeTimer = env_.makeTimer;
    // Only watch follows network changes and connectivity; the other commands make one request and
    // end.
    config.watchNetworkChanges = env_.watchNetworkChanges && options_.command == "watch";
    config.useKeyring = env_.useKeyring;
    // The watch follows NetworkManager's verdict where it runs (a portal wakes it at once).
    config.watchConnectivity = env_.watchConnectivity && options_.command == "watch";
    config.connectivityBus = env_.connectivityBus;
    session_ = std::make_unique<Session>(std::move(config));
    // A password left in the settings file moves into the keyring at the first run that finds
    // one (here at once: the command line's writes are made inline).
    session_->preparePassword([this](const std::string& note) {
        // In JSON form the note is dropped so that standard output holds only the command's one
        // object.
        if (!note.empty() && !options_.json) output_->message(note);
    });
    // Runs the command's member through the pointer taken from its table entry.
    const int code = (this->*command->run)();
    // File notices follow the command's own output.
    printFileNotices();
    return code;
}

void TavexCli::printFileNotices() {
    for (const std::string& notice : takeFileNotices()) {
        if (options_.json && options_.command != "watch") continue;  // one object per command
        output_->message(notice);
    }
}

// ---- waiting for the session ----------------------------------------------------------------

bool TavexCli::stopRequested() const {
    // Without a flag in the environment, a stop is never seen.
    return env_.stopRequested && env_.stopRequested->load();
}

// Returns true when `done` holds and false on a stop or when `until` passes. `done` is checked
// before the stop flag, so a result that is already there wins over a stop.
bool TavexCli::waitUntil(const std::function<bool()>& done,
                         std::optional<Clock::time_point> until) {
    for (;;) {
        if (done()) return true;
        if (stopRequested()) return false;
        // Without the signal pipe (tests) the flag is looked at a few times a second.
        const bool poll = env_.stopFd < 0;
        // With the signal pipe, an hour is only an upper bound, because the pipe wakes runOnce as
        // soon as a stop comes.
        std::chrono::milliseconds step = poll ? std::chrono::milliseconds(50) : std::chrono::hours(1);
        if (until) {
            const Clock::time_point now = Clock::now();
            if (now >= *until) return false;
            // The time left is rounded up, so 2.3 ms left gives 3 ms; a step that ended just
            // before the deadline would only add one more short turn.
            step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
        }
        loop_->runOnce(step);
    }
}

template <typename Result>
std::optional<Result> TavexCli::await(
    const std::function<void(std::function<void(const Result&)>)>& start) {
    // Shared with the callback: a result that comes after a stop is dropped with the process.
    auto result = std::make_shared<std::optional<Result>>();
    // The callback holds its own reference to the result, so a result that comes after await
    // returned writes into live storage.
    start([result](const Result& r) { *result = r; });
    // A stop request ends the wait at once; the operation is left behind with the process.
    waitUntil([&] { return result->has_value(); }, std::nullopt);
    // With no deadline, waitUntil returns without a result only on a stop, so an empty optional
    // means "interrupted" to every caller.
    return *result;
}

// Order: with --password-stdin, the first line of input (possibly empty); else a prompt without
// echo when allowed and both the terminal and readSecret are there; else no value. The caller then
// chooses the stored password or fails.
std::optional<std::string> TavexCli::readPassword(bool allowTerminal) {
    if (options_.passwordStdin) {
        std::string line;
        if (env_.in) std::getline(*env_.in, line);
        // A line ending in CRLF, as from a Windows-made file, loses its carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (allowTerminal && env_.inputIsTerminal && env_.readSecret) {
        const std::string password = env_.readSecret(L("Password:") + " ");
        // A stop during the prompt gives no value, so callers can tell an interrupt from a missing
        // password.
        if (stopRequested()) return std::nullopt;
        return password;
    }
    return std::nullopt;
}

// ---- the version check ----------------------------------------------------------------------

void TavexCli::startVersionCheck() {
    // Only one check runs at a time; a second call while one runs keeps its offer and deadline.
    if (checkRunning_) return;
    // None without a push service, or while "version-check" is off (a watch follows the switch).
    UpdateManager* manager = session_->updateManager();
    if (!manager) return;
    // The delegate is set up again only when the session gives a different manager, so the lambdas
    // always talk to the current one.
    if (manager != updates_) {
        updates_ = manager;
        updateDelegate_.hasNewVersion = [this](const std::optional<std::string>& version,
                                               const std::optional<std::string>& url,
                                               const std::optional<std::string>& verdesc,
                                               bool force) {
            // An offer without a version or an address says nothing a user can act on.
            if (!version || version->empty() || !url || url->empty()) return;
            // onOffer_ is set only by watch; login reads offer_ after waitForVersionCheck.
            offer_ = UpdateOffer{*version, *url, verdesc.value_or(""), force};
            if (onOffer_) onOffer_(*offer_);
        };
        updateDelegate_.checkEnded = [this] { checkRunning_ = false; };
        updates_->setDelegate(&updateDelegate_);
    }
    // An offer from an earlier check is cleared so it cannot be shown as this check's answer.
    offer_.reset();
    checkRunning_ = true;
    checkDeadline_ = Clock::now() + std::chrono::milliseconds(kVersionCheckWaitMs);
    updates_->startRequest();
}

void TavexCli::waitForVersionCheck() {
    // Waits until the check ends, or until the earlier of its deadline and kVersionCheckWaitMs
    // from now. Does nothing when no check runs or a stop is already asked for.
    if (!checkRunning_ || stopRequested()) return;
    const Clock::time_point until =
        std::min(checkDeadline_, Clock::now() + std::chrono::milliseconds(kVersionCheckWaitMs));
    waitUntil([this] { return !checkRunning_; }, until);
    // What has not come by now is not waited for: the process may end with it.
    if (checkRunning_) {
        updates_->cancel();
        checkRunning_ = false;
    }
}

// Version and address come from the push service, so both are made plain before they reach a
// terminal.
std::string TavexCli::offerLine(const UpdateOffer& offer) const {
    return arg(tr("tavex %1 is available: %2"),
               {CliOutput::plain(offer.version), CliOutput::plain(offer.url)});
}

Json::Value TavexCli::offerJson(const UpdateOffer& offer) {
    return object({{"version", offer.version},
                   {"url", offer.url},
                   {"description", offer.description},
                   {"compulsory", offer.compulsory}});
}

// ---- login, status, logout ------------------------------------------------------------------

void TavexCli::printFigures(const Session::StatusResult& s, Json::Value* json) {
    // With `json`, adds time, flow, minutes, mib and figuresKnown; figuresKnown is true only for a
    // successful answer whose two figures are both counts. Without it, prints two text lines with
    // the gateway's own text and units.
    if (json) {
        (*json)["time"] = s.timeText;
        (*json)["flow"] = s.flowText;
        (*json)["minutes"] = minutesOf(s.timeText, s.timeIsCount);
        (*json)["mib"] = mibOf(s.flowText, s.flowIsCount);
        (*json)["figuresKnown"] = s.ok && s.timeIsCount && s.flowIsCount;
        return;
    }
    output_->result(L("Used time:") + " " + figureText(s.timeText, L("Min")));
    output_->result(L("Used flux:") + " " + figureText(s.flowText, L("MByte")));
}

// The engine's login and status limits together fit within the command's limit, so both can run
// out in turn before the command's own deadline.
static_assert(EngineConfig::kLoginLimitMs + EngineConfig::kStatusLimitMs <=
              TavexCli::kLoginCommandLimitMs);

// Steps: choose the account and password, log in, show any certificate change, start the version
// check, read the first status, print the result, then wait briefly for the version answer.
int TavexCli::login() {
    const Clock::time_point commandEnd =
        Clock::now() + std::chrono::milliseconds(kLoginCommandLimitMs);
    const StoredLogin stored = session_->settings().storedLogin();
    // --account wins over the stored account; the stored gateway is not used here, only by the
    // session.
    const std::string account = options_.account.value_or(stored.account);
    Session::LoginInput input;
    input.account = account;
    // gatewayGiven tells an explicit --gateway apart from none, which the session treats as
    // "stored or found".
    input.gatewayGiven = options_.gateway.has_value();
    input.gateway = options_.gateway.value_or(std::string());

    // Prints one failure in either form and gives kExitFailed. The JSON carries the engine's
    // result code, the message or null, the gateway and any certificate fields; the text form adds
    // the detail only with --verbose.
    auto fail = [&](const Session::LoginResult& r) {
        if (options_.json) {
            Json::Value j = object({{"result", r.code},
                                    {"message", textOrNull(r.message)},
                                    {"gateway", r.gateway}});
            if (!r.detail.empty()) j["detail"] = r.detail;
            noteCertificate(r.outcome, &j);
            output_->object(j);
        } else {
            // A changed certificate is told whatever became of the login.
            noteCertificate(r.outcome, nullptr);
            output_->message(CliOutput::plain(Session::loginFailureText(r)));
            output_->detail(r.detail);
        }
        return kExitFailed;
    };

    // Asking for a password that cannot be used would waste the user's typing.
    if (account.empty())
        return fail(Session::notSent(
            L("Please enter your username") + " " + tr("(give it with --account NAME)"),
            input.gateway));
    // Order: a typed or piped password first; a stop during the prompt ends the command; else the
    // stored one, which exists only with 'remember' on.
    if (auto typed = readPassword(true)) {
        input.password = *typed;
    } else if (stopRequested()) {
        return interrupted();
    } else if (stored.password) {
        input.password = *stored.password;
    }

    // The gateway named is the given one, else the stored one; "Finding the gateway" is used only
    // when neither is known.
    output_->progress(input.gateway.empty() && stored.gateway.empty()
                          ? tr("Finding the gateway and logging in…")
                          : arg(tr("Logging in at %1…"),
                                {CliOutput::plain((input.gatewayGiven ? input.gateway
                                                                        : stored.gateway))}));
    auto outcome =
        await<Session::LoginResult>([&](auto done) { session_->login(input, std::move(done)); });
    // Empty only on a stop.
    if (!outcome) return interrupted();
    if (!outcome->ok) return fail(*outcome);
    // Said before anything else, so that it is not lost among the figures.
    if (!options_.json) noteCertificate(outcome->outcome, nullptr);

    // Asked while the status is read; its answer is waited for after the login is shown, but
    // not past the command's own limit.
    startVersionCheck();
    // The version check may not outlast the command's 20-second limit, even when it started late.
    if (commandEnd < checkDeadline_) checkDeadline_ = commandEnd;
    // The status is asked at the gateway the login actually used, which may have been found on the
    // network rather than given.
    const std::string at = outcome->gateway;
    auto status = await<Session::StatusResult>(
        [&](auto done) { session_->queryStatus(at, std::move(done)); });
    if (!status) return interrupted();

    // The gateway accepted the login but the settings were not written; this still ends with
    // kExitFailed.
    const bool storeFailed = !outcome->storeError.empty();
    if (options_.json) {
        Json::Value r = object({{"result", 0},
                                {"message", Json::Value()},
                                {"gateway", at},
                                {"alreadyOnline", outcome->alreadyOnline},
                                {"stored", outcome->stored},
                                {"passwordUnchecked", outcome->passwordUnchecked}});
        if (storeFailed) r["error"] = outcome->storeError;
        if (!outcome->passwordNote.empty()) r["passwordNote"] = outcome->passwordNote;
        // Without a successful status, the JSON simply has no figure keys.
        if (status->ok) printFigures(*status, &r);
        noteCertificate(outcome->outcome, &r);
        // Waited for only now, so that an offer can join the one JSON object.
        waitForVersionCheck();
        if (offer_) r["update"] = offerJson(*offer_);
        output_->object(r);
    } else {
        const std::string gw = CliOutput::plain(at);
        if (!outcome->alreadyOnline)
            output_->result(arg(tr("Logged in at %1"), {gw}));
        else if (!outcome->stored)
            output_->result(arg(tr("Already online at %1; nothing was changed."), {gw}));
        else
            output_->result(arg(tr("Already online at %1; what was missing is stored."), {gw}));
        if (status->ok) printFigures(*status, nullptr);
        if (outcome->passwordUnchecked)
            output_->message(
                tr("The account was online already, so the gateway did not check "
                   "the password; it is stored as typed for sign-in and "
                   "reconnect."));
        if (!outcome->passwordNote.empty()) output_->message(outcome->passwordNote);
        if (storeFailed) {
            output_->message(
                arg(tr("The login could not be stored: %1"), {outcome->storeError}));
            output_->message(arg(tr("The gateway %1 keeps the login; end it with 'tavex logout "
                                    "--gateway %1'."),
                                 {gw}));
        }
        // Flushed before the wait, so the login's lines are seen while the version check may still
        // take time.
        env_.out->flush();
        waitForVersionCheck();
        // Reported only: a compulsory upgrade is the user's to make.
        if (offer_) output_->result(offerLine(*offer_));
    }
    // Success also needs the login stored and the met certificate remembered; either failure gives
    // kExitFailed even though the gateway logged in.
    return !storeFailed && outcome->outcome.certificateNotSaved.empty() ? kExitOk : kExitFailed;
}

// With `json`, the certificate fields and any certificate_error are added to it. Without it, a
// certificate that could not be remembered is told on standard error.
void TavexCli::noteCertificate(const EngineOutcome& o, Json::Value* json) {
    // The warning goes to standard error in both forms: it must not pass unseen when the JSON is
    // read by a script. A strict refusal says it in its message instead.
    if (o.certificateChanged && !o.certificateRefused)
        output_->message(GatewayCertificates::changedWarning(
            CliOutput::plain(o.certificateEndpoint), o.previousCertificateSha256,
            o.certificateSha256));
    if (!json) {
        if (!o.certificateNotSaved.empty())
            output_->message(arg(tr("The gateway's certificate could not be remembered: %1"),
                                 {o.certificateNotSaved}));
        return;
    }
    insertCertificateFields(o, *json);
    if (!o.certificateNotSaved.empty()) (*json)["certificate_error"] = o.certificateNotSaved;
}

// Uses --gateway, else the stored gateway; with neither it is a usage error.
int TavexCli::forgetCertificate() {
    const std::string gateway = options_.gateway.value_or(
        session_->settings().storedGateway().value_or(std::string()));
    if (gateway.empty()) return usage(tr("no gateway is stored; give one with --gateway"));
    bool found = false;
    GatewayCertificates& certificates = session_->certificates();
    const bool ok = certificates.forget(gateway, &found);
    if (options_.json) {
        // forgotten is true only when the file was written and something was found; finding
        // nothing still ends with kExitOk.
        Json::Value r = object({{"gateway", gateway}, {"forgotten", ok && found}});
        if (!ok) r["error"] = certificates.lastError();
        output_->object(r);
    } else if (!ok) {
        output_->message(
            arg(tr("The certificates file could not be written: %1"), {certificates.lastError()}));
    } else if (found) {
        output_->result(arg(tr("The certificate of %1 is forgotten; the next login there "
                               "remembers the one it meets."),
                            {CliOutput::plain(gateway)}));
    } else {
        output_->result(
            arg(tr("No certificate was remembered for %1."), {CliOutput::plain(gateway)}));
    }
    return ok ? kExitOk : kExitFailed;
}

// lastDays gives no value when the file cannot be read, and error() then says why.
int TavexCli::dailyUsage() {
    UsageReadings readings(usageFile(), 2000);
    const auto days = readings.lastDays(UsageReadings::today(), options_.days);
    if (!days) {
        const std::string why = readings.error();
        if (options_.json)
            output_->object(object({{"error", why}}));
        else
            output_->message(arg(tr("The daily usage could not be read: %1"), {why}));
        return kExitFailed;
    }
    double minutes = 0, mib = 0;
    Json::Value list(Json::arrayValue);
    // The columns line up with the rows below: a 10-character date plus 2 blanks fill "Date" and
    // its 8 blanks, then "Time (min)" is 10 wide and "Traffic (MiB)" 13 wide, matching fixed(…,
    // 10, 0) and fixed(…, 13, 3).
    std::vector<std::string> lines{tr("Date        Time (min)  Traffic (MiB)")};
    for (const UsageReadings::Day& d : *days) {
        minutes += d.minutes;
        mib += d.mebibytes;
        list.append(object({{"date", d.date}, {"minutes", d.minutes}, {"mib", d.mebibytes}}));
        lines.push_back(d.date + "  " + fixed(d.minutes, 10, 0) + "  " + fixed(d.mebibytes, 13, 3));
    }
    if (options_.json) {
        output_->object(object(
            {{"file", usageFile()}, {"days", list}, {"totalMinutes", minutes}, {"totalMib", mib}}));
    } else {
        // "Total" is padded to the date column's 10 characters, counted as characters so a
        // translation still lines up.
        lines.push_back(padded(tr("Total"), 10) + "  " + fixed(minutes, 10, 0) + "  " +
                        fixed(mib, 13, 3));
        for (const std::string& line : lines) output_->result(line);
    }
    return kExitOk;
}

std::string TavexCli::usageFile() const {
    return env_.dataDir + '/' + UsageReadings::kFileName;
}

// Uses --gateway, else the stored gateway. With neither, it prints the "no-login" form with the
// same keys as an answer and ends with kExitFailed.
int TavexCli::status() {
    const std::string gateway = options_.gateway.value_or(
        session_->settings().storedGateway().value_or(std::string()));
    if (gateway.empty()) {
        if (options_.json) {
            output_->object(object({{"online", false},
                                    {"state", "no-login"},
                                    {"gateway", ""},
                                    {"time", ""},
                                    {"flow", ""},
                                    {"minutes", Json::Value()},
                                    {"mib", Json::Value()}}));
        } else {
            output_->message(tr("No login is stored; log in first."));
        }
        return kExitFailed;
    }
    auto s = await<Session::StatusResult>(
        [&](auto done) { session_->queryStatus(gateway, std::move(done)); });
    if (!s) return interrupted();
    using State = Session::State;
    // Any state other than Online or NotLoggedIn is reported as "no-answer".
    const char* state = s->state == State::Online        ? "online"
                        : s->state == State::NotLoggedIn ? "not-logged-in"
                                                         : "no-answer";
    if (options_.json) {
        Json::Value r = object({{"online", s->ok}, {"state", state}, {"gateway", gateway}});
        printFigures(*s, &r);
        // After a failed answer, minutes and mib are set to null whatever the texts hold, so they
        // never read as figures.
        if (!s->ok) {
            r["minutes"] = Json::Value();
            r["mib"] = Json::Value();
            if (!s->detail.empty()) r["detail"] = s->detail;
        }
        output_->object(r);
    } else if (s->ok) {
        output_->result(arg(tr("Online at %1"), {CliOutput::plain(gateway)}));
        printFigures(*s, nullptr);
    } else {
        output_->message(
            s->state == State::NotLoggedIn
                ? arg(tr("Not logged in at the gateway %1."), {CliOutput::plain(gateway)})
                : arg(tr("The gateway %1 did not answer."), {CliOutput::plain(gateway)}));
        output_->detail(s->detail);
    }
    return s->ok ? kExitOk : kExitFailed;
}

int TavexCli::logout() {
    auto o = await<Session::LogoutResult>([&](auto done) {
        // With no --gateway, an empty name is passed; the help text says the stored gateway is
        // then asked.
        session_->logout(options_.gateway.value_or(std::string()), false, std::move(done));
    });
    if (!o) return interrupted();
    // Built once, because both forms report the same save failure.
    const std::string notSaved = arg(tr("The settings could not be written: %1"), {o->saveError});
    if (options_.json) {
        Json::Value r = object(
            {{"result", o->code},
             {"message", o->ok ? Json::Value(arg(tr("Logged out of %1"), {o->gateway}))
                               : textOrNull(o->message)},
             {"gateway", o->gateway}});
        if (!o->ok && !o->detail.empty()) r["detail"] = o->detail;
        if (!o->saved) r["error"] = notSaved;
        output_->object(r);
    } else {
        if (o->ok) {
            output_->result(arg(tr("Logged out of %1"), {CliOutput::plain(o->gateway)}));
        } else {
            output_->message(CliOutput::plain(o->message.value_or(
                arg(tr("logout error code:%1"), {std::to_string(o->code)}))));
            output_->detail(o->detail);
        }
        if (!o->saved) output_->message(notSaved);
    }
    // kExitOk needs both a logout at the gateway and saved settings; the gateway is asked even
    // when the save later fails.
    return o->ok && o->saved ? kExitOk : kExitFailed;
}

// ---- settings -------------------------------------------------------------------------------

void TavexCli::printSwitches(const ClientSettings::Switches& s) {
    auto state = [](bool b) { return b ? tr("on") : tr("off"); };
    output_->result(L("Remember my password") + ": " + state(s.remember));
    output_->result(L("Sign in Automatically") + ": " + state(s.signIn));
    output_->result(L("Reconnect Automatically") + ": " + state(s.reconnect));
    output_->result(arg(tr("Strict certificate check: %1"), {state(s.strictCertificate)}));
    output_->result(arg(tr("Report each login to the update host: %1"), {state(s.report)}));
    output_->result(arg(tr("Check for new versions: %1"), {state(s.versionCheck)}));
}

// The text answers "Password stored" in 'show' and the note after 'set'.
std::string TavexCli::passwordPlaceText() const {
    const ClientSettings& settings = session_->settings();
    const std::string problem = settings.keyringProblem();
    switch (settings.passwordPlace()) {
        case ClientSettings::PasswordPlace::File:
            // On a desktop whose keyring did not take it, say why it is still in the file.
            if (settings.keyring() && settings.keyring()->enabled() && !problem.empty())
                return arg(tr("yes, in the settings file (the desktop keyring: %1)"), {problem});
            return tr("yes, in the settings file");
        case ClientSettings::PasswordPlace::Keyring:
            if (settings.storedPassword()) return tr("yes, in the desktop keyring");
            // The password is recorded as kept in the keyring but cannot be read here. An empty
            // problem is reported as there being no item for the account.
            return arg(tr("in the desktop keyring, which cannot be read here (%1)"),
                       {problem.empty() ? tr("no item for the account") : problem});
        case ClientSettings::PasswordPlace::None:
            break;
    }
    return tr("no");
}

void TavexCli::insertPasswordPlace(Json::Value& json) const {
    const ClientSettings& settings = session_->settings();
    const ClientSettings::PasswordPlace place = settings.passwordPlace();
    // passwordStored means readable here, so with the place "keyring" and a keyring that does not
    // answer, passwordStore is "keyring" while passwordStored is false.
    const bool readable = settings.storedPassword().has_value();
    json["passwordStored"] = readable;
    json["passwordStore"] = place == ClientSettings::PasswordPlace::File      ? Json::Value("file")
                            : place == ClientSettings::PasswordPlace::Keyring ? Json::Value("keyring")
                                                                              : Json::Value();
    const std::string problem = settings.keyringProblem();
    json["keyringProblem"] = problem.empty() ? Json::Value() : Json::Value(problem);
}

Json::Value TavexCli::switchesJson(const ClientSettings::Switches& s) {
    return object({{"remember", s.remember},
                   {"signIn", s.signIn},
                   {"reconnect", s.reconnect},
                   {"strictCertificate", s.strictCertificate},
                   {"report", s.report},
                   {"versionCheck", s.versionCheck}});
}

int TavexCli::setSwitch() {
    // 'set' with no words shows the settings, as the help says.
    if (options_.positional.empty()) return show();
    const std::string& name = options_.positional[0];
    const auto which = ClientSettings::switchNamed(name);
    // An unknown switch name is a usage error, checked before the on/off value.
    if (!which) return usage(arg(tr("unknown switch '%1'"), {name}));
    const std::string& value = options_.positional[1];
    if (value != "on" && value != "off") return usage(tr("'set' wants on or off"));
    const bool on = value == "on";

    auto fail = [&](const std::string& text) {
        if (options_.json)
            output_->object(object({{"error", text}}));
        else
            output_->message(text);
        return kExitFailed;
    };
    // A switch that logs in by itself is no use without the password: ask for it rather than
    // turn it on and fail later, at the first drop.
    std::optional<std::string> password;
    // True when this change logs in by itself and no password is stored.
    const bool needed = session_->switchNeedsPassword(*which, on);
    // The prompt is allowed only when the password is needed. With --password-stdin, a line is
    // read even for a switch that does not need one and is then stored.
    if (needed || options_.passwordStdin) {
        if (needed && !options_.passwordStdin)
            output_->message(
                arg(tr("No password is stored; '%1' needs it to log in by itself."), {name}));
        password = readPassword(needed);
        if (!password && stopRequested()) return interrupted();
        // A needed password that is missing or empty leaves the settings untouched. When not
        // needed, an empty or absent password passes through.
        if (needed && (!password || password->empty()))
            return fail(arg(tr("Nothing was changed: '%1' needs the password. Give it on a "
                               "terminal (it is asked for) or with --password-stdin."),
                            {name}));
    }
    auto r = await<Session::SwitchResult>(
        [&](auto done) { session_->setSwitch(*which, on, password, std::move(done)); });
    if (!r) return interrupted();
    if (!r->ok)
        return fail(r->needsPassword
                        ? r->error
                        : arg(tr("The setting could not be saved: %1"), {r->error}));
    const auto& s = r->now;
    if (options_.json) {
        Json::Value j = switchesJson(s);
        insertPasswordPlace(j);
        if (!r->note.empty()) j["passwordNote"] = r->note;
        output_->object(j);
    } else {
        printSwitches(s);
        if (r->passwordStored)
            output_->message(arg(tr("The password is stored (%1); the gateway checks it at the "
                                    "next login."),
                                 {passwordPlaceText()}));
        if (!r->note.empty()) output_->message(r->note);
    }
    return kExitOk;
}

int TavexCli::show() {
    const ClientSettings& settings = session_->settings();
    const auto s = settings.switches();
    const StoredLogin stored = settings.storedLogin();
    const std::string identity = session_->identityFile();
    GatewayCertificates& certificates = session_->certificates();
    // Looked up by the stored gateway's host and the engine options' TLS port; with no stored
    // gateway there is nothing to look up.
    const std::optional<std::string> certificate =
        stored.gateway.empty()
            ? std::nullopt
            : certificates.fingerprint(GatewayCertificates::endpoint(
                  GatewayCertificates::hostOf(stored.gateway), options_.engine.tlsPort));
    const Session::Keeper keeper = session_->keeper();
    if (options_.json) {
        Json::Value j = switchesJson(s);
        insertPasswordPlace(j);
        j["loggedOut"] = settings.loggedOutOnPurpose();
        j["account"] = stored.account;
        j["gateway"] = stored.gateway;
        j["certificate"] = textOrNull(certificate);
        // null rather than an empty string when no process keeps the login alive.
        j["keptAliveBy"] = keeper.anyone ? Json::Value(keeper.who) : Json::Value();
        j["settingsFile"] = settings.filePath();
        j["identityFile"] = identity;
        j["certificatesFile"] = certificates.filePath();
        output_->object(j);
        return kExitOk;
    }
    // Empty values read "(none)"; others come from a file or a peer and are made plain.
    auto orNone = [](const std::string& t) {
        return t.empty() ? tr("(none)") : CliOutput::plain(t);
    };
    printSwitches(s);
    output_->result(arg(tr("Account: %1"), {orNone(stored.account)}));
    output_->result(arg(tr("Password stored: %1"), {passwordPlaceText()}));
    output_->result(arg(tr("Gateway: %1"), {orNone(stored.gateway)}));
    if (certificate)
        output_->result(arg(tr("Gateway certificate (SHA-256): %1"),
                            {GatewayCertificates::display(*certificate)}));
    if (settings.loggedOutOnPurpose())
        output_->result(tr("Logged out on purpose: 'tavex watch' waits for the next login."));
    output_->result(keeper.anyone
                        ? arg(tr("Kept alive by: %1"), {CliOutput::plain(keeper.who)})
                        : tr("Kept alive by: nobody (a running 'tavex watch' or the window "
                             "keeps the login alive)"));
    output_->result(arg(tr("Settings file: %1"), {settings.filePath()}));
    output_->result(arg(tr("Device identity: %1"), {identity}));
    output_->result(arg(tr("Gateway certificates: %1"), {certificates.filePath()}));
    return kExitOk;
}

// ---- the keep-alive service -----------------------------------------------------------------

int TavexCli::watch() {
    // Set by the Ended event; waitUntil below waits for it.
    bool ended = false;
    using Kind = KeepAlive::Event::Kind;

    // At most one version check a day, kept in memory: a watch that runs for days asks again.
    std::string lastCheck;
    // Offers become "update-available" events, as text or JSON lines, while the watch runs.
    onOffer_ = [this](const UpdateOffer& offer) {
        output_->event("update-available", offerLine(offer), offerJson(offer));
    };
    auto checkVersionDaily = [&] {
        const std::string today = UsageReadings::today();
        if (lastCheck == today) return;
        lastCheck = today;
        startVersionCheck();
    };

    // The day's usage, counted while this process keeps the login alive (see 'usage').
    UsageReadings readings(usageFile(), 0);
    UsageMeter meter;
    std::string usageProblem;
    // LoggedIn starts the meter with true; AlreadyOnline, Resumed and Restoring start it with
    // false. Only Online events add readings.
    auto countUsage = [&](const KeepAlive::Event& e) {
        if (e.kind == Kind::LoggedIn) meter.begin(true);
        if (e.kind == Kind::AlreadyOnline || e.kind == Kind::Resumed || e.kind == Kind::Restoring)
            meter.begin(false);
        if (e.kind != Kind::Online) return;
        auto figure = [](const Json::Value& v) {
            return v.isDouble() ? std::optional<double>(v.asDouble()) : std::nullopt;
        };
        // As numbers wherever the gateway gives them so (the time in whole minutes).
        const UsageMeter::Added added =
            meter.reading(figure(minutesOf(e.outcome.timeText, e.outcome.timeIsCount)),
                          figure(mibOf(e.outcome.flowText, e.outcome.flowIsCount)));
        // Written only when the reading added something, this process is the one keeping the login
        // alive, and UsageReadings::kept() holds.
        if (!added.any() || !session_->keeper().thisProcess || !UsageReadings::kept()) return;
        // A file another process holds: the reading waits for the next one, told once.
        if (!readings.add(UsageReadings::today(), added.minutes, added.mebibytes) &&
            readings.error() != usageProblem)
            output_->message(arg(tr("The daily usage could not be written: %1"), {readings.error()}));
        // Tracks the latest error text, so a failure that repeats is told once until its text
        // changes.
        usageProblem = readings.error();
    };

    auto show = [&](const Session::Event& se) {
        const KeepAlive::Event& e = se.event;
        // State changes only; every check with --verbose.
        if (e.kind == Kind::Online && e.again && !options_.verbose) {
            checkVersionDaily();
            return;
        }
        // A clean end prints no line; it only ends the wait.
        if (e.kind == Kind::Ended && e.ok) {
            ended = true;
            return;
        }
        // Only non-empty gateway and detail are added; each kind then adds its own fields.
        Json::Value f(Json::objectValue);
        if (!e.gateway.empty()) f["gateway"] = e.gateway;
        if (!e.outcome.detail.empty()) f["detail"] = e.outcome.detail;
        switch (e.kind) {
            case Kind::Online:
                f["minutes"] = minutesOf(e.outcome.timeText, e.outcome.timeIsCount);
                f["mib"] = mibOf(e.outcome.flowText, e.outcome.flowIsCount);
                f["time"] = e.outcome.timeText;
                f["flow"] = e.outcome.flowText;
                f["figuresKnown"] = e.outcome.timeIsCount && e.outcome.flowIsCount;
                break;
            case Kind::LoggedIn:
                insertCertificateFields(e.outcome, f);
                break;
            case Kind::LoginFailed:
                f["result"] = e.outcome.code;
                insertCertificateFields(e.outcome, f);
                break;
            case Kind::SettingsNotSaved:
                f["error"] = e.text;
                break;
            case Kind::RetryIn:
                f["seconds"] = e.seconds;
                break;
            case Kind::KeptElsewhere:
                f["keeper"] = e.text;
                break;
            default:
                break;
        }
        // The session's text is made plain before it reaches a terminal or the JSON.
        output_->event(eventName(e.kind), CliOutput::plain(se.text), f);
        // A certificate that changed and was let through (strict-certificate off) is told
        // whatever became of the login; a strict refusal says it in its own message.
        if ((e.kind == Kind::LoggedIn || e.kind == Kind::LoginFailed) &&
            e.outcome.certificateChanged && !e.outcome.certificateRefused)
            output_->event("certificate-changed",
                           GatewayCertificates::changedWarning(
                               CliOutput::plain(e.outcome.certificateEndpoint),
                               e.outcome.previousCertificateSha256,
                               e.outcome.certificateSha256),
                           f);
        if (e.kind == Kind::Online) checkVersionDaily();
        // An Ended event that is not ok is printed first and then ends the wait too.
        if (e.kind == Kind::Ended) ended = true;
        // Files set aside while working are told at once, not only at the end.
        for (const std::string& notice : takeFileNotices()) output_->event("notice", notice);
    };
    // The line goes out first; the day's count after it.
    session_->setListener([&](const Session::Event& se) {
        show(se);
        countUsage(se.event);
    });

    // The keep-alive can end at once, for example with nothing to keep, so its state is checked
    // before waiting.
    session_->startKeepAlive();
    if (options_.verbose && !session_->networkWatchProblem().empty())
        output_->event("notice", arg(tr("Network changes are not watched: %1"),
                                     {session_->networkWatchProblem()}));
    int exitCode = kExitOk;
    if (session_->keepAliveState() != KeepAlive::State::Ended && !stopRequested())
        waitUntil([&] { return ended; }, std::nullopt);
    // A keep-alive that ended by itself, rather than on a stop, ends with kExitFailed.
    if (session_->keepAliveState() == KeepAlive::State::Ended && !stopRequested())
        exitCode = kExitFailed;
    // The listener captures this function's locals by reference, so the keep-alive is stopped and
    // the listener removed before they go out of scope.
    session_->stopKeepAlive();
    session_->setListener(nullptr);
    onOffer_ = nullptr;
    // A version check still in progress is cancelled so its answer cannot arrive after the watch
    // has ended.
    if (updates_) updates_->cancel();
    if (stopRequested()) output_->event("stopped", tr("Stopped."));
    return exitCode;
}

}  // namespace tavex
