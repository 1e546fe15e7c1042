#include "CliOptions.h"

#include <QCoreApplication>

#include "DeveloperOptions.h"
#include "TavexAuth.h"

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

struct OptionSpec {
    const char* name;
    bool takesValue;
    QStringList commands;  // empty: every command
};

const QList<OptionSpec>& optionSpecs() {
    static const QList<OptionSpec> specs = {
        {"json", false, {}},
        {"verbose", false, {}},
        {"help", false, {}},
        {"version", false, {}},
        {"account", true, {"login"}},
        {"password-stdin", false, {"login"}},
        {"gateway", true, {"login", "status", "logout"}},
        {"interval", true, {"watch"}},
    };
    static const QList<OptionSpec> all = [] {
        QList<OptionSpec> list = specs;
        for (const DeveloperOptions::Option& o : DeveloperOptions::options())
            list.append({o.name, o.takesValue, {}});  // every command takes them
        return list;
    }();
    return all;
}

const OptionSpec* findSpec(const QString& name) {
    for (const OptionSpec& s : optionSpecs())
        if (name == QLatin1String(s.name)) return &s;
    return nullptr;
}

// A value that is really the next option ("--account --password-stdin") or nothing at all.
bool looksLikeOption(const QString& value) {
    return value.startsWith(QLatin1String("--")) ||
           (value.size() >= 2 && value[0] == '-' && value[1].isLetter());
}

}  // namespace

const QStringList& CliOptions::commands() {
    static const QStringList list = {"login", "status", "logout", "set", "show", "watch"};
    return list;
}

bool CliOptions::parse(const QStringList& arguments, QString& problem) {
    // --json first, so that even a usage error before it is answered in JSON.
    json = arguments.contains(QStringLiteral("--json"));
    QList<QPair<QString, QString>> given;  // option name, value
    QStringList words;
    bool endOfOptions = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (endOfOptions || !arg.startsWith('-') || arg == QLatin1String("-")) {
            words.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            endOfOptions = true;
            continue;
        }
        QString name;
        std::optional<QString> value;
        if (arg == QLatin1String("-h")) {
            name = QStringLiteral("help");
        } else if (arg == QLatin1String("-v")) {
            name = QStringLiteral("verbose");
        } else if (arg.startsWith(QLatin1String("--"))) {
            name = arg.mid(2);
            const qsizetype eq = name.indexOf('=');
            if (eq >= 0) {
                value = name.mid(eq + 1);
                name = name.left(eq);
            }
        } else {
            problem = tr("unknown option '%1'").arg(arg);
            return false;
        }
        const OptionSpec* spec = findSpec(name);
        if (!spec) {
            problem = tr("unknown option '--%1'").arg(name);
            return false;
        }
        if (spec->takesValue && !value) {
            if (i + 1 >= arguments.size() || looksLikeOption(arguments[i + 1])) {
                problem = tr("--%1 wants a value (write --%1=VALUE for one that starts with '-')")
                              .arg(name);
                return false;
            }
            value = arguments[++i];
        } else if (!spec->takesValue && value) {
            problem = tr("--%1 takes no value").arg(name);
            return false;
        }
        given.append({name, value.value_or(QString())});
    }

    command = words.isEmpty() ? QString() : words.takeFirst();
    positional = words;
    auto isSet = [&](const char* name) {
        for (const auto& g : given)
            if (g.first == QLatin1String(name)) return true;
        return false;
    };
    auto valueOf = [&](const char* name) {
        QString v;
        for (const auto& g : given)
            if (g.first == QLatin1String(name)) v = g.second;  // the last one counts
        return v;
    };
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
    for (const auto& g : given) {
        const OptionSpec* spec = findSpec(g.first);
        if (!spec->commands.isEmpty() && !spec->commands.contains(command)) {
            problem = tr("--%1 belongs to '%2'").arg(g.first, spec->commands.join("', '"));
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
    pushUrl = developer.pushUrl;
    return true;
}

}  // namespace tavex
