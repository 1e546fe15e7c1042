/*
 * Parses and describes the developer options that both fronts share. One fixed table drives
 * lookup, help text and the names parse() asks for. parse() checks each given value with the small
 * port and host:port readers below and writes it into `engine`, `simulated` or `pushUrl`. A valid
 * --probe is what sets `simulated`, so it is handled before --skip-network-check, which is refused
 * without it.
 */
#include "DeveloperOptions.h"

#include <cstdlib>

#include "Localization.h"
#include "QtText.h"
#include "UpdateManager.h"
#include "Url.h"

namespace tavex {

namespace {

// The command line's context, where these messages' translations already live.
std::string tr(const char* text) {
    return translate("TavexCli", text);
}

// A port from 1 to 65535 written as decimal digits alone (no sign, no spaces).
bool parsePort(const std::string& text, unsigned& port) {
    // Five digits at most keeps `p` far from overflow; "99999" passes this test and is then
    // refused by the range check.
    if (text.empty() || text.size() > 5) return false;
    unsigned p = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + unsigned(c - '0');
    }
    if (p < 1 || p > 65535) return false;
    port = p;
    return true;
}

// Splits at the last colon: "gw:8080" gives "gw" and 8080, "gw" keeps `defaultPort`, "gw:" fails
// on the empty port, and ":80" fails on the empty host. Outputs are written only on success.
bool splitHostPort(const std::string& text, std::string& host, unsigned& port,
                   unsigned defaultPort) {
    std::string h = text;
    unsigned p = defaultPort;
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (!parsePort(text.substr(colon + 1), p)) return false;
        h = text.substr(0, colon);
    }
    if (h.empty()) return false;
    host = h;
    port = p;
    return true;
}

}  // namespace

const std::vector<DeveloperOptions::Option>& DeveloperOptions::options() {
    static const std::vector<Option> list = {
        {"probe", true, "HOST[:PORT]",
         "web host asked for \"/\" to meet the portal (default port 80)"},
        {"tls-port", true, "N", "the gateway's login port (default 443)"},
        {"ntp-port", true, "N", "the gateway's time service port (default 123)"},
        {"update", true, "HOST[:PORT]", "where the report after each login goes (default port 80)"},
        {"push-url", true, "URL", "the push service for the version check"},
        {"skip-network-check", false, "", "with --probe only: do not require a local network link"},
    };
    return list;
}

const DeveloperOptions::Option* DeveloperOptions::find(const std::string& name) {
    for (const Option& o : options())
        if (name == o.name) return &o;
    return nullptr;
}

std::string DeveloperOptions::helpText() {
    std::string out;
    for (const Option& o : options()) {
        std::string head = std::string("  --") + o.name;
        if (o.takesValue) head += std::string(" ") + o.valueName;
        // Pads the option and value to 25 columns so the help texts line up; a longer head is
        // followed by its help with no space between.
        if (head.size() < 25) head.resize(25, ' ');
        out += head + o.help + '\n';
    }
    return out;
}

std::string DeveloperOptions::pushUrlOrDefault() const {
    if (!pushUrl.empty()) return pushUrl;
    // Empty for a simulated portal, so the version check stays off unless --push-url names a
    // service.
    return simulated ? std::string() : ss(UpdateManager::defaultServiceUrl());
}

bool DeveloperOptions::parse(const ParsedArguments& given, std::string& problem) {
    auto isSet = [&](const char* name) { return given.isSet(name); };
    auto valueOf = [&](const char* name) { return given.value(name); };
    if (isSet("probe")) {
        if (!splitHostPort(valueOf("probe"), engine.probeHost, engine.probePort, 80)) {
            problem = tr("--probe wants HOST[:PORT]");
            return false;
        }
        // Set only after the probe address was accepted; the --skip-network-check test below
        // depends on it.
        simulated = true;
    }
    if (isSet("tls-port") && !parsePort(valueOf("tls-port"), engine.tlsPort)) {
        problem = tr("--tls-port wants a port from 1 to 65535");
        return false;
    }
    if (isSet("ntp-port") && !parsePort(valueOf("ntp-port"), engine.timePort)) {
        problem = tr("--ntp-port wants a port from 1 to 65535");
        return false;
    }
    if (isSet("update") &&
        !splitHostPort(valueOf("update"), engine.updateHost, engine.updatePort, 80)) {
        problem = tr("--update wants HOST[:PORT]");
        return false;
    }
    if (isSet("push-url")) {
        const std::optional<Url> url = parseUrlStrictly(valueOf("push-url"));
        // Anything `parseUrlStrictly` accepts is still refused without a host or with a scheme
        // other than http or https; the text as given is kept, not a rebuilt form.
        if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
            problem = tr("--push-url wants an http:// or https:// URL");
            return false;
        }
        pushUrl = valueOf("push-url");
    }
    // Read on every call, so a second parse without the flag clears it.
    skipNetworkCheck = isSet("skip-network-check");
    if (skipNetworkCheck && !simulated) {
        problem = tr("--skip-network-check is only for a simulated portal (with --probe)");
        return false;
    }
    return true;
}

}  // namespace tavex
