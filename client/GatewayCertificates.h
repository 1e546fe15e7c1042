// Trust on first use for the gateways' self-signed certificates: the SHA-256 of the certificate
// each gateway showed at its last login, kept in a small file beside the settings file. A later
// login that meets another certificate goes on and the new one replaces the old (a renewed
// certificate must not lock users out), and the caller says so; with the "strict-certificate"
// switch on, such a login is refused before the form is sent. Several processes share the file
// (the keep-alive, one-shot commands, the window): every change holds the file's lock, and a
// file that is not ours to read is set aside with one notice (takeFileNotices()).
#pragma once

#include <QMap>
#include <QString>
#include <functional>
#include <optional>

namespace tavex {

class ClientSettings;

class GatewayCertificates {
  public:
    // The file lives in the settings file's folder; strictness is that file's switch. `settings`
    // is not owned and must outlive this object.
    explicit GatewayCertificates(const ClientSettings& settings);

    static constexpr const char* kFileName = "TavexCertificates";

    // Empty when there is no data folder: nothing is remembered and writes fail.
    QString filePath() const { return path_; }
    bool strict() const;

    // Gateway address ("host[:port]", as the engine reports it) -> fingerprint (64 lower-case
    // hex digits). Empty when the file is missing or cannot be read.
    QMap<QString, QString> fingerprints() const;
    std::optional<QString> fingerprint(const QString& gateway) const;
    // What a login must match, read now (the check itself runs on the engine's thread and
    // touches no file): the remembered fingerprints in strict mode, no value otherwise.
    std::optional<QMap<QString, QString>> strictPins() const;

    struct Seen {
        bool first = false;    // nothing was remembered for the gateway
        bool changed = false;  // another certificate was remembered; it is replaced
        QString previous;      // when changed: the one remembered before
    };
    // After a login over TLS at `gateway` showed `sha256`: compares it with the remembered one
    // (into `seen`) and remembers it. False when the file could not be written or the
    // fingerprint is not 64 hex digits (see lastError()); `seen` then still tells what the file
    // held.
    bool remember(const QString& gateway, const QString& sha256, Seen& seen);
    // Forgets the gateway's certificate, so that the next login there remembers whatever it
    // meets. `found` tells whether one was remembered. False when the file could not be written.
    bool forget(const QString& gateway, bool* found = nullptr);

    // Why the last change failed: the path and the reason.
    QString lastError() const { return lastError_; }

    static bool isFingerprint(const QString& text);
    // "AB:CD:..." as certificate tools show it; anything else is given back as it is.
    static QString display(const QString& sha256);
    // "The certificate of the gateway G changed: was A, now B."
    static QString changedWarning(const QString& gateway, const QString& previous,
                                  const QString& now);
    // The strict refusal: the gateway, both fingerprints and how to accept the new one.
    static QString refusalMessage(const QString& gateway, const QString& previous,
                                  const QString& now);

  private:
    enum class Load { Read, Missing, Unreadable, Failed };
    Load load(QMap<QString, QString>& entries, QString* error) const;
    void setAsideIfStillUnreadable() const;
    // Reads under the lock, lets `change` edit the entries, writes them back when it says so.
    bool modify(const std::function<bool(QMap<QString, QString>&)>& change);

    const ClientSettings& settings_;
    QString path_;
    QString lastError_;
};

}  // namespace tavex
