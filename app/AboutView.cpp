/*
 * Builds the About dialog in its constructor: an icon beside the name, the version passed in and a
 * line on what the client does, then a licence line, the licence text read from the application's
 * resources, and one Close button. Sizes are multiples of the font's line height, so the dialog
 * grows with the user's font. Labels show plain text, so a version string is never read as markup.
 */
#include "AboutView.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "TavexIcon.h"

namespace tavex {

AboutView::AboutView(const QString& version, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutView"));
    setWindowTitle(tr("About Tavex"));
    // CustomizeWindowHint drops the default decorations, so only a title and a close button
    // remain.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    const int unit = fontMetrics().height();
    auto* root = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(TavexIcon::icon(true).pixmap(unit * 4, unit * 4));
    head->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    auto plain = [this](const QString& t, const char* name) {
        auto* l = new QLabel(t, this);
        l->setObjectName(QLatin1String(name));
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    QLabel* name = plain(QStringLiteral("Tavex"), "aboutName");
    QFont big = name->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    name->setFont(big);
    text->addWidget(name);
    QLabel* ver = plain(tr("Version %1").arg(version), "aboutVersion");
    ver->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->addWidget(ver);
    text->addWidget(plain(tr("Logs this machine into a network whose gateway admits a device only "
                             "after its user has logged in, and keeps the login."),
                          "aboutWhat"));
    head->addLayout(text, 1);
    root->addLayout(head);
    root->addWidget(
        plain(tr("Licence: MIT. Copyright (c) 2026 The tavex authors."), "aboutLicence"));
    auto* licence = new QPlainTextEdit(this);
    licence->setObjectName(QStringLiteral("licenceText"));
    licence->setReadOnly(true);
    QFile file(QStringLiteral(":/tavex/LICENSE"));
    // A resource that cannot be opened leaves the box empty instead of failing.
    if (file.open(QIODevice::ReadOnly)) licence->setPlainText(QString::fromUtf8(file.readAll()));
    licence->setMinimumHeight(unit * 8);
    root->addWidget(licence, 1);
    // Our own words: Qt's string tables are not installed with the client.
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    // Close hides the dialog rather than deleting it, so its owner can show the same object again.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    root->addWidget(buttons);
    resize(unit * 30, unit * 22);
}

}  // namespace tavex
