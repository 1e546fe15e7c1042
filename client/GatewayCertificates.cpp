#include "GatewayCertificates.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <utility>

#include "Localization.h"
#include "PrivateFiles.h"
#include "Text.h"

namespace tavex {

namespace {

// Entries per TLS endpoint; "gateways" holds what an older version kept per plain address. It is
// always written, so that such a version still reads the file (it wants that object).
const char* const kEndpointsKey = "endpoints";
const char* const kGatewaysKey = "gateways";

std::string tr(const char* text) {
    return translate("GatewayCertificates", text);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes the entries whose name is of `host`; how many went.
size_t removeHost(std::map<std::string, std::string>& entries, const std::string& host) {
    return std::erase_if(entries, [&](const auto& entry) {
        return GatewayCertificates::hostOf(entry.first) == host;
    });
}

// A JSON string as the file has always been written: UTF-8 as it is, the quote, the backslash
// and control characters escaped.
void appendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// One object of entries, indented by four spaces a level, in the file's layout.
void appendEntries(std::string& out, const char* name,
                   const std::map<std::string, std::string>& entries, bool last) {
    out += "    ";
    appendJsonString(out, name);
    out += ": {\n";
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        out += "        ";
        appendJsonString(out, it->first);
        out += ": ";
        appendJsonString(out, it->second);
        out += std::next(it) == entries.cend() ? "\n" : ",\n";
    }
    out += last ? "    }\n" : "    },\n";
}

}  // namespace

GatewayCertificates::GatewayCertificates(const std::string& settingsFile,
                                         std::function<bool()> strict)
    : strict_(std::move(strict)) {
    if (settingsFile.empty()) return;
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(settingsFile, error);
    if (error) file = settingsFile;
    path_ = file.lexically_normal().parent_path().string() + '/' + kFileName;
}

bool GatewayCertificates::strict() const {
    return strict_ && strict_();
}

std::string GatewayCertificates::endpoint(const std::string& host, unsigned tlsPort) {
    return host + ':' + std::to_string(tlsPort);
}

std::string GatewayCertificates::hostOf(const std::string& address) {
    return address.substr(0, address.find(':'));
}

std::vector<std::string> GatewayCertificates::Pins::forEndpoint(const std::string& at) const {
    if (const auto exact = endpoints.find(at); exact != endpoints.cend()) return {exact->second};
    const std::string host = hostOf(at);
    std::vector<std::string> out;
    for (const std::map<std::string, std::string>* entries : {&endpoints, &older})
        for (const auto& [name, sha256] : *entries)
            if (hostOf(name) == host && !contains(out, sha256)) out.push_back(sha256);
    return out;
}

bool GatewayCertificates::accepts(const Pins& pins, const std::string& at,
                                  const std::string& sha256) {
    const std::vector<std::string> known = pins.forEndpoint(at);
    return known.empty() || contains(known, sha256);
}

bool GatewayCertificates::isFingerprint(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string GatewayCertificates::display(const std::string& sha256) {
    if (!isFingerprint(sha256)) return sha256;
    std::string out;
    out.reserve(95);
    for (size_t i = 0; i < sha256.size(); i += 2) {
        if (i) out += ':';
        for (const char c : sha256.substr(i, 2))
            out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

std::string GatewayCertificates::changedWarning(const std::string& gateway,
                                                const std::string& previous,
                                                const std::string& now) {
    return arg(tr("The certificate of the gateway %1 changed: was %2, now %3."),
               {gateway, display(previous), display(now)});
}

std::string GatewayCertificates::refusalMessage(const std::string& gateway,
                                                const std::string& previous,
                                                const std::string& now) {
    return changedWarning(gateway, previous, now) + ' ' +
           arg(tr("The login was refused before the account and password were sent: this may be "
                  "someone else answering in the gateway's place. If the gateway's certificate "
                  "was renewed on purpose (ask its operator for the new fingerprint), accept the "
                  "new one with 'tavex forget-certificate --gateway %1' and log in again."),
               {hostOf(gateway)});
}

GatewayCertificates::Load GatewayCertificates::load(Pins& pins, std::string* error) const {
    pins = Pins{};
    PrivateFileRead outcome = PrivateFileRead::Missing;
    std::string why;
    const std::optional<std::string> bytes = readPrivateFile(path_, &outcome, &why);
    if (error) *error = why;
    switch (outcome) {
        case PrivateFileRead::Missing:
            return Load::Missing;
        case PrivateFileRead::TooLarge:
            return Load::Unreadable;
        case PrivateFileRead::Failed:
            return Load::Failed;
        case PrivateFileRead::Read:
            break;
    }
    if (!bytes || !isValidUtf8(*bytes)) return Load::Unreadable;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // A hand-edited file with a name twice still reads (the last one counts).
    builder["rejectDupKeys"] = false;
    builder["stackLimit"] = 64;
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(bytes->data(), bytes->data() + bytes->size(), &root, &errors) ||
        !root.isObject())
        return Load::Unreadable;
    // An older version's file has the plain-address entries alone.
    const Json::Value* endpoints =
        root.find(kEndpointsKey, kEndpointsKey + std::char_traits<char>::length(kEndpointsKey));
    const Json::Value* gateways =
        root.find(kGatewaysKey, kGatewaysKey + std::char_traits<char>::length(kGatewaysKey));
    if (!gateways || !gateways->isObject() || (endpoints && !endpoints->isObject()))
        return Load::Unreadable;
    auto take = [](const Json::Value* list, std::map<std::string, std::string>& into) {
        if (!list) return true;
        for (auto it = list->begin(); it != list->end(); ++it) {
            const std::string name = it.name();
            // A half-edited file must not pin a gateway to a value no certificate can have.
            if (name.empty() || !it->isString() || !isFingerprint(it->asString())) return false;
            into[name] = it->asString();
        }
        return true;
    };
    if (!take(endpoints, pins.endpoints) || !take(gateways, pins.older)) {
        pins = Pins{};
        return Load::Unreadable;
    }
    return Load::Read;
}

void GatewayCertificates::setAsideIfStillUnreadable() const {
    // Under the lock, and only if no writer has put a good file in its place since.
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_);
    Pins pins;
    if (lock && load(pins, nullptr) == Load::Unreadable) setAsideUnreadableFile(path_);
}

GatewayCertificates::Pins GatewayCertificates::pins() const {
    // No lock: writers replace the file by an atomic rename, so a read sees one whole version.
    Pins pins;
    if (load(pins, nullptr) == Load::Unreadable) setAsideIfStillUnreadable();
    return pins;
}

std::optional<std::string> GatewayCertificates::fingerprint(const std::string& at) const {
    const std::vector<std::string> known = pins().forEndpoint(at);
    if (known.empty()) return std::nullopt;
    return known.front();
}

std::optional<GatewayCertificates::Pins> GatewayCertificates::strictPins() const {
    if (!strict()) return std::nullopt;
    return pins();
}

bool GatewayCertificates::modify(const std::function<bool(Pins&)>& change) {
    lastError_.clear();
    if (path_.empty()) {
        lastError_ = tr("There is no data folder to keep the gateways' certificates in.");
        return false;
    }
    std::string why;
    const auto failed = [&] {
        lastError_ = why;
        return false;
    };
    if (!ensurePrivateDirectory(std::filesystem::path(path_).parent_path().string(), &why))
        return failed();
    const std::unique_ptr<PrivateFileLock> lock = lockPrivateFile(path_, &why);
    if (!lock) return failed();
    // A write killed half-way left its temporary copy beside the file.
    removeStaleTemporaryFiles(path_);
    Pins pins;
    std::string error;
    switch (load(pins, &error)) {
        case Load::Failed:
            // Writing now would drop every other gateway of a file that may be fine.
            lastError_ = error;
            return false;
        case Load::Unreadable:
            if (!setAsideUnreadableFile(path_)) {
                lastError_ =
                    arg(tr("%1: it cannot be read, and it could not be set aside"), {path_});
                return false;
            }
            pins = Pins{};
            break;
        case Load::Read:
        case Load::Missing:
            break;
    }
    if (!change(pins)) return true;
    std::string text = "{\n";
    appendEntries(text, kEndpointsKey, pins.endpoints, false);
    appendEntries(text, kGatewaysKey, pins.older, true);
    text += "}\n";
    if (!writePrivateFile(path_, text, &why)) return failed();
    return true;
}

bool GatewayCertificates::remember(const std::string& at, const std::string& sha256, Seen& seen) {
    seen = Seen{};
    // A name that is not UTF-8 would make the whole file unreadable at the next read.
    if (!isFingerprint(sha256) || at.empty() || !isValidUtf8(at)) {
        lastError_ = arg(tr("%1: no certificate fingerprint to remember for the gateway \"%2\""),
                         {path_, at});
        return false;
    }
    auto compare = [&](const Pins& pins) {
        const std::vector<std::string> known = pins.forEndpoint(at);
        seen.first = known.empty();
        seen.changed = !seen.first && !contains(known, sha256);
        if (seen.changed) seen.previous = known.front();
    };
    // The common case, a login at a gateway whose certificate is known: nothing changes, so
    // neither the lock nor a write (with its flush to the disk) is needed.
    {
        const Pins now = pins();
        const std::string host = hostOf(at);
        bool olderForHost = false;
        for (const auto& entry : now.older)
            olderForHost = olderForHost || hostOf(entry.first) == host;
        const auto known = now.endpoints.find(at);
        if (!olderForHost && known != now.endpoints.cend() && known->second == sha256) {
            compare(now);
            lastError_.clear();
            return true;
        }
    }
    bool compared = false;
    const bool written = modify([&](Pins& pins) {
        compared = true;
        compare(pins);
        // What an older version kept for this host under its plain address gives way to the
        // endpoint's entry.
        const size_t dropped = removeHost(pins.older, hostOf(at));
        const auto known = pins.endpoints.find(at);
        if (dropped == 0 && known != pins.endpoints.cend() && known->second == sha256)
            return false;  // nothing to write
        pins.endpoints[at] = sha256;
        return true;
    });
    // The file could not be locked or read: compare with what a plain read gives, so that a
    // change is still told.
    if (!compared) compare(pins());
    return written;
}

bool GatewayCertificates::forget(const std::string& gateway, bool* found) {
    const std::string host = hostOf(gateway);
    bool had = false;
    const bool ok = modify([&](Pins& pins) {
        had = removeHost(pins.endpoints, host) + removeHost(pins.older, host) > 0;
        return had;
    });
    if (found) *found = had;
    return ok;
}

}  // namespace tavex
