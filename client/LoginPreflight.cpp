#include "LoginPreflight.h"

#include "Localization.h"
#include "TavexAuth.h"

namespace tavex {

std::optional<std::string> LoginPreflight::firstProblem(const Input& input) {
    if (!input.onLocalNetwork) return L("TvClient_NetworkError");
    if (input.account.empty()) return L("Please enter your username");
    if (input.password.empty()) return L("Please enter your password");
    // The gateway reads a form cut at its limit as a wrong password; say what is wrong instead.
    const size_t length =
        TavexAuth::loginFormLength(input.account, input.password, input.deviceIds, input.ssid);
    if (length > size_t(TavexAuth::kLoginFormLimit))
        return arg(translate("LoginPreflight",
                             "The account name and password are too long: together with this "
                             "device's details the login form would take %1 bytes, and the "
                             "gateway accepts at most %2."),
                   {std::to_string(length), std::to_string(TavexAuth::kLoginFormLimit)});
    return std::nullopt;
}

}  // namespace tavex
