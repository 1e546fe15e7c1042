// The developer options both fronts accept, for a simulated portal on this machine: where the
// engine sends its probe, login, time query and update report, the push service, and leave to
// skip the local-network check. Parsed here once so that `tavex` and `tavex-client` agree.
#pragma once

#include <string>
#include <vector>

#include "ArgumentReader.h"
#include "EngineConfig.h"

namespace tavex {

struct DeveloperOptions {
    EngineConfig engine;
    bool simulated = false;  // --probe given
    bool skipNetworkCheck = false;
    std::string pushUrl;

    // Where the version check asks: --push-url, else the built-in push service; empty (no
    // check) for a simulated portal without --push-url, which must not reach the real service.
    std::string pushUrlOrDefault() const;

    struct Option {
        const char* name;  // without the leading "--"
        bool takesValue;
        const char* valueName;
        const char* help;
    };
    // Every developer option, in the order the help lists them.
    static const std::vector<Option>& options();
    static const Option* find(const std::string& name);
    // The help lines describing them, one option a line, indented by two spaces.
    static std::string helpText();

    // Takes the developer options among `given` (the last of a name counts; other names are
    // passed over). False with `problem` set when a value is not
    // usable; nothing is half-applied then that a caller goes on with.
    bool parse(const ParsedArguments& given, std::string& problem);
};

}  // namespace tavex
