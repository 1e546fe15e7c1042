// The application's string tables: Qt translations embedded in the program, English and
// Simplified Chinese. Texts are looked up by key; a key without an entry is shown as itself.
#pragma once

#include <QLocale>
#include <QString>
#include <memory>

class QCoreApplication;
class QTranslator;

namespace tavex {

// The translation context every key lives in.
constexpr const char* kTranslationContext = "Tavex";

// The entry for `key` in the installed string table, or `key` itself when there is none.
QString localizedString(const QString& key);
inline QString L(const QString& key) {
    return localizedString(key);
}

// The table for `locale` (its UI languages in order of preference), or the English table when
// none of them has one. Null only if the embedded tables are missing from the build.
std::unique_ptr<QTranslator> loadTranslator(const QLocale& locale);

// Fronts call this once at start, after creating the application object: installs the table
// that fits `locale` (by default the user's), replacing one installed earlier by this
// function. False when no table could be loaded; texts then show their keys.
bool installTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

}  // namespace tavex
