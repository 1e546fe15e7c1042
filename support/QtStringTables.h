// The string tables for code that speaks Qt (the window, and what still runs on Qt's loop): the
// same translation files compiled for Qt's translator, installed together with the core's own
// tables so that both show one language.
#pragma once

#include <QLocale>
#include <memory>

class QCoreApplication;
class QTranslator;

namespace tavex {

// The table for `locale` (its UI languages in order of preference), or the English table when
// none of them has one. Null only if the embedded tables are missing from the build.
std::unique_ptr<QTranslator> loadTranslator(const QLocale& locale);

// Fronts call this once at start, after creating the application object: installs the table
// that fits `locale` (by default the user's), replacing one installed earlier by this
// function, and sets the core's tables (setLanguage) to the same language. False when no table
// could be loaded; texts then show their keys.
bool installTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

}  // namespace tavex
