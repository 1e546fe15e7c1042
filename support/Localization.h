// The application's string tables, English and Simplified Chinese, compiled into the program
// from the translation files (support/translations). Texts are UTF-8. A text is found by its
// context and source text (tr), or a message key by itself (L); one without an entry is shown
// as it is given.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "StringTable.h"

namespace tavex {

// The context every message key lives in.
constexpr const char* kTranslationContext = "Tavex";

// The table for a locale name as the environment or a toolkit gives it ("zh_CN.UTF-8",
// "zh-Hans-CN", "en_GB"): Simplified Chinese for Chinese other than the traditional script's
// regions, English for English; no value (nullopt-like false) for a language without a table.
bool languageForLocale(std::string_view locale, Language* language);
// The language the environment asks for: the first of LANGUAGE's list (unless the locale is
// "C" or "POSIX", where the C library ignores it), then LC_ALL, LC_MESSAGES and LANG, that has
// a table; English when none has.
Language languageFromEnvironment();
// The table every later look-up uses (English until set).
void setLanguage(Language language);
Language currentLanguage();

// The text of `source` in `context` in the current table, or `source` itself.
std::string translate(const char* context, const char* source);
// The entry for the message key `key` in the current table, else in the English one, else the
// key itself.
std::string localizedString(std::string_view key);
inline std::string L(std::string_view key) {
    return localizedString(key);
}

// `text` with %1 ... %9 replaced by the arguments in one pass (so an argument holding "%2" is
// left as it is); a number without an argument stays.
std::string arg(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace tavex
