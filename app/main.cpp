// tavex-client: the desktop window of the portal login client, with its tray icon.
#include <sys/prctl.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QTextStream>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AnalyticsStore.h"
#include "DataFolder.h"
#include "DeveloperOptions.h"
#include "Localization.h"
#include "PasswordKeyring.h"
#include "PrivateFiles.h"
#include "QtEventLoop.h"
#include "QtLog.h"
#include "QtStringTables.h"
#include "QtText.h"
#include "Session.h"
#include "SettingsFollower.h"
#include "SingleInstance.h"
#include "TavexClientWSAppDelegate.h"
#include "TavexClientWSViewController.h"
#include "TavexMainWindow.h"

namespace {

const char* const kHelp =
    "Usage: tavex-client [OPTIONS]\n"
    "\n"
    "The desktop window of the portal login client: logs this machine into a network whose\n"
    "gateway admits a device only after its user has logged in, shows the used time and\n"
    "traffic, and keeps the login while it runs (also from the tray).\n"
    "\n"
    "Options:\n"
    "  -h, --help             show this help\n"
    "  --version              show the client version\n"
    "\n"
    "Developer options, for a simulated portal on this machine:\n";

const char* const kHelpEnd =
    "\n"
    "Settings and the device identity are kept under $XDG_DATA_HOME/tavex (an absolute\n"
    "path; else ~/.local/share/tavex), shared with the command line 'tavex': a login,\n"
    "logout or switch made there shows in the window at once. One window runs per data\n"
    "folder; starting it again brings that window forward.\n";

struct Arguments {
    bool help = false;
    bool version = false;
    tavex::DeveloperOptions developer;
};

// The same strict words as the command line: an unknown option or a missing value is a usage
// error, and a value that starts with '-' is written --option=VALUE.
bool parseArguments(const std::vector<std::string>& arguments, Arguments& out,
                    std::string& problem) {
    tavex::ParsedArguments given;
    auto lookup = [](const std::string& name) -> std::optional<bool> {
        if (name == "help" || name == "version") return false;
        if (const tavex::DeveloperOptions::Option* o = tavex::DeveloperOptions::find(name))
            return o->takesValue;
        return std::nullopt;
    };
    if (!tavex::ArgumentReader::read(arguments, {{"-h", "help"}}, lookup, given, problem))
        return false;
    if (!given.words.empty()) {
        problem = "unexpected argument '" + given.words.front() + "'";
        return false;
    }
    out.help = given.isSet("help");
    out.version = given.isSet("version");
    if (out.help || out.version) return true;
    return out.developer.parse(given, problem);
}

}  // namespace

int main(int argc, char** argv) {
    // The password sits in the window's field, Qt's strings, the engine's form and the TLS
    // library's buffers: a core dump would hold copies of it. No core dumps, and no ptrace by
    // other processes of the user, from the first instruction on (see CONTRIBUTING.md).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The words are read before the window system is touched, so that --help, --version and a
    // usage error answer on a machine without a display too.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    Arguments arguments;
    std::string problem;
    {
        QTextStream out(stdout), err(stderr);
        if (!parseArguments(args, arguments, problem)) {
            err << "tavex-client: " << tavex::qs(problem) << "\n"
                << "Try 'tavex-client --help'.\n";
            return 2;
        }
        if (arguments.help) {
            out << kHelp << tavex::qs(tavex::DeveloperOptions::helpText()) << kHelpEnd;
            return 0;
        }
        if (arguments.version) {
            out << "tavex-client " << tavex::qs(tavex::Session::clientVersion()) << "\n";
            return 0;
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            err << "tavex-client: no display to show the window on (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set); on a machine without one, use 'tavex'.\n";
            return 1;
        }
    }

    // Diagnostics stay quiet unless asked for (QT_LOGGING_RULES="tavex.*.info=true", which
    // overrides this): a first start's "no device identifier yet" is no news to the user.
    // Warnings still reach stderr.
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*.debug=false\ntavex.*.info=false"));
    QApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    // The same name as the command line, so that both use one data folder and one login.
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication::setApplicationVersion(tavex::qs(tavex::Session::clientVersion()));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavex-client"));
    tavex::installTranslations(app);
    tavex::sendCoreLogToQt();
    ::signal(SIGPIPE, SIG_IGN);
    QTextStream err(stderr);

    // Never a folder under "/" for want of a home folder.
    const QString dataDir = QString::fromStdString(tavex::applicationDataFolder());
    if (dataDir.isEmpty()) {
        err << "tavex-client: " << QString::fromStdString(tavex::noDataFolderMessage()) << "\n";
        return 1;
    }
    std::string folderError;
    if (!tavex::ensurePrivateDirectory(dataDir.toStdString(), &folderError))
        err << "tavex-client: " << QString::fromStdString(folderError) << "\n";

    // One window per data folder: a second start brings the first forward.
    tavex::SingleInstance instance(dataDir);
    if (!instance.claim()) {
        const bool raised = instance.raiseRunning();
        err << (raised ? "tavex-client: already running; its window is brought forward.\n"
                       : "tavex-client: already running (it did not answer).\n");
        return 0;
    }

    tavex::AnalyticsStore analytics(dataDir + QStringLiteral("/TavexEvents.db"));
    tavex::SessionConfig config;
    config.dataDir = dataDir.toStdString();
    config.program = "tavex-client";
    config.engine = arguments.developer.engine;
    config.skipNetworkCheck = arguments.developer.skipNetworkCheck;
    // A simulated portal never leads to the real push service: only to one named with
    // --push-url.
    config.pushUrl = arguments.developer.pushUrlOrDefault();
    config.window = true;
    // A new network wakes the keep-alive at once; without the kernel's notices the status
    // refresh still notices within its interval.
    config.watchNetworkChanges = true;
    // The password in the desktop's keyring where one answers (TAVEX_KEYRING=off: the file).
    config.useKeyring = tavex::PasswordKeyring::wantedByEnvironment();
    auto session = std::make_unique<tavex::Session>(std::move(config));

    tavex::TavexMainWindow window;
    auto controller =
        std::make_unique<tavex::TavexClientWSViewController>(window, std::move(session), analytics);
    tavex::TavexClientWSViewController& screen = *controller;
    window.setActions(tavex::TavexMainWindow::actionsFor(screen));
    QObject::connect(&instance, &tavex::SingleInstance::raiseRequested, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });

    // A login, logout or switch made in a terminal shows here within a moment.
    tavex::SettingsFollower follower(dataDir);
    QObject::connect(&follower, &tavex::SettingsFollower::changed, &screen,
                     &tavex::TavexClientWSViewController::settingsChanged);

    tavex::TavexClientWSAppDelegate delegate(window, std::move(controller), analytics);
    // With a tray, hiding the window must not end the client; the window quits by itself when
    // it is closed while logged out.
    if (window.tray()) QApplication::setQuitOnLastWindowClosed(false);
    window.show();
    delegate.didFinishLaunching();
    const int status = app.exec();
    // The controller goes first (with the delegate); the window must not call it after that.
    window.setActions({});
    return status;
}
