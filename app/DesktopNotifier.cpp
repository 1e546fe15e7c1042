#include "DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

namespace tavex {

Q_LOGGING_CATEGORY(lcNotify, "tavex.notify")

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The standard hints for each kind: the category a desktop may file it under, how urgent it is
// (a critical one stays until the user dismisses it), and whether it may vanish from the
// notification list once seen.
QVariantMap hintsFor(DesktopNotifier::Kind kind) {
    using Kind = DesktopNotifier::Kind;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"),
                 QString::fromLatin1(DesktopNotifier::kDesktopEntry));
    uchar urgency = 1;  // normal
    switch (kind) {
        case Kind::LoginLost:
            hints.insert(QStringLiteral("category"), QStringLiteral("network.disconnected"));
            break;
        case Kind::LoginBack:
            hints.insert(QStringLiteral("category"), QStringLiteral("network.connected"));
            hints.insert(QStringLiteral("transient"), true);
            break;
        case Kind::ReconnectGivenUp:
            hints.insert(QStringLiteral("category"), QStringLiteral("network.error"));
            urgency = 2;  // critical: nothing will happen until the user acts
            break;
        case Kind::CertificateChanged:
            hints.insert(QStringLiteral("category"), QStringLiteral("network.error"));
            break;
        case Kind::VersionOffered:
            break;
        case Kind::StillRunningInTray:
            hints.insert(QStringLiteral("transient"), true);
            break;
    }
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(urgency));
    return hints;
}

// Control characters other than line breaks and tabs (which a service may take for markup or
// refuse) become spaces; the text is cut to `maxLength` characters with an ellipsis.
QString cleaned(const QString& text, int maxLength) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), maxLength + 1));
    for (QChar c : text) {
        if (c == u'\n' || c == u'\t')
            out += c;
        else if (c.category() == QChar::Other_Control)
            out += u' ';
        else
            out += c;
    }
    if (out.size() > maxLength) {
        out.truncate(maxLength - 1);
        // Never end on half a surrogate pair.
        if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
        out += QChar(0x2026);
    }
    return out;
}

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    // A notification the user dismissed (or the service expired) is not replaced: the next one
    // of its kind starts afresh.
    if (bus_.isConnected())
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() = default;

QString DesktopNotifier::plainBody(const QString& text, bool serviceReadsMarkup, int maxLength) {
    const QString body = cleaned(text, maxLength);
    return serviceReadsMarkup ? body.toHtmlEscaped() : body;
}

void DesktopNotifier::notify(Kind kind, const QString& summary, const QString& body) {
    Slot& slot = byKind_[static_cast<int>(kind)];
    slot.waiting = Request{summary, body};
    slot.hasWaiting = true;
    if (!markup_) {
        askCapabilities();
        return;  // sent once the service has said whether it reads markup
    }
    if (!slot.inFlight) flush();
}

bool DesktopNotifier::notifyOnce(Kind kind, const QString& summary, const QString& body,
                                 bool alreadyShown) {
    if (alreadyShown) return false;
    notify(kind, summary, body);
    return true;
}

void DesktopNotifier::withdraw(Kind kind) {
    Slot& slot = byKind_[static_cast<int>(kind)];
    slot.hasWaiting = false;
    if (slot.inFlight) slot.withdrawWhenShown = true;
    close(slot);
}

void DesktopNotifier::close(Slot& slot) {
    if (slot.id == 0 || !bus_.isConnected()) return;
    QDBusMessage m = call(QStringLiteral("CloseNotification"));
    m << slot.id;
    slot.id = 0;
    // The answer carries nothing; a service that is gone has nothing to take away.
    bus_.asyncCall(m, timeoutMs_);
}

void DesktopNotifier::askCapabilities() {
    if (askingCapabilities_) return;
    if (!bus_.isConnected()) {
        markup_ = false;
        flush();
        return;
    }
    askingCapabilities_ = true;
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(call(QStringLiteral("GetCapabilities")), timeoutMs_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        askingCapabilities_ = false;
        QDBusPendingReply<QStringList> reply = *w;
        // Without an answer, plain text: a service that reads markup shows it as typed, one
        // that does not would show escapes.
        markup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        flush();
    });
}

// Sends what is waiting for every kind that has nothing on its way.
void DesktopNotifier::flush() {
    for (auto it = byKind_.begin(); it != byKind_.end(); ++it) {
        Slot& slot = it.value();
        if (slot.inFlight || !slot.hasWaiting) continue;
        const Request request = std::move(slot.waiting);
        slot.hasWaiting = false;
        send(static_cast<Kind>(it.key()), request);
    }
}

void DesktopNotifier::send(Kind kind, const Request& request) {
    Slot& slot = byKind_[static_cast<int>(kind)];
    if (!bus_.isConnected()) {
        // No session bus at all (an ssh session): a call would never finish. Said after
        // returning, like every other outcome.
        unavailable(bus_.lastError().isValid() ? bus_.lastError().message()
                                               : QStringLiteral("no session bus"));
        QMetaObject::invokeMethod(
            this, [this, kind] { emit failed(kind, QStringLiteral("no session bus")); },
            Qt::QueuedConnection);
        return;
    }
    QDBusMessage m = call(QStringLiteral("Notify"));
    m << QString::fromLatin1(kAppName) << slot.id << QString::fromLatin1(kIconName)
      << plainBody(request.summary, false, kMaxSummaryLength)
      << plainBody(request.body, markup_.value_or(false)) << QStringList() << hintsFor(kind)
      << qint32(-1);
    slot.inFlight = true;
    slot.withdrawWhenShown = false;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, timeoutMs_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, kind](QDBusPendingCallWatcher* w) { onNotified(kind, w); });
}

void DesktopNotifier::onNotified(Kind kind, QDBusPendingCallWatcher* call) {
    call->deleteLater();
    Slot& slot = byKind_[static_cast<int>(kind)];
    slot.inFlight = false;
    QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        const QString reason = reply.error().message();
        unavailable(reason);
        emit failed(kind, reason);
    } else {
        slot.id = reply.value();
        emit shown(kind, slot.id);
        if (slot.withdrawWhenShown && !slot.hasWaiting) close(slot);
    }
    slot.withdrawWhenShown = false;
    flush();
}

void DesktopNotifier::unavailable(const QString& reason) {
    // Once per run: a desktop without a notification service is not an error.
    if (loggedUnavailable_) return;
    qCInfo(lcNotify) << "no notification service answered:" << reason;
    loggedUnavailable_ = true;
}

void DesktopNotifier::onClosed(uint id, uint /*reason*/) {
    for (Slot& slot : byKind_)
        if (slot.id == id) slot.id = 0;
}

}  // namespace tavex
