#include "LoginPreflight.h"

#include <QCoreApplication>

#include "Localization.h"
#include "TavexAuth.h"

namespace tavex {

std::optional<QString> LoginPreflight::firstProblem(const Input& input) {
    if (!input.onLocalNetwork) return QString::fromStdString(L("TvClient_NetworkError"));
    if (input.account.isEmpty()) return QString::fromStdString(L("Please enter your username"));
    if (input.password.isEmpty()) return QString::fromStdString(L("Please enter your password"));
    // The gateway reads a form cut at its limit as a wrong password; say what is wrong instead.
    const size_t length =
        TavexAuth::loginFormLength(input.account.toStdString(), input.password.toStdString(),
                                   input.deviceIds, input.ssid.toStdString());
    if (length > size_t(TavexAuth::kLoginFormLimit))
        return QCoreApplication::translate(
                   "LoginPreflight",
                   "The account name and password are too long: together with this device's "
                   "details the login form would take %1 bytes, and the gateway accepts at most "
                   "%2.")
            .arg(length)
            .arg(TavexAuth::kLoginFormLimit);
    return std::nullopt;
}

}  // namespace tavex
