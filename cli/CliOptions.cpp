#include "CliOptions.h"

#include <QCoreApplication>

#include "TavexAuth.h"

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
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
    host = h.toStdString();
    return true;
}

bool parsePort(const QString& text, unsigned& port) {
    bool ok = false;
    uint p = text.toUInt(&ok);
    if (!ok || p < 1 || p > 65535) return false;
    port = p;
    return true;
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
        {"probe", true, {}},
        {"tls-port", true, {}},
        {"ntp-port", true, {}},
        {"update", true, {}},
        {"push-url", true, {}},
        {"skip-network-check", false, {}},
    };
    return specs;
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
    if (isSet("probe")) {
        if (!splitHostPort(valueOf("probe"), engine.probeHost, engine.probePort, 80)) {
            problem = tr("--probe wants HOST[:PORT]");
            return false;
        }
        simulated = true;
    }
    if (isSet("tls-port") && !parsePort(valueOf("tls-port"), engine.tlsPort)) {
        problem = tr("--tls-port wants a port from 1 to 65535");
        return false;
    }
    if (isSet("ntp-port") && !parsePort(valueOf("ntp-port"), engine.timePort)) {
        problem = tr("--ntp-port wants a port from 1 to 65535");
        return false;
    }
    if (isSet("update") &&
        !splitHostPort(valueOf("update"), engine.updateHost, engine.updatePort, 80)) {
        problem = tr("--update wants HOST[:PORT]");
        return false;
    }
    pushUrl = valueOf("push-url");
    skipNetworkCheck = isSet("skip-network-check");
    if (skipNetworkCheck && !simulated) {
        problem = tr("--skip-network-check is only for a simulated portal (with --probe)");
        return false;
    }
    return true;
}

}  // namespace tavex
