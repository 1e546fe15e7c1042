// Reads a command line strictly, the same way for both programs: "--name", "--name=value" and
// "--name value" for an option that takes one, a few one-letter aliases, "--" before plain words.
// An unknown option, a missing value, or a value that is really the next option is an error;
// a value that starts with '-' is written --name=VALUE.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavex {

struct ParsedArguments {
    // name without dashes, value ("" for a flag), in order
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> words;  // everything that is not an option

    bool isSet(const std::string& name) const;
    // The value of the last option of that name.
    std::string value(const std::string& name) const;
};

class ArgumentReader {
  public:
    // For an option name: no value when the option is unknown, else whether it takes a value.
    using Lookup = std::function<std::optional<bool>(const std::string& name)>;

    // `shortNames` maps one-letter aliases ("-h") to option names ("help").
    static bool read(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& shortNames, const Lookup& lookup,
                     ParsedArguments& out, std::string& problem);
};

}  // namespace tavex
