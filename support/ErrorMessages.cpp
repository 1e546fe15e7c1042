/*
 * Turns an engine result code into the localised text a front shows. The switch handles the codes
 * that carry details: the portal's own message, or the bound address and MAC added after the
 * translated text. Every other code is looked up in kPlainMessages, and a code found in neither
 * gives no value. Portal text must already be valid UTF-8 and is trimmed of blanks, while
 * addresses are repaired, so one bad byte does not cost the whole detail.
 */
#include "ErrorMessages.h"

#include <string_view>

#include "EngineResult.h"
#include "Localization.h"
#include "Text.h"

namespace tavex {

namespace {

// Tabs and the Unicode space separators (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F,
// U+205F, U+3000), as UTF-8; line breaks stay.
constexpr std::string_view kBlanks[] = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Gives the byte length of the first listed blank the text starts with, or 0 if there is none.
// Each blank is matched as a whole sequence, so trimming never splits a multi-byte character.
size_t blankAtStart(std::string_view text) {
    for (const std::string_view blank : kBlanks)
        if (text.starts_with(blank)) return blank.size();
    return 0;
}

size_t blankAtEnd(std::string_view text) {
    for (const std::string_view blank : kBlanks)
        if (text.ends_with(blank)) return blank.size();
    return 0;
}

// Trims repeatedly from both ends until no blank is left. For example, "\t ok " becomes "ok", but
// "\nok" stays as it is because line breaks are not blanks.
std::string trimBlanks(std::string_view text) {
    while (const size_t n = blankAtStart(text)) text.remove_prefix(n);
    while (const size_t n = blankAtEnd(text)) text.remove_suffix(n);
    return std::string(text);
}

// Addresses are inserted whatever their bytes; a stray byte becomes U+FFFD rather than dropping
// the whole detail.
std::string detailText(const std::string& bytes) {
    return toValidUtf8(bytes);
}

// A message that is not valid UTF-8 is refused as a whole, unlike detailText, which repairs it. A
// message made only of blanks also falls back to the generic key.
std::string portalMessage(const std::string& bytes) {
    if (!isValidUtf8(bytes)) return L("TvClient_UndefineError");
    const std::string trimmed = trimBlanks(bytes);
    return trimmed.empty() ? L("TvClient_UndefineError") : trimmed;
}

// Codes whose message is one table entry.
struct CodeKey {
    int code;
    const char* key;
};
// Each code appears once, and the first match wins.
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

std::optional<std::string> errorMessageForCode(int code, const std::string& message,
                                               const std::string& boundIp,
                                               const std::string& boundMac) {
    switch (code) {
        case engine_result::kPortalMessage:
            return portalMessage(message);
        case engine_result::kAppointedMac:
            return L("TvClient_UsingAppointedMac") + "MAC(" + detailText(boundMac) + ")";
        case engine_result::kAppointedIp:
            return L("TvClient_UsingOnAppointedIp") + "IP(" + detailText(boundIp) + ")";
        case engine_result::kAccountTiedUp:
            return L("TvClient_AccountTieUp") + "IP(" + detailText(boundIp) + ") MAC(" +
                   detailText(boundMac) + ")";
        default:
            break;
    }
    // A plain linear scan over the table. An unknown code falls through to no value, and the
    // caller decides what to show instead.
    for (const CodeKey& entry : kPlainMessages) {
        if (entry.code == code) return L(entry.key);
    }
    return std::nullopt;
}

}  // namespace tavex
