#include "ErrorMessages.h"

#include <QStringDecoder>

#include "EngineResult.h"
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
    {engine_result::kPasswordChanged, "TvClient_PwdAmendSuccessed"},
    {engine_result::kPasswordsDiffer, "TvClient_NewAndConfirmPwdDiffer"},
    {engine_result::kTiedUpCannotAmend, "TvClient_TieUpCannotAmend"},
    {engine_result::kSystemBufferFull, "TvClient_SystemBufferFull"},
    {engine_result::kAccountBreakOff, "TvClient_AccountBreakOff"},
    {engine_result::kChargeOrTrafficOver, "TvClient_ChargeOrFluxOver"},
    {engine_result::kInvalidAccountOrPassword, "TvClient_InvalidAccountOrPwd"},
    {engine_result::kPasswordChangeNotAllowed, "TvClient_NotAllowChangePwd"},
    {engine_result::kAccountNotAllowed, "TvClient_AccountNotAllow"},
    {engine_result::kIpNotAllowed, "TvClient_IpNotAllowLogin"},
    {engine_result::kAlreadyOpen, "TvClient_AlreadyOnline"},
    {engine_result::kNoPortal, "TvClient_NotFoundTavex"},
    {engine_result::kUsingNat, "TvClient_UsingNAT"},
    {engine_result::kNetworkError, "TvClient_NetworkError"},
};

}  // namespace

std::optional<QString> errorMessageForCode(int code, const std::string& message,
                                           const std::string& boundIp,
                                           const std::string& boundMac) {
    switch (code) {
        case engine_result::kPortalMessage:
            return portalMessage(message);
        case engine_result::kAppointedMac:
            return L(QStringLiteral("TvClient_UsingAppointedMac")) + QStringLiteral("MAC(") +
                   detailText(boundMac) + QLatin1Char(')');
        case engine_result::kAppointedIp:
            return L(QStringLiteral("TvClient_UsingOnAppointedIp")) + QStringLiteral("IP(") +
                   detailText(boundIp) + QLatin1Char(')');
        case engine_result::kAccountTiedUp:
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
