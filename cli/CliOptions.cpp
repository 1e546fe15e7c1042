#include "CliOptions.h"

#include <QCoreApplication>

#include "ArgumentReader.h"
#include "DeveloperOptions.h"
#include "TavexAuth.h"

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

struct CommandOption {
    const char* name;
    bool takesValue;
    QStringList commands;  // empty: every command
};

const QList<CommandOption>& commandOptions() {
    static const QList<CommandOption> own = {
        {"json", false, {}},
        {"verbose", false, {}},
        {"help", false, {}},
        {"version", false, {}},
        {"account", true, {"login"}},
        {"password-stdin", false, {"login"}},
        {"gateway", true, {"login", "status", "logout", "forget-certificate"}},
        {"interval", true, {"watch"}},
    };
    static const QList<CommandOption> all = [] {
        QList<CommandOption> list = own;
        for (const DeveloperOptions::Option& o : DeveloperOptions::options())
            list.append({o.name, o.takesValue, {}});  // every command takes them
        return list;
    }();
    return all;
}

const CommandOption* findOption(const QString& name) {
    for (const CommandOption& s : commandOptions())
        if (name == QLatin1String(s.name)) return &s;
    return nullptr;
}

}  // namespace

const QStringList& CliOptions::commands() {
    static const QStringList list = {
        "login", "status", "logout", "set", "show", "watch", "forget-certificate"};
    return list;
}

bool CliOptions::parse(const QStringList& arguments, QString& problem) {
    // --json first, so that even a usage error before it is answered in JSON.
    json = arguments.contains(QStringLiteral("--json"));
    ParsedArguments given;
    const QMap<QString, QString> shortNames{{"-h", "help"}, {"-v", "verbose"}};
    auto lookup = [](const QString& name) -> std::optional<bool> {
        if (const CommandOption* option = findOption(name)) return option->takesValue;
        return std::nullopt;
    };
    if (!ArgumentReader::read(arguments, shortNames, lookup, given, problem)) return false;
    QStringList words = given.words;

    command = words.isEmpty() ? QString() : words.takeFirst();
    positional = words;
    auto isSet = [&](const char* name) { return given.isSet(QLatin1String(name)); };
    auto valueOf = [&](const char* name) { return given.value(QLatin1String(name)); };
    help = isSet("help");
    version = isSet("version");
    verbose = isSet("verbose");
    if (help || version) return true;
    if (command.isEmpty()) {
        problem = tr("no command given");
        return false;
    }
    if (!commands().contains(command)) {
        problem = tr("unknown command '%1'").arg(command);
        command.clear();
        return false;
    }
    for (const auto& g : given.options) {
        const CommandOption* option = findOption(g.first);
        if (!option->commands.isEmpty() && !option->commands.contains(command)) {
            problem = tr("--%1 belongs to '%2'").arg(g.first, option->commands.join("', '"));
            return false;
        }
    }
    const qsizetype wanted = command == QLatin1String("set") ? 2 : 0;
    if (command == QLatin1String("set") && positional.isEmpty()) {
        // "tavex set" alone shows the settings, like "tavex show".
    } else if (positional.size() != wanted) {
        problem = wanted == 0
                      ? tr("'%1' takes no arguments, got '%2'").arg(command, positional.join(' '))
                      : tr("'set' wants a switch and on or off");
        return false;
    }

    passwordStdin = isSet("password-stdin");
    if (isSet("account")) account = valueOf("account");
    if (isSet("gateway")) {
        gateway = valueOf("gateway").trimmed();
        if (!TavexAuth::isWellFormedGateway(gateway->toStdString())) {
            problem = tr("--gateway wants HOST[:PORT], got '%1'").arg(*gateway);
            return false;
        }
    }
    if (isSet("interval")) {
        bool ok = false;
        interval = valueOf("interval").toInt(&ok);
        if (!ok || interval < 1 || interval > 3600) {
            problem = tr("--interval wants whole seconds from 1 to 3600");
            return false;
        }
    }
    DeveloperOptions developer;
    if (!developer.parse(given, problem)) return false;
    engine = developer.engine;
    simulated = developer.simulated;
    skipNetworkCheck = developer.skipNetworkCheck;
    pushUrl = developer.pushUrlOrDefault();
    return true;
}

}  // namespace tavex
