#include "CliOutput.h"

#include <QDateTime>
#include <QJsonDocument>

namespace tavex {

CliOutput::CliOutput(QTextStream& out, QTextStream& err, bool json, bool verbose,
                     bool errIsTerminal)
    : out_(out), err_(err), json_(json), verbose_(verbose), errIsTerminal_(errIsTerminal) {}

QString CliOutput::plain(const QString& text) {
    QString safe;
    safe.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)) {
            safe += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        } else {
            safe += c;
        }
    }
    return safe;
}

void CliOutput::result(const QString& line) {
    out_ << line << '\n';
    out_.flush();
}

void CliOutput::object(const QJsonObject& object) {
    out_ << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    out_.flush();
}

void CliOutput::message(const QString& line) {
    err_ << line << '\n';
    err_.flush();
}

void CliOutput::progress(const QString& line) {
    if (json_ || !errIsTerminal_) return;
    message(line);
}

void CliOutput::detail(const QString& line) {
    if (!verbose_ || json_ || line.isEmpty()) return;
    message(plain(line));
}

void CliOutput::event(const QString& name, const QString& text, QJsonObject fields) {
    const QString time = QDateTime::currentDateTime().toString(Qt::ISODate);
    if (json_) {
        fields.insert(QStringLiteral("at"), time);
        fields.insert(QStringLiteral("event"), name);
        fields.insert(QStringLiteral("message"), text);
        object(fields);
        return;
    }
    message(time + QLatin1Char(' ') + text);
    if (verbose_ && fields.contains(QStringLiteral("detail")))
        message(time + QLatin1Char(' ') + plain(fields.value(QStringLiteral("detail")).toString()));
}

}  // namespace tavex
