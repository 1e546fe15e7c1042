/*
 * Walks the arguments once, left to right, sorting each into a plain word or a named option with
 * its value. The caller's lookup decides whether a name exists and whether it takes a value, and
 * the first problem ends the walk with a translated message. ParsedArguments keeps the options in
 * command-line order, so isSet scans them all and value returns the last one given.
 */
#include "ArgumentReader.h"

#include "Localization.h"

namespace tavex {

namespace {

std::string tr(const char* text) {
    return translate("TavexCli", text);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A value that is really the next option ("--account --password-stdin"); "-5" stays a value.
bool looksLikeOption(const std::string& value) {
    // Example: "-p" and "--x" count as options; "-5", "-" and "-.5" do not, since only a letter
    // after a single dash makes one.
    if (startsWith(value, "--")) return true;
    if (value.size() < 2 || value[0] != '-') return false;
    const char c = value[1];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool ParsedArguments::isSet(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

std::string ParsedArguments::value(const std::string& name) const {
    // Later repeats overwrite earlier ones, so "--a=1 --a=2" gives "2"; an absent name gives the
    // empty text, the same as a flag.
    std::string v;
    for (const auto& o : options)
        if (o.first == name) v = o.second;
    return v;
}

bool ArgumentReader::read(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& shortNames,
                          const Lookup& lookup, ParsedArguments& out, std::string& problem) {
    bool endOfOptions = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (endOfOptions || !startsWith(arg, "-") || arg == "-") {
            out.words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        std::string name;
        std::optional<std::string> value;
        // Aliases match the whole argument, so "-h" works, but "-hv" and "-h=x" end as unknown
        // options.
        if (const auto alias = shortNames.find(arg); alias != shortNames.end()) {
            name = alias->second;
        } else if (startsWith(arg, "--")) {
            name = arg.substr(2);
            // Only the first '=' splits: "--x=a=b" names x with value "a=b", and "--x=" gives an
            // empty value that still counts as given.
            if (const size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
        } else {
            problem = tavex::arg(tr("unknown option '%1'"), {arg});
            return false;
        }
        const std::optional<bool> takesValue = lookup(name);
        if (!takesValue) {
            problem = tavex::arg(tr("unknown option '--%1'"), {name});
            return false;
        }
        // A value-taking option without '=' takes the next argument, unless none is left or it
        // looks like an option; "--account -5" still takes "-5".
        if (*takesValue && !value) {
            if (i + 1 >= arguments.size() || looksLikeOption(arguments[i + 1])) {
                problem = tavex::arg(
                    tr("--%1 wants a value (write --%1=VALUE for one that starts with '-')"),
                    {name});
                return false;
            }
            // The pre-increment skips the taken value, so it is not read again as a word.
            value = arguments[++i];
        } else if (!*takesValue && value) {
            problem = tavex::arg(tr("--%1 takes no value"), {name});
            return false;
        }
        out.options.emplace_back(name, value.value_or(std::string()));
    }
    return true;
}

}  // namespace tavex
