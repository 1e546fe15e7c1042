/*
 * A dialog with three toggle switches, each with a caption beside it and a wrapped explanation
 * underneath, then a selectable "Files" paragraph and a Close button. The switches are built from
 * one table whose entries point at the member fields, so the loop both lays them out and fills
 * strict_, report_ and versionCheck_. All sizes scale with the font's line height.
 */
#include "SettingsView.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ToggleSwitch.h"

namespace tavex {

namespace {

QLabel* plainLabel(QWidget* parent, const QString& text, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    // Plain text, so a caption or path containing angle brackets is shown as typed and never read
    // as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

SettingsView::SettingsView(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("settingsView"));
    setWindowTitle(tr("Settings"));
    // A dialog of the window: a title and a close button, nothing to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // Spacing and minimum width are derived from the line height, so the dialog scales with the
    // font; with a 17-pixel line, the minimum width is 442 pixels.
    const int unit = fontMetrics().height();
    auto* root = new QVBoxLayout(this);
    root->setSpacing(unit * 2 / 3);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(unit);
    grid->setVerticalSpacing(unit / 2);
    struct Row {
        // A pointer to the member pointer, so the loop can store each new switch into its field.
        ToggleSwitch** sw;
        const char* name;
        QString caption;
        QString explanation;
    };
    const Row rows[] = {
        {&strict_, "strictCertificateSwitch", tr("Refuse a gateway whose certificate changed"),
         tr("Before the account and password are sent, the gateway's certificate is compared "
            "with the one remembered; when it changed, you are asked first.")},
        {&report_, "reportSwitch", tr("Report each login to the update host"),
         tr("Tells the gateway's update host which client version logged in.")},
        {&versionCheck_, "versionCheckSwitch", tr("Check for new versions"),
         tr("Asks the push service whether a newer version is published.")},
    };
    int r = 0;
    for (const Row& row : rows) {
        auto* sw = new ToggleSwitch(this);
        sw->setObjectName(QLatin1String(row.name));
        sw->setAccessibleName(row.caption);
        *row.sw = sw;
        auto* caption = plainLabel(this, row.caption, "caption");
        caption->setBuddy(sw);
        auto* explanation = plainLabel(this, row.explanation, "explanation");
        explanation->setForegroundRole(QPalette::PlaceholderText);
        grid->addWidget(caption, r, 0);
        grid->addWidget(sw, r, 1, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(explanation, r + 1, 0, 1, 2);
        r += 2;
    }
    // Only the caption column stretches, which keeps the switches pinned to the right edge.
    grid->setColumnStretch(0, 1);
    root->addLayout(grid);

    auto* heading = plainLabel(this, tr("Files"), "filesHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    root->addWidget(heading);
    files_ = plainLabel(this, QString(), "filesLabel");
    // Paths are copied more often than read: they may be selected.
    files_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    files_->setWordWrap(true);
    root->addWidget(files_);
    root->addStretch(1);

    // Our own words: Qt's string tables are not installed with the client.
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    // Close only hides the dialog, so it and its switches stay alive for the next showing.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    root->addWidget(buttons);
    setMinimumWidth(unit * 26);
}

}  // namespace tavex
