// What a python3-dbusmock object recorded, read over Qt D-Bus: the calls its clients made, each
// with its method and arguments. Tests of the desktop's services assert on these.
#pragma once

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

namespace testutil {

struct MockCall {
    QString method;
    QVariantList args;

    // As org.freedesktop.Notifications.Notify(app_name, replaces_id, app_icon, summary, body,
    // actions, hints, expire_timeout) has them.
    uint replaces() const { return args.value(1).toUInt(); }
    QString summary() const { return args.value(3).toString(); }
    QString body() const { return args.value(4).toString(); }
    QVariantMap hints() const { return qdbus_cast<QVariantMap>(args.value(6)); }
};

// Calls `method` of the mock's own interface (org.freedesktop.DBus.Mock) on `path` of `service`.
inline QDBusMessage callMock(const QDBusConnection& bus, const QString& service,
                             const QString& path, const QString& method,
                             const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path,
                                                    QStringLiteral("org.freedesktop.DBus.Mock"),
                                                    method);
    m.setArguments(args);
    return QDBusConnection(bus).call(m, QDBus::Block, 5000);
}

// The calls of `method` (every call when empty) the object at `path` recorded, in order.
inline std::vector<MockCall> recordedCalls(const QDBusConnection& bus, const QString& service,
                                           const QString& path, const QString& method = {}) {
    const QDBusMessage reply = callMock(bus, service, path, QStringLiteral("GetCalls"));
    std::vector<MockCall> out;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        ADD_FAILURE() << "GetCalls: " << reply.errorMessage().toStdString();
        return out;
    }
    const QDBusArgument all = reply.arguments().value(0).value<QDBusArgument>();
    all.beginArray();
    while (!all.atEnd()) {
        quint64 when = 0;
        MockCall c;
        all.beginStructure();
        all >> when >> c.method >> c.args;
        all.endStructure();
        if (method.isEmpty() || c.method == method) out.push_back(c);
    }
    all.endArray();
    return out;
}

}  // namespace testutil
