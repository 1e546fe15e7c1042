#include "CliOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "ArgumentReader.h"
#include "DeveloperOptions.h"
#include "Localization.h"
#include "Session.h"
#include "TavexCli.h"

namespace tavex {

namespace {

std::string tr(const char* text) {
    return translate("TavexCli", text);
}

template <typename T, typename U>
bool contains(const std::vector<T>& list, const U& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Options every command takes; a command's own are in its row of cliCommands().
const std::vector<std::string>& commonOptions() {
    static const std::vector<std::string> list = {"json", "verbose", "help", "version"};
    return list;
}

const std::vector<std::string>& optionsTakingValues() {
    static const std::vector<std::string> list = {"account", "gateway", "interval", "days"};
    return list;
}

// Whether `name` is an option at all, and whether it takes a value.
std::optional<bool> lookupOption(const std::string& name) {
    if (contains(commonOptions(), name)) return false;
    if (const DeveloperOptions::Option* o = DeveloperOptions::find(name)) return o->takesValue;
    for (const CliCommand& c : cliCommands())
        if (contains(c.options, name)) return contains(optionsTakingValues(), name);
    return std::nullopt;
}

// The commands that take `name` as an option of their own, as "a', 'b".
std::string commandsTaking(const std::string& name) {
    std::string names;
    for (const CliCommand& c : cliCommands()) {
        if (!contains(c.options, name)) continue;
        if (!names.empty()) names += "', '";
        names += c.name;
    }
    return names;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<long long> wholeNumber(const std::string& text) {
    const std::string t = trimmed(text);
    size_t digits = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    if (digits >= t.size()) return std::nullopt;
    for (size_t i = digits; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return v;
}

bool CliOptions::parse(const std::vector<std::string>& arguments, std::string& problem) {
    // --json first, so that even a usage error before it is answered in JSON.
    json = contains(arguments, "--json");
    ParsedArguments given;
    const std::map<std::string, std::string> shortNames{{"-h", "help"}, {"-v", "verbose"}};
    if (!ArgumentReader::read(arguments, shortNames, lookupOption, given, problem)) return false;
    const std::vector<std::string>& words = given.words;

    command = words.empty() ? std::string() : words.front();
    positional.assign(words.empty() ? words.end() : words.begin() + 1, words.end());
    auto isSet = [&](const char* name) { return given.isSet(name); };
    auto valueOf = [&](const char* name) { return given.value(name); };
    help = isSet("help");
    version = isSet("version");
    verbose = isSet("verbose");
    if (help || version) return true;
    if (command.empty()) {
        problem = tr("no command given");
        return false;
    }
    const CliCommand* row = findCliCommand(command);
    if (!row) {
        problem = arg(tr("unknown command '%1'"), {command});
        command.clear();
        return false;
    }
    for (const auto& g : given.options) {
        const std::string name = g.first;
        if (contains(commonOptions(), name) || DeveloperOptions::find(g.first) ||
            contains(row->options, name))
            continue;
        problem = arg(tr("--%1 belongs to '%2'"), {name, commandsTaking(name)});
        return false;
    }
    if (!contains(row->wordCounts, static_cast<int>(positional.size()))) {
        std::string extra;
        for (const std::string& w : positional) extra += (extra.empty() ? "" : " ") + w;
        problem = row->wordsProblem ? tr(row->wordsProblem)
                                    : arg(tr("'%1' takes no arguments, got '%2'"), {command, extra});
        return false;
    }

    passwordStdin = isSet("password-stdin");
    if (isSet("account")) account = valueOf("account");
    if (isSet("gateway")) {
        gateway = trimmed(valueOf("gateway"));
        if (!Session::isWellFormedGateway(*gateway)) {
            problem = arg(tr("--gateway wants HOST[:PORT], got '%1'"), {*gateway});
            return false;
        }
    }
    if (isSet("interval")) {
        const std::optional<long long> n = wholeNumber(valueOf("interval"));
        if (!n || *n < 1 || *n > 3600) {
            problem = tr("--interval wants whole seconds from 1 to 3600");
            return false;
        }
        interval = static_cast<int>(*n);
    }
    if (isSet("days")) {
        const std::optional<long long> n = wholeNumber(valueOf("days"));
        if (!n || *n < 1 || *n > kMaxDays) {
            problem = arg(tr("--days wants a whole number of days from 1 to %1"),
                          {std::to_string(kMaxDays)});
            return false;
        }
        days = static_cast<int>(*n);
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
