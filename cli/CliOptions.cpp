#include "CliOptions.h"

#include <QCoreApplication>

#include "ArgumentReader.h"
#include "DeveloperOptions.h"
#include "QtText.h"
#include "Session.h"
#include "TavexCli.h"

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

// Options every command takes; a command's own are in its row of cliCommands().
const QStringList& commonOptions() {
    static const QStringList list = {"json", "verbose", "help", "version"};
    return list;
}

const QStringList& optionsTakingValues() {
    static const QStringList list = {"account", "gateway", "interval", "days"};
    return list;
}

// Whether `name` is an option at all, and whether it takes a value.
std::optional<bool> lookupOption(const QString& name) {
    if (commonOptions().contains(name)) return false;
    if (const DeveloperOptions::Option* o = DeveloperOptions::find(ss(name))) return o->takesValue;
    for (const CliCommand& c : cliCommands())
        if (c.options.contains(name)) return optionsTakingValues().contains(name);
    return std::nullopt;
}

// The commands that take `name` as an option of their own.
QStringList commandsTaking(const QString& name) {
    QStringList names;
    for (const CliCommand& c : cliCommands())
        if (c.options.contains(name)) names << QString::fromLatin1(c.name);
    return names;
}

}  // namespace

bool CliOptions::parse(const QStringList& arguments, QString& problem) {
    // --json first, so that even a usage error before it is answered in JSON.
    json = arguments.contains(QStringLiteral("--json"));
    ParsedArguments given;
    const std::map<std::string, std::string> shortNames{{"-h", "help"}, {"-v", "verbose"}};
    std::vector<std::string> args;
    for (const QString& a : arguments) args.push_back(ss(a));
    const auto lookup = [](const std::string& name) { return lookupOption(qs(name)); };
    std::string why;
    if (!ArgumentReader::read(args, shortNames, lookup, given, why)) {
        problem = qs(why);
        return false;
    }
    QStringList words = qs(given.words);

    command = words.isEmpty() ? QString() : words.takeFirst();
    positional = words;
    auto isSet = [&](const char* name) { return given.isSet(name); };
    auto valueOf = [&](const char* name) { return qs(given.value(name)); };
    help = isSet("help");
    version = isSet("version");
    verbose = isSet("verbose");
    if (help || version) return true;
    if (command.isEmpty()) {
        problem = tr("no command given");
        return false;
    }
    const CliCommand* row = findCliCommand(command);
    if (!row) {
        problem = tr("unknown command '%1'").arg(command);
        command.clear();
        return false;
    }
    for (const auto& option : given.options) {
        const QString name = qs(option.first);
        if (commonOptions().contains(name) || DeveloperOptions::find(option.first) ||
            row->options.contains(name))
            continue;
        problem = tr("--%1 belongs to '%2'").arg(name, commandsTaking(name).join("', '"));
        return false;
    }
    if (!row->wordCounts.contains(int(positional.size()))) {
        problem = row->wordsProblem
                      ? tr(row->wordsProblem)
                      : tr("'%1' takes no arguments, got '%2'").arg(command, positional.join(' '));
        return false;
    }

    passwordStdin = isSet("password-stdin");
    if (isSet("account")) account = valueOf("account");
    if (isSet("gateway")) {
        gateway = valueOf("gateway").trimmed();
        if (!Session::isWellFormedGateway(ss(*gateway))) {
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
    if (isSet("days")) {
        bool ok = false;
        days = valueOf("days").toInt(&ok);
        if (!ok || days < 1 || days > kMaxDays) {
            problem = tr("--days wants a whole number of days from 1 to %1").arg(kMaxDays);
            return false;
        }
    }
    DeveloperOptions developer;
    if (!developer.parse(given, why)) {
        problem = qs(why);
        return false;
    }
    engine = developer.engine;
    simulated = developer.simulated;
    skipNetworkCheck = developer.skipNetworkCheck;
    pushUrl = qs(developer.pushUrlOrDefault());
    return true;
}

}  // namespace tavex
