#include "Localization.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace tavex {

namespace {

const QString kResourceDirectory = QStringLiteral(":/i18n");
const QString kBaseName = QStringLiteral("tavex");

// The translator installTranslations put in place; owned by the application object.
QPointer<QTranslator> g_installed;

}  // namespace

QString localizedString(const QString& key) {
    const QByteArray utf8 = key.toUtf8();
    return QCoreApplication::translate(kTranslationContext, utf8.constData());
}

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
