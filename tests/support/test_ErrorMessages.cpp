#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>
#include <climits>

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

std::optional<QString> message(int code, const std::string& text = "", const std::string& ip = "",
                               const std::string& mac = "") {
    return errorMessageForCode(code, text, ip, mac);
}

// Installs one language's table for the length of a test.
class Language : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        translator_ = loadTranslator(QLocale(QString::fromLatin1(GetParam())));
        ASSERT_TRUE(translator_);
        ASSERT_TRUE(QCoreApplication::installTranslator(translator_.get()));
    }
    void TearDown() override {
        if (translator_) QCoreApplication::removeTranslator(translator_.get());
    }
    // The table's own entry, or empty when it has none.
    QString entry(const char* key) const {
        return translator_->translate(kTranslationContext, key);
    }

    std::unique_ptr<QTranslator> translator_;
};

TEST_P(Language, TableHasEveryKey) {
    for (const char* key : kAllKeys) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(entry(key).isEmpty());
        EXPECT_EQ(L(key), entry(key));
    }
}

TEST_P(Language, EveryCodeOfTheRange) {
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
    for (int code = -129; code <= -118; ++code) EXPECT_EQ(message(code), std::nullopt) << code;
}

TEST_P(Language, PortalMessageIsTrimmedOrReplaced) {
    const QString undefined = entry("TvClient_UndefineError");
    const std::pair<std::string, QString> cases[] = {
        {"  Account expired  ", "Account expired"},
        {"\t\xe8\xb4\xa6\xe5\x8f\xb7\xe5\x88\xb0\xe6\x9c\x9f\xe3\x80\x80",
         QString::fromUtf8("账号到期")},
        {"\xc2\xa0no-break\xc2\xa0", "no-break"},
        {"\nline breaks stay\n", "\nline breaks stay\n"},
        {"  \t", undefined},
        {"", undefined},
        {"bad \xff byte", undefined},
        {"cut \xe8\xb4", undefined},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message(-130, text), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, Language, ::testing::Values("en_US", "zh_CN"));

TEST(Messages, TheTwoLanguagesDiffer) {
    auto english = loadTranslator(QLocale("en_GB"));
    auto chinese = loadTranslator(QLocale("zh_CN"));
    ASSERT_TRUE(english && chinese);
    EXPECT_EQ(english->translate(kTranslationContext, "OK"), "OK");
    EXPECT_EQ(chinese->translate(kTranslationContext, "OK"), QString::fromUtf8("确定"));
    for (const char* key : kAllKeys) {
        // The traffic unit is a symbol, "MiB" in every language.
        if (QLatin1String(key) == QLatin1String("MByte")) {
            EXPECT_EQ(chinese->translate(kTranslationContext, key), "MiB");
            continue;
        }
        EXPECT_NE(english->translate(kTranslationContext, key),
                  chinese->translate(kTranslationContext, key))
            << key;
    }
}

TEST(Messages, CodesOutsideTheRangeHaveNone) {
    for (int code : {INT_MIN, -131, -100, 0, 1, INT_MAX})
        EXPECT_EQ(message(code), std::nullopt) << code;
}

TEST(Messages, MissingEntryShowsTheKey) {
    // No table installed here.
    EXPECT_EQ(L("TvClient_NetworkError"), "TvClient_NetworkError");
    EXPECT_EQ(message(-101), QString("TvClient_NetworkError"));
    EXPECT_EQ(message(-109, "", "1.2.3.4", "m"),
              QString("TvClient_AccountTieUpIP(1.2.3.4) MAC(m)"));
    EXPECT_EQ(L("No such key"), "No such key");
}

TEST(Messages, InstallFollowsTheLocaleAndReplacesTheEarlierTable) {
    auto* app = QCoreApplication::instance();
    ASSERT_TRUE(app);
    ASSERT_TRUE(installTranslations(*app, QLocale("zh_CN")));
    EXPECT_EQ(L("Tips"), QString::fromUtf8("提示"));
    ASSERT_TRUE(installTranslations(*app, QLocale("fr_FR")));  // no French table: English
    EXPECT_EQ(L("Tips"), "Notice");
    ASSERT_TRUE(installTranslations(*app, QLocale("en_US")));
    EXPECT_EQ(L("Tips"), "Notice");
    // Undo for the other tests: the installed table belongs to the application object.
    for (QTranslator* t : app->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(t);
        delete t;
    }
    EXPECT_EQ(L("Tips"), "Tips");
}

}  // namespace
}  // namespace tavex
