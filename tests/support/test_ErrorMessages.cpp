/*
 * Checks the user-visible texts in both languages: that each table holds every key, which result
 * codes give which message, how a portal's own text is cleaned, and how a locale or the
 * environment picks a table. The language is global state: the Tables fixture sets it from its
 * parameter and puts English back afterwards, and the Messages tests that switch to Chinese switch
 * back to English right after each read. The environment test rewrites the locale variables and
 * leaves the process with LC_ALL set to C and no LANGUAGE.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "ErrorMessages.h"
#include "Localization.h"

namespace tavex {
namespace {

// Every key the application shows.
const char* const kAllKeys[] = {
    "TvClient_UndefineError",
    "TvClient_UsingAppointedMac",
    "TvClient_PwdAmendSuccessed",
    "TvClient_NewAndConfirmPwdDiffer",
    "TvClient_TieUpCannotAmend",
    "TvClient_SystemBufferFull",
    "TvClient_AccountBreakOff",
    "TvClient_ChargeOrFluxOver",
    "TvClient_UsingOnAppointedIp",
    "TvClient_AccountTieUp",
    "TvClient_InvalidAccountOrPwd",
    "TvClient_NotAllowChangePwd",
    "TvClient_AccountNotAllow",
    "TvClient_IpNotAllowLogin",
    "TvClient_AlreadyOnline",
    "TvClient_NotFoundTavex",
    "TvClient_UsingNAT",
    "TvClient_NetworkError",
    "TvClient_StatusError",
    "Please enter your username",
    "Please enter your password",
    "Tips",
    "OK",
    "UpdateAppTitle",
    "UpdateAppLater",
    "UpdateAppNow",
    "username",
    "password",
    "Username:",
    "Password:",
    "Login",
    "Used time:",
    "Used flux:",
    "Min",
    "MByte",
    "Logout",
    "Remember my password",
    "Sign in Automatically",
    "Reconnect Automatically",
};

// Codes whose message is the table entry of one key.
const std::pair<int, const char*> kPlainCodes[] = {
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

// Lets a test name only the code; the optional result is empty for a code that has no message.
std::optional<std::string> message(int code, const std::string& text = "",
                                   const std::string& ip = "", const std::string& mac = "") {
    return errorMessageForCode(code, text, ip, mac);
}

// One language's table for the length of a test.
class Tables : public ::testing::TestWithParam<Language> {
  protected:
    void SetUp() override { setLanguage(GetParam()); }
    // Puts English back so that a later test does not inherit this case's language.
    void TearDown() override { setLanguage(Language::English); }
    // The table's own entry, or the key when it has none.
    static std::string entry(const char* key) { return translate(kTranslationContext, key); }
    // Whether the table has an entry of its own (an English one may read as its key).
    static bool hasEntry(const char* key) {
        // Walks the raw table, matching both context and source, because translate falls back to
        // the key: entry(key) equal to the key cannot tell a missing entry from an English one
        // that reads the same.
        const strings::Table table = strings::table(GetParam());
        for (size_t i = 0; i < table.size; ++i) {
            if (std::string(table.entries[i].context) == kTranslationContext &&
                std::string(table.entries[i].source) == key)
                return true;
        }
        return false;
    }
};

// L(key) must give the same text as translate in kTranslationContext, so L is checked to read that
// context.
TEST_P(Tables, TableHasEveryKey) {
    for (const char* key : kAllKeys) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(hasEntry(key));
        EXPECT_EQ(L(key), entry(key));
    }
}

// The plain codes ignore the text, IP and MAC they are given. Only -117, -110 and -109 add
// details: MAC, IP, or both, each in brackets after the key's entry.
TEST_P(Tables, EveryCodeOfTheRange) {
    for (const auto& [code, key] : kPlainCodes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(message(code, "portal text", "10.0.0.2", "AA:BB:CC:DD:EE:FF"), entry(key));
    }
    EXPECT_EQ(message(-117, "", "10.0.0.2", "AA:BB:CC:DD:EE:FF"),
              entry("TvClient_UsingAppointedMac") + "MAC(AA:BB:CC:DD:EE:FF)");
    EXPECT_EQ(message(-110, "", "10.0.0.2", "AA:BB:CC:DD:EE:FF"),
              entry("TvClient_UsingOnAppointedIp") + "IP(10.0.0.2)");
    EXPECT_EQ(message(-109, "", "10.0.0.2", "AA:BB:CC:DD:EE:FF"),
              entry("TvClient_AccountTieUp") + "IP(10.0.0.2) MAC(AA:BB:CC:DD:EE:FF)");
    // Empty details still leave their brackets.
    EXPECT_EQ(message(-109), entry("TvClient_AccountTieUp") + "IP() MAC()");
    EXPECT_EQ(message(-117), entry("TvClient_UsingAppointedMac") + "MAC()");
    EXPECT_EQ(message(-110), entry("TvClient_UsingOnAppointedIp") + "IP()");
    // A stray byte in a detail is shown as U+FFFD rather than dropping the detail.
    EXPECT_EQ(message(-110, "", "10.0.\xff.2"),
              entry("TvClient_UsingOnAppointedIp") + "IP(10.0.\xef\xbf\xbd.2)");
    // A gap inside the range: -129 to -118 have no message, while -130 does.
    for (int code = -129; code <= -118; ++code) EXPECT_EQ(message(code), std::nullopt) << code;
}

// Code -130 shows the portal's own text. Spaces, tabs, the ideographic space U+3000 and the
// no-break space U+00A0 are cut from both ends, but line breaks are kept. Text that is blank or
// not valid UTF-8 (a stray byte, a cut sequence, an overlong form, a surrogate) is replaced whole
// by the undefined-error entry, unlike the -110 detail, where a bad byte becomes U+FFFD.
TEST_P(Tables, PortalMessageIsTrimmedOrReplaced) {
    const std::string undefined = entry("TvClient_UndefineError");
    const std::pair<std::string, std::string> cases[] = {
        {"  Account expired  ", "Account expired"},
        {"\t\xe8\xb4\xa6\xe5\x8f\xb7\xe5\x88\xb0\xe6\x9c\x9f\xe3\x80\x80", "账号到期"},
        {"\xc2\xa0no-break\xc2\xa0", "no-break"},
        {"\nline breaks stay\n", "\nline breaks stay\n"},
        {"  \t", undefined},
        {"", undefined},
        {"bad \xff byte", undefined},
        {"cut \xe8\xb4", undefined},
        {"overlong \xc0\xaf", undefined},
        {"surrogate \xed\xa0\x80", undefined},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message(-130, text), expected);
    }
}

// Runs each Tables test once for English and once for Chinese.
INSTANTIATE_TEST_SUITE_P(Languages, Tables,
                         ::testing::Values(Language::English, Language::Chinese));

TEST(Messages, TheTwoLanguagesDiffer) {
    // Reads one key in a language and then returns to English, so the cases stay independent.
    const auto in = [](Language language, const char* key) {
        setLanguage(language);
        std::string text = L(key);
        setLanguage(Language::English);
        return text;
    };
    EXPECT_EQ(in(Language::English, "OK"), "OK");
    EXPECT_EQ(in(Language::Chinese, "OK"), "确定");
    for (const char* key : kAllKeys) {
        // The traffic unit is a symbol, "MiB" in every language.
        if (std::string(key) == "MByte") {
            EXPECT_EQ(in(Language::Chinese, key), "MiB");
            continue;
        }
        // Every other key must really be translated: an English text equal to the Chinese one
        // fails here.
        EXPECT_NE(in(Language::English, key), in(Language::Chinese, key)) << key;
    }
}

TEST(Messages, CodesOutsideTheRangeHaveNone) {
    // Both ends of int and the neighbours of the range, -131 and -100, give no message.
    for (int code : {INT_MIN, -131, -100, 0, 1, INT_MAX})
        EXPECT_EQ(message(code), std::nullopt) << code;
}

// An unknown key shows as itself, and an unknown context gives back its source unchanged. A known
// context other than the application's own also has a Chinese entry.
TEST(Messages, MissingEntryShowsTheKeyAndTextsTheirSource) {
    EXPECT_EQ(L("No such key"), "No such key");
    EXPECT_EQ(translate("NoSuchContext", "Some text %1"), "Some text %1");
    // A text of another context with a Chinese entry: the entry, then the source in English.
    const char* source = "There is no data folder to keep the settings in.";
    setLanguage(Language::Chinese);
    EXPECT_NE(translate("SettingFileController", source), source);
    setLanguage(Language::English);
    EXPECT_EQ(translate("SettingFileController", source), source);
}

TEST(Messages, TheLocaleChoosesTheTable) {
    // Simplified Chinese (zh, zh_CN, zh_SG, zh-Hans) maps to Chinese, while zh_TW and zh-Hant are
    // not known at all. For an unknown locale only the false result is checked, not the language.
    const struct {
        const char* locale;
        bool known;
        Language language;
    } cases[] = {
        {"zh_CN.UTF-8", true, Language::Chinese},
        {"zh_SG", true, Language::Chinese},
        {"zh-Hans-CN", true, Language::Chinese},
        {"zh", true, Language::Chinese},
        {"zh_TW.UTF-8", false, Language::English},
        {"zh-Hant", false, Language::English},
        {"en_GB.UTF-8", true, Language::English},
        {"en", true, Language::English},
        {"fr_FR.UTF-8", false, Language::English},
        {"C", false, Language::English},
        {"", false, Language::English},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        Language language = Language::English;
        EXPECT_EQ(languageForLocale(c.locale, &language), c.known);
        if (c.known) {
            EXPECT_EQ(language, c.language);
        }
    }
}

TEST(Messages, TheEnvironmentChoosesTheTable) {
    const struct {
        const char* lcAll;
        const char* lang;
        const char* language;
        Language expected;
    } cases[] = {
        {"", "zh_CN.UTF-8", "", Language::Chinese},
        {"C", "zh_CN.UTF-8", "", Language::English},            // LC_ALL wins
        {"", "en_US.UTF-8", "fr:zh_CN:en", Language::Chinese},  // the first with a table
        {"", "C", "zh_CN", Language::English},  // LANGUAGE is ignored under the C locale
        {"", "fr_FR.UTF-8", "", Language::English},
        {"", "", "", Language::English},
    };
    // LC_MESSAGES is unset in every case so that only the three variables of the row take part.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll) + "/" + c.lang + "/" + c.language);
        ::setenv("LC_ALL", c.lcAll, 1);
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", c.lang, 1);
        ::setenv("LANGUAGE", c.language, 1);
        EXPECT_EQ(languageFromEnvironment(), c.expected);
    }
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace tavex
