// Trust on first use for the gateways' self-signed certificates: the SHA-256 of the certificate
// each gateway showed, kept per TLS endpoint (the gateway's host and its login port) in a small
// file beside the settings file. The endpoint, not the plain address, is what identifies it: the
// network names the gateway in discovery and may name it differently each time, but the
// certificate comes from the host's TLS port. A host that has a certificate remembered under
// any other name (another port, or an older version's plain-address entry) counts as known.
//
// Strict mode (the default, as for SSH's host keys): a login that meets another certificate
// than the one remembered is refused before the form is sent. With it off, such a login goes
// on, the new certificate replaces the old and the caller says so. Several processes share the
// file (the keep-alive, one-shot commands, the window): every change holds the file's lock, and
// a file that is not ours to read is set aside with one notice (takeFileNotices()).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavex {

class GatewayCertificates {
  public:
    // The file lives in the folder of the settings file `settingsFile` (none when it is empty);
    // `strict` reads that file's switch each time it is asked.
    GatewayCertificates(const std::string& settingsFile, std::function<bool()> strict);

    static constexpr const char* kFileName = "TavexCertificates";

    // Empty when there is no data folder: nothing is remembered and writes fail.
    const std::string& filePath() const { return path_; }
    bool strict() const;

    // "host:port" of a gateway's login port.
    static std::string endpoint(const std::string& host, unsigned tlsPort);
    // The host of a gateway address or an endpoint: the text before the first ':'.
    static std::string hostOf(const std::string& address);

    // What the file holds.
    struct Pins {
        // TLS endpoint -> fingerprint (64 lower-case hex digits).
        std::map<std::string, std::string> endpoints;
        // Entries an older version kept per plain gateway address ("host[:port]"); they still
        // count for their host, and a login there replaces them with the endpoint's entry.
        std::map<std::string, std::string> older;

        // The fingerprints a login at `endpoint` must match: the one remembered for it, else
        // every one remembered for its host under another name. Empty: the host is unknown.
        std::vector<std::string> forEndpoint(const std::string& endpoint) const;
        bool isEmpty() const { return endpoints.empty() && older.empty(); }
        bool operator==(const Pins&) const = default;
    };

    // Everything remembered; empty when the file is missing or cannot be read.
    Pins pins() const;
    // The first fingerprint a login at `endpoint` must match, or no value when its host is
    // unknown.
    std::optional<std::string> fingerprint(const std::string& endpoint) const;
    // What a login must match, read now (the check itself runs on the engine's thread and
    // touches no file): everything remembered in strict mode, no value otherwise.
    std::optional<Pins> strictPins() const;
    // The check for the engine: accepts a certificate of an unknown host or one that matches.
    static bool accepts(const Pins& pins, const std::string& endpoint, const std::string& sha256);

    struct Seen {
        bool first = false;    // nothing was remembered for the host
        bool changed = false;  // another certificate was remembered; it is replaced
        std::string previous;  // when changed: the one remembered before
    };
    // After a login over TLS at `endpoint` showed `sha256`: compares it with what is remembered
    // (into `seen`) and remembers it for the endpoint. False when the file could not be written
    // or the fingerprint is not 64 hex digits (see lastError()); `seen` then still tells what
    // the file held.
    bool remember(const std::string& endpoint, const std::string& sha256, Seen& seen);
    // Forgets every certificate remembered for the host of `gateway` (an address or an
    // endpoint), under whatever name, so that the next login there remembers whatever it
    // meets. `found` tells whether one was remembered. False when the file could not be written.
    bool forget(const std::string& gateway, bool* found = nullptr);

    // Why the last change failed: the path and the reason.
    const std::string& lastError() const { return lastError_; }

    static bool isFingerprint(const std::string& text);
    // "AB:CD:..." as certificate tools show it; anything else is given back as it is.
    static std::string display(const std::string& sha256);
    // "The certificate of the gateway G changed: was A, now B."
    static std::string changedWarning(const std::string& endpoint, const std::string& previous,
                                      const std::string& now);
    // The strict refusal: the gateway, both fingerprints and how to accept the new one.
    static std::string refusalMessage(const std::string& endpoint, const std::string& previous,
                                      const std::string& now);

  private:
    enum class Load { Read, Missing, Unreadable, Failed };
    Load load(Pins& pins, std::string* error) const;
    void setAsideIfStillUnreadable() const;
    // Reads under the lock, lets `change` edit the entries, writes them back when it says so.
    bool modify(const std::function<bool(Pins&)>& change);

    std::function<bool()> strict_;
    std::string path_;
    std::string lastError_;
};

}  // namespace tavex
