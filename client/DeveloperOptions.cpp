#include "DeveloperOptions.h"

#include <QCoreApplication>
#include <QUrl>

#include "UpdateManager.h"

namespace tavex {

namespace {

// The command line's context, where these messages' translations already live.
QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

bool splitHostPort(const QString& text, std::string& host, unsigned& port, unsigned defaultPort) {
    QString h = text;
    unsigned p = defaultPort;
    const int colon = int(text.lastIndexOf(':'));
    if (colon >= 0) {
        bool ok = false;
        const uint value = text.mid(colon + 1).toUInt(&ok);
        if (!ok || value < 1 || value > 65535) return false;
        p = value;
        h = text.left(colon);
    }
    if (h.isEmpty()) return false;
    host = h.toStdString();
    port = p;
    return true;
}

bool parsePort(const QString& text, unsigned& port) {
    bool ok = false;
    const uint p = text.toUInt(&ok);
    if (!ok || p < 1 || p > 65535) return false;
    port = p;
    return true;
}

}  // namespace

const QList<DeveloperOptions::Option>& DeveloperOptions::options() {
    static const QList<Option> list = {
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

const DeveloperOptions::Option* DeveloperOptions::find(const QString& name) {
    for (const Option& o : options())
        if (name == QLatin1String(o.name)) return &o;
    return nullptr;
}

QString DeveloperOptions::helpText() {
    QString out;
    for (const Option& o : options()) {
        QString head = QStringLiteral("  --") + QLatin1String(o.name);
        if (o.takesValue) head += ' ' + QLatin1String(o.valueName);
        out += head.leftJustified(25) + QLatin1String(o.help) + '\n';
    }
    return out;
}

QString DeveloperOptions::pushUrlOrDefault() const {
    if (!pushUrl.isEmpty()) return pushUrl;
    return simulated ? QString() : QString::fromStdString(UpdateManager::defaultServiceUrl());
}

bool DeveloperOptions::parse(const ParsedArguments& given, QString& problem) {
    auto isSet = [&](const char* name) { return given.isSet(QLatin1String(name)); };
    auto valueOf = [&](const char* name) { return given.value(QLatin1String(name)); };
    if (isSet("probe")) {
        if (!splitHostPort(valueOf("probe"), engine.probeHost, engine.probePort, 80)) {
            problem = tr("--probe wants HOST[:PORT]");
            return false;
        }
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
        const QUrl url(valueOf("push-url"), QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            problem = tr("--push-url wants an http:// or https:// URL");
            return false;
        }
        pushUrl = valueOf("push-url");
    }
    skipNetworkCheck = isSet("skip-network-check");
    if (skipNetworkCheck && !simulated) {
        problem = tr("--skip-network-check is only for a simulated portal (with --probe)");
        return false;
    }
    return true;
}

}  // namespace tavex
