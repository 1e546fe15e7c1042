// The checks made before a login, in the order the window makes them: a local network, an
// account, a password, and a login form that fits the protocol's limit. The first that fails
// gives the message shown; no request is sent then.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace tavex {

class LoginPreflight {
  public:
    struct Input {
        bool onLocalNetwork = false;
        QString account;
        QString password;
        std::string deviceIds;  // the engine's device identifier list, part of the form
        QString ssid;
    };

    // The message for the first check that fails, or no value when the login may go ahead.
    static std::optional<QString> firstProblem(const Input& input);
};

}  // namespace tavex
