#include "ErrorMessages.h"

#include <QStringDecoder>

#include "Localization.h"

namespace tavex {

namespace {

// Tabs and the Unicode space separators; line breaks stay.
bool isBlank(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin))) ++begin;
    while (end > begin && isBlank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

// Addresses are inserted whatever their bytes; a stray byte becomes U+FFFD rather than dropping
// the whole detail.
QString detailText(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString portalMessage(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) return L(QStringLiteral("TvClient_UndefineError"));
    const QString trimmed = trimBlanks(text);
    return trimmed.isEmpty() ? L(QStringLiteral("TvClient_UndefineError")) : trimmed;
}

// Codes whose message is one table entry.
struct CodeKey {
    int code;
    const char* key;
};
constexpr CodeKey kPlainMessages[] = {
    {-116, "TvClient_PwdAmendSuccessed"},
    {-115, "TvClient_NewAndConfirmPwdDiffer"},
    {-114, "TvClient_TieUpCannotAmend"},
    {-113, "TvClient_SystemBufferFull"},
    {-112, "TvClient_AccountBreakOff"},
    {-111, "TvClient_ChargeOrFluxOver"},
    {-108, "TvClient_InvalidAccountOrPwd"},
    {-107, "TvClient_NotAllowChangePwd"},
    {-106, "TvClient_AccountNotAllow"},
    {-105, "TvClient_IpNotAllowLogin"},
    {-104, "TvClient_AlreadyOnline"},
    {-103, "TvClient_NotFoundTavex"},
    {-102, "TvClient_UsingNAT"},
    {-101, "TvClient_NetworkError"},
};

}  // namespace

std::optional<QString> errorMessageForCode(int code, const std::string& message,
                                           const std::string& boundIp,
                                           const std::string& boundMac) {
    switch (code) {
        case -130:
            return portalMessage(message);
        case -117:
            return L(QStringLiteral("TvClient_UsingAppointedMac")) + QStringLiteral("MAC(") +
                   detailText(boundMac) + QLatin1Char(')');
        case -110:
            return L(QStringLiteral("TvClient_UsingOnAppointedIp")) + QStringLiteral("IP(") +
                   detailText(boundIp) + QLatin1Char(')');
        case -109:
            return L(QStringLiteral("TvClient_AccountTieUp")) + QStringLiteral("IP(") +
                   detailText(boundIp) + QStringLiteral(") MAC(") + detailText(boundMac) +
                   QLatin1Char(')');
        default:
            break;
    }
    for (const CodeKey& entry : kPlainMessages) {
        if (entry.code == code) return L(QString::fromLatin1(entry.key));
    }
    return std::nullopt;
}

}  // namespace tavex
