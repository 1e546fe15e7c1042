// tavex-client: the desktop window of the portal login client, with its tray icon.
#include <QApplication>
#include <QCommandLineParser>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <memory>

#include "AnalyticsStore.h"
#include "ClientSettings.h"
#include "DeveloperOptions.h"
#include "EngineWorker.h"
#include "Localization.h"
#include "NetworkChangeMonitor.h"
#include "PrivateFiles.h"
#include "SvUDIDTools.h"
#include "TavexAuth.h"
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
    "Settings and the device identity are kept under $XDG_DATA_HOME/tavex\n"
    "(else ~/.local/share/tavex), shared with the command line 'tavex'.\n";

struct Arguments {
    bool help = false;
    bool version = false;
    tavex::DeveloperOptions developer;
};

// The same strict words as the command line: an unknown option or a missing value is a usage
// error, and a value that starts with '-' is written --option=VALUE.
bool parseArguments(const QStringList& arguments, Arguments& out, QString& problem) {
    QList<QPair<QString, QString>> given;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            out.help = true;
            continue;
        }
        if (arg == QLatin1String("--version")) {
            out.version = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            problem = QStringLiteral("unexpected argument '%1'").arg(arg);
            return false;
        }
        QString name = arg.mid(2);
        std::optional<QString> value;
        if (const qsizetype eq = name.indexOf('='); eq >= 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        const tavex::DeveloperOptions::Option* option = tavex::DeveloperOptions::find(name);
        if (!option) {
            problem = QStringLiteral("unknown option '--%1'").arg(name);
            return false;
        }
        if (option->takesValue && !value) {
            if (i + 1 >= arguments.size() || arguments[i + 1].startsWith(QLatin1String("--"))) {
                problem = QStringLiteral("--%1 wants a value").arg(name);
                return false;
            }
            value = arguments[++i];
        } else if (!option->takesValue && value) {
            problem = QStringLiteral("--%1 takes no value").arg(name);
            return false;
        }
        given.append({name, value.value_or(QString())});
    }
    if (out.help || out.version) return true;
    return out.developer.parse(given, problem);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The same name as the command line, so that both use one data folder and one login.
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication::setApplicationVersion(QLatin1String(TavexAuth::kClientVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavex-client"));
    tavex::installTranslations(app);
    ::signal(SIGPIPE, SIG_IGN);

    QTextStream out(stdout), err(stderr);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    Arguments arguments;
    QString problem;
    if (!parseArguments(args, arguments, problem)) {
        err << "tavex-client: " << problem << "\n"
            << "Try 'tavex-client --help'.\n";
        return 2;
    }
    if (arguments.help) {
        out << kHelp << tavex::DeveloperOptions::helpText() << kHelpEnd;
        return 0;
    }
    if (arguments.version) {
        out << "tavex-client " << QCoreApplication::applicationVersion() << "\n";
        return 0;
    }

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QString folderError;
    if (!tavex::ensurePrivateDirectory(dataDir, &folderError))
        err << "tavex-client: " << folderError << "\n";

    tavex::AnalyticsStore analytics(tavex::applicationDataFile(QStringLiteral("TavexEvents.db")));
    tavex::ClientSettings settings;
    tavex::SvUDIDTools identity;
    auto engine =
        std::make_unique<tavex::EngineWorker>(arguments.developer.engine, identity.UDID());

    tavex::TavexMainWindow window;
    tavex::TavexClientWSViewController::Options options;
    if (arguments.developer.skipNetworkCheck) options.onLocalNetwork = [] { return true; };
    auto controller = std::make_unique<tavex::TavexClientWSViewController>(
        window, settings, std::move(engine), analytics, options);
    tavex::TavexClientWSViewController& screen = *controller;
    window.setActions(tavex::TavexMainWindow::actionsFor(screen));

    // A new network wakes the keep-alive at once; without the kernel's notices the status
    // refresh still notices within its interval.
    tavex::NetworkChangeMonitor monitor;
    QObject::connect(&monitor, &tavex::NetworkChangeMonitor::changed, &screen,
                     &tavex::TavexClientWSViewController::networkChanged);
    QString monitorError;
    if (!monitor.start(&monitorError))
        qInfo("network changes are not watched: %s", qPrintable(monitorError));

    tavex::TavexClientWSAppDelegate delegate(window, std::move(controller), analytics);
    // With a tray, hiding the window must not end the client; the window quits by itself when
    // it is closed while logged out.
    if (window.tray()) QApplication::setQuitOnLastWindowClosed(false);
    window.show();
    delegate.didFinishLaunching();
    const int status = app.exec();
    // The controller goes first (with the delegate); the window must not call it after that.
    monitor.stop();
    window.setActions({});
    return status;
}
