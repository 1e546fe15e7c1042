// The checks made before a login, in the order the window makes them: a local network, an
// account, a password, and a login form that fits the protocol's limit. The first that fails
// gives the message shown; no request is sent then. Texts are UTF-8.
#pragma once

#include <optional>
#include <string>

namespace tavex {

class LoginPreflight {
  public:
    struct Input {
        bool onLocalNetwork = false;
        std::string account;
        std::string password;
        std::string deviceIds;  // the engine's device identifier list, part of the form
        std::string ssid;
    };

    // The message for the first check that fails, or no value when the login may go ahead.
    static std::optional<std::string> firstProblem(const Input& input);
};

}  // namespace tavex
