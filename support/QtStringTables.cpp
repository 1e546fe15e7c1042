#include "QtStringTables.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

#include "Localization.h"

namespace tavex {

namespace {

const QString kResourceDirectory = QStringLiteral(":/i18n");
const QString kBaseName = QStringLiteral("tavex");

// The translator installTranslations put in place; owned by the application object.
QPointer<QTranslator> g_installed;

// The first of the locale's UI languages that has a table, as Qt's translator picks its file.
Language languageOf(const QLocale& locale) {
    Language language = Language::English;
    for (const QString& name : locale.uiLanguages()) {
        if (languageForLocale(name.toStdString(), &language)) return language;
    }
    return Language::English;
}

}  // namespace

std::unique_ptr<QTranslator> loadTranslator(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(locale, kBaseName, QStringLiteral("_"), kResourceDirectory))
        return translator;
    // The development language is English: every other locale falls back to it.
    if (translator->load(QLocale(QLocale::English), kBaseName, QStringLiteral("_"),
                         kResourceDirectory))
        return translator;
    return nullptr;
}

bool installTranslations(QCoreApplication& app, const QLocale& locale) {
    setLanguage(languageOf(locale));
    std::unique_ptr<QTranslator> translator = loadTranslator(locale);
    if (!translator) return false;
    if (g_installed) {
        QCoreApplication::removeTranslator(g_installed);
        delete g_installed.data();
    }
    translator->setParent(&app);
    g_installed = translator.release();
    return QCoreApplication::installTranslator(g_installed);
}

}  // namespace tavex
