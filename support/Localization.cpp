/*
 * Keeps the process-wide language in an atomic and looks texts up in the compiled-in string tables
 * by binary search on context, then source. languageFromEnvironment maps the locale variables to a
 * Language through languageForLocale. translate and localizedString read the current language on
 * each call, so setLanguage affects only later look-ups. arg fills numbered placeholders in the
 * resulting text.
 */
#include "Localization.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tavex {

namespace {

// Relaxed atomics suffice: only the value itself is shared, and no other data is published with
// it.
std::atomic<Language> g_language{Language::English};

// Table entries must be sorted by context and then source in strcmp order, or lower_bound misses
// them; gives null without an exact match.
const strings::Entry* find(Language language, const char* context, const char* source) {
    const strings::Table table = strings::table(language);
    const strings::Entry* end = table.entries + table.size;
    const auto less = [](const strings::Entry& e, std::pair<const char*, const char*> key) {
        const int c = std::strcmp(e.context, key.first);
        return c < 0 || (c == 0 && std::strcmp(e.source, key.second) < 0);
    };
    const strings::Entry* at =
        std::lower_bound(table.entries, end, std::pair(context, source), less);
    if (at == end || std::strcmp(at->context, context) != 0 || std::strcmp(at->source, source) != 0)
        return nullptr;
    return at;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

bool languageForLocale(std::string_view locale, Language* language) {
    // "zh_CN.UTF-8@mod" -> "zh-cn"
    std::string name = lower(locale.substr(0, locale.find_first_of(".@")));
    std::replace(name.begin(), name.end(), '_', '-');
    const std::string_view tag(name);
    // The base is the part before the first '-': "zh-hant-tw" gives "zh".
    const std::string_view base = tag.substr(0, tag.find('-'));
    if (base == "en") {
        *language = Language::English;
        return true;
    }
    if (base != "zh") return false;
    // The traditional script (and the regions that write it) has no table of its own here.
    for (const char* traditional : {"-hant", "-tw", "-hk", "-mo"}) {
        if (tag.find(traditional) != std::string_view::npos &&
            tag.find("-hans") == std::string_view::npos)
            return false;
    }
    *language = Language::Chinese;
    return true;
}

Language languageFromEnvironment() {
    const char* locale = environment("LC_ALL");
    if (!locale) locale = environment("LC_MESSAGES");
    if (!locale) locale = environment("LANG");
    const std::string_view current = locale ? locale : "C";
    // "C.UTF-8" counts as plain too.
    const bool plain = current == "C" || current == "POSIX" || current.starts_with("C.");
    Language language = Language::English;
    if (!plain) {
        // Tries each entry of the colon list in turn: "fr:zh_CN:en" gives Chinese, because "fr"
        // has no table.
        if (const char* list = environment("LANGUAGE")) {
            std::string_view rest(list);
            while (!rest.empty()) {
                const size_t colon = rest.find(':');
                if (languageForLocale(rest.substr(0, colon), &language)) return language;
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
    }
    if (languageForLocale(current, &language)) return language;
    return Language::English;
}

void setLanguage(Language language) {
    g_language.store(language, std::memory_order_relaxed);
}

Language currentLanguage() {
    return g_language.load(std::memory_order_relaxed);
}

std::string translate(const char* context, const char* source) {
    if (const strings::Entry* e = find(currentLanguage(), context, source)) return e->translation;
    return source;
}

std::string localizedString(std::string_view key) {
    const std::string text(key);
    // The key is copied so that the look-up gets a terminated string; the current table is tried
    // first, then English.
    if (const strings::Entry* e = find(currentLanguage(), kTranslationContext, text.c_str()))
        return e->translation;
    // The development language is English: a key missing from another table shows in English.
    if (const strings::Entry* e = find(Language::English, kTranslationContext, text.c_str()))
        return e->translation;
    return text;
}

std::string arg(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only one digit is read after '%': "%10" is %1 followed by "0", and a lone '%' at the end
        // is copied as it is.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<size_t>(text[i + 1] - '1');
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace tavex
