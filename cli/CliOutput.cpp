#include "CliOutput.h"

#include <QDateTime>
#include <QJsonDocument>

namespace tavex {

CliOutput::CliOutput(QTextStream& out, QTextStream& err, bool json, bool verbose,
                     bool errIsTerminal)
    : out_(out), err_(err), json_(json), verbose_(verbose), errIsTerminal_(errIsTerminal) {}

bool CliOutput::needsEscape(char16_t u) {
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)  // C0, DEL, C1
           || (u >= 0x202a && u <= 0x202e)                   // bidi embeddings and overrides
           || (u >= 0x2066 && u <= 0x2069)                   // bidi isolates
           || u == 0x2028 || u == 0x2029;                    // line and paragraph separators
}

QString CliOutput::plain(const QString& text) {
    QString safe;
    safe.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!needsEscape(u))
            safe += c;
        else if (u < 0x100)
            safe += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else
            safe += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return safe;
}

void CliOutput::result(const QString& line) {
    out_ << plain(line) << '\n';
    out_.flush();
}

void CliOutput::object(const QJsonObject& object) {
    // Outside strings JSON is plain ASCII, so every such character found sits inside a string,
    // where its \u escape means the same character.
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QString safe;
    safe.reserve(text.size());
    for (QChar c : text) {
        if (needsEscape(c.unicode()))
            safe += QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            safe += c;
    }
    out_ << safe << '\n';
    out_.flush();
}

void CliOutput::message(const QString& line) {
    err_ << plain(line) << '\n';
    err_.flush();
}

void CliOutput::progress(const QString& line) {
    if (json_ || !errIsTerminal_) return;
    message(line);
}

void CliOutput::detail(const QString& line) {
    if (!verbose_ || json_ || line.isEmpty()) return;
    message(line);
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
        message(time + QLatin1Char(' ') + fields.value(QStringLiteral("detail")).toString());
}

}  // namespace tavex
