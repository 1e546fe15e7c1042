// The command line's words: the command, its options and their values, checked strictly so that
// a mistyped line is a usage error rather than a stored setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EngineConfig.h"

namespace tavex {

struct CliOptions {
    std::string command;
    std::vector<std::string> positional;  // after the command
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> account;
    bool passwordStdin = false;
    std::optional<std::string> gateway;
    int interval = 30;
    // `usage`: how many days up to today (the daily readings keep 400).
    int days = 30;
    static constexpr int kMaxDays = 400;
    EngineConfig engine;
    bool simulated = false;  // --probe given
    bool skipNetworkCheck = false;
    std::string pushUrl;

    // Parses the arguments (without the program name). On a usage error returns false and sets
    // `problem`; `json` and `command` are still filled as far as they were read, so the error
    // can be given in the form asked for.
    bool parse(const std::vector<std::string>& arguments, std::string& problem);
};

// A whole number in decimal, with an optional sign and blanks around it; no value for anything
// else or what a long long cannot hold.
std::optional<long long> wholeNumber(const std::string& text);

}  // namespace tavex
