#include "TavexMainWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "AboutView.h"
#include "DesktopNotifier.h"
#include "LoadingOverlay.h"
#include "PeerUrl.h"
#include "PrivateFiles.h"
#include "QtText.h"
#include "SettingsView.h"
#include "TavexClientWSViewController.h"
#include "TavexIcon.h"
#include "TavexTray.h"
#include "ToggleSwitch.h"
#include "UrlSchemeProbe.h"
#include "UsageChart.h"

namespace tavex {

namespace {

using E = TavexView::Element;

class QtRepeatingTimer : public TavexView::RepeatingTimer {
  public:
    QtRepeatingTimer(int milliseconds, std::function<void()> tick) {
        timer_.setInterval(qMax(0, milliseconds));
        QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] {
            if (tick) tick();
        });
        timer_.start();
    }

  private:
    QTimer timer_;
};

QLabel* makeLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// Button titles are plain too: a '&' is shown, not taken as a shortcut mark.
QString buttonTitle(const QString& text) {
    QString t = text;
    return t.replace('&', QStringLiteral("&&"));
}

QFont scaledFont(const QFont& base, qreal factor, bool bold) {
    QFont f = base;
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * factor);
    else
        f.setPixelSize(qRound(f.pixelSize() * factor));
    f.setBold(bold);
    return f;
}

}  // namespace

TavexMainWindow::TavexMainWindow(QWidget* parent) : TavexMainWindow(Options(), parent) {}

TavexMainWindow::TavexMainWindow(const Options& options, QWidget* parent)
    : QWidget(parent), options_(options) {
    setObjectName(QStringLiteral("tavexMainWindow"));
    setWindowTitle(QStringLiteral("Tavex"));
    setWindowIcon(TavexIcon::icon(false));
    // Notifications go to the desktop's service whether or not it shows a tray.
    if (options_.notificationBus.isEmpty()) {
        notifier_ = new DesktopNotifier(this);
    } else {
        const QString name = QStringLiteral("tavex-notify-") + QUuid::createUuid().toString();
        notifier_ = new DesktopNotifier(
            QDBusConnection::connectToBus(options_.notificationBus, name), this);
    }
    connect(notifier_, &DesktopNotifier::shown, this, [this](DesktopNotifier::Kind kind, uint) {
        // Once the service has taken the note, it is not given again on this install.
        if (kind == DesktopNotifier::Kind::StillRunningInTray) markTrayNoticeGiven();
    });
    build();
    overlay_ = new LoadingOverlay(this);
    if (options_.tray && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new TavexTray(this, this);
        tray_->addSettings({settingsAction_});
        connect(tray_, &TavexTray::quitRequested, qApp, &QCoreApplication::quit);
    }
    fitToScreen();
}

void TavexMainWindow::fitToScreen() {
    // As wide as the logged-in screen's chart wants, as tall as the content; never more than the
    // screen's free area (panels and docks taken off), whatever the scale.
    const int unit = fontMetrics().height();
    QSize wanted(qMax(sizeHint().width(), unit * 36), sizeHint().height());
    if (const QScreen* s = screen()) {
        const QSize room = s->availableGeometry().size() * 0.9;
        wanted = wanted.boundedTo(room);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    resize(wanted);
}

TavexMainWindow::~TavexMainWindow() = default;

void TavexMainWindow::build() {
    auto* root = new QVBoxLayout(this);
    const int unit = fontMetrics().height();
    root->setContentsMargins(unit, unit, unit, unit * 2 / 3);
    root->setSpacing(unit);

    // A header: the client's mark, which turns green while online, and its name.
    auto* header = new QHBoxLayout;
    header->setSpacing(unit / 2);
    stateIcon_ = makeLabel(this, "stateIcon");
    stateIcon_->setPixmap(TavexIcon::icon(false).pixmap(unit * 2, unit * 2));
    auto* title = makeLabel(this, "titleLabel");
    title->setText(QStringLiteral("Tavex"));
    title->setFont(scaledFont(font(), 1.5, true));
    header->addWidget(stateIcon_);
    header->addWidget(title);
    header->addStretch(1);
    // The window's menu: what leaves the machine besides the login, until a settings view
    // holds it.
    auto* menuButton = new QToolButton(this);
    menuButton->setObjectName(QStringLiteral("menuButton"));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    const QIcon menuIcon = QIcon::fromTheme(QStringLiteral("open-menu-symbolic"),
                                            QIcon::fromTheme(QStringLiteral("application-menu")));
    if (menuIcon.isNull()) {
        menuButton->setText(QStringLiteral("\u22EE"));
        menuButton->setFont(scaledFont(font(), 1.4, true));
    } else {
        menuButton->setIcon(menuIcon);
    }
    // The button is the menu; the little arrow beside it would only repeat that.
    menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    menuButton->setToolTip(tr("Menu"));
    menuButton->setAccessibleName(tr("Menu"));
    buildMenu(menuButton);
    menuButton->setMenu(menu_);
    header->addWidget(menuButton, 0, Qt::AlignVCenter);
    root->addLayout(header);

    // Logged out: the account and the password in a form, the Login button under it.
    loggedOutPanel_ = new QWidget(this);
    auto* outLayout = new QVBoxLayout(loggedOutPanel_);
    outLayout->setContentsMargins(0, 0, 0, 0);
    outLayout->setSpacing(unit);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    auto* nameLabel = makeLabel(loggedOutPanel_, "nameLabel");
    auto* passLabel = makeLabel(loggedOutPanel_, "passLabel");
    auto* nameField = new QLineEdit(loggedOutPanel_);
    nameField->setObjectName(QStringLiteral("nameField"));
    auto* passField = new QLineEdit(loggedOutPanel_);
    passField->setObjectName(QStringLiteral("passField"));
    passField->setEchoMode(QLineEdit::Password);
    form->addRow(nameLabel, nameField);
    form->addRow(passLabel, passField);
    outLayout->addLayout(form);
    auto* loginButton = new QPushButton(loggedOutPanel_);
    loginButton->setObjectName(QStringLiteral("loginButton"));
    loginButton->setDefault(true);
    loginButton->setMinimumHeight(unit * 2);
    outLayout->addWidget(loginButton);
    root->addWidget(loggedOutPanel_);

    // Logged in: the figures large, each with its caption before and its unit after.
    loggedInPanel_ = new QWidget(this);
    auto* inLayout = new QVBoxLayout(loggedInPanel_);
    inLayout->setContentsMargins(0, 0, 0, 0);
    inLayout->setSpacing(unit);
    auto* figures = new QGridLayout;
    figures->setHorizontalSpacing(unit / 2);
    figures->setVerticalSpacing(unit / 2);
    auto* usedTimeLabel = makeLabel(loggedInPanel_, "usedTimeLabel");
    auto* usedFluxLabel = makeLabel(loggedInPanel_, "usedFluxLabel");
    auto* timeLabel = makeLabel(loggedInPanel_, "timeLabel");
    auto* fluxLabel = makeLabel(loggedInPanel_, "fluxLabel");
    auto* minLabel = makeLabel(loggedInPanel_, "minLabel");
    auto* mbyteLabel = makeLabel(loggedInPanel_, "mbyteLabel");
    const QFont big = scaledFont(font(), 2.4, true);
    for (QLabel* figure : {timeLabel, fluxLabel}) {
        figure->setFont(big);
        figure->setAlignment(Qt::AlignRight | Qt::AlignBottom);
        // The gateway's time text is shown as written and may be long: it is cut at the
        // window's edge rather than widening the window past the screen.
        figure->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // The grid has no baseline alignment: everything sits on the row's bottom, and the small
    // texts are lifted by the difference in descent so that all share the figure's baseline.
    const int lift = QFontMetrics(big).descent() - fontMetrics().descent();
    for (QLabel* small : {usedTimeLabel, usedFluxLabel, minLabel, mbyteLabel})
        small->setContentsMargins(0, 0, 0, qMax(0, lift));
    figures->addWidget(usedTimeLabel, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
    figures->addWidget(timeLabel, 0, 1, Qt::AlignRight | Qt::AlignBottom);
    figures->addWidget(minLabel, 0, 2, Qt::AlignLeft | Qt::AlignBottom);
    figures->addWidget(usedFluxLabel, 1, 0, Qt::AlignLeft | Qt::AlignBottom);
    figures->addWidget(fluxLabel, 1, 1, Qt::AlignRight | Qt::AlignBottom);
    figures->addWidget(mbyteLabel, 1, 2, Qt::AlignLeft | Qt::AlignBottom);
    figures->setColumnStretch(1, 1);
    inLayout->addLayout(figures);
    // Under the figures: whose login, where, and since when, each caption over its value.
    auto* details = new QGridLayout;
    details->setHorizontalSpacing(unit);
    details->setVerticalSpacing(0);
    const struct {
        E element;
        const char* name;
        QString caption;
    } detailRows[] = {
        {E::AccountValue, "accountValue", tr("Account:")},
        {E::GatewayValue, "gatewayValue", tr("Gateway:")},
        {E::SinceValue, "sinceValue", tr("Since:")},
    };
    int column = 0;
    for (const auto& row : detailRows) {
        auto* value = makeLabel(loggedInPanel_, row.name);
        // A gateway's name may be long: cut at the edge rather than widening the window.
        value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QString name = row.caption;
        while (name.endsWith(':') || name.endsWith(QChar(0xFF1A))) name.chop(1);
        value->setAccessibleName(name);
        auto* caption = makeLabel(loggedInPanel_, "detailCaption");
        caption->setText(name);
        caption->setFont(scaledFont(font(), 0.85, false));
        caption->setForegroundRole(QPalette::PlaceholderText);
        details->addWidget(caption, 0, column);
        details->addWidget(value, 1, column);
        details->setColumnStretch(column, column == 0 ? 2 : 3);
        widgets_[row.element] = value;
        ++column;
    }
    inLayout->addLayout(details);

    // The usage chart, over this login or over the last days.
    auto* chartBar = new QHBoxLayout;
    chartBar->setSpacing(0);
    auto* modes = new QButtonGroup(loggedInPanel_);
    const struct {
        UsageChart::Mode mode;
        const char* name;
        QString text;
    } modeButtons[] = {
        {UsageChart::Mode::ThisLogin, "chartThisLogin", tr("This login")},
        {UsageChart::Mode::Days, "chartDays", tr("Last 30 days")},
    };
    chart_ = new UsageChart(loggedInPanel_);
    for (const auto& m : modeButtons) {
        auto* b = new QToolButton(loggedInPanel_);
        b->setObjectName(QLatin1String(m.name));
        b->setText(m.text);
        b->setCheckable(true);
        b->setChecked(m.mode == UsageChart::Mode::ThisLogin);
        b->setAutoRaise(true);
        modes->addButton(b);
        chartBar->addWidget(b);
        connect(b, &QToolButton::toggled, this, [this, mode = m.mode](bool on) {
            if (on) chart_->setMode(mode);
        });
    }
    chartBar->addStretch(1);
    inLayout->addLayout(chartBar);
    inLayout->addWidget(chart_, 1);

    auto* logoutButton = new QPushButton(loggedInPanel_);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setMinimumHeight(unit * 2);
    inLayout->addWidget(logoutButton);
    root->addWidget(loggedInPanel_, 1);

    // The switches, grouped in a frame, each caption before its switch.
    auto* switches = new QFrame(this);
    switches->setObjectName(QStringLiteral("switches"));
    switches->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(switches);
    grid->setContentsMargins(unit * 2 / 3, unit / 2, unit * 2 / 3, unit / 2);
    grid->setVerticalSpacing(unit / 2);
    grid->setColumnStretch(0, 1);
    struct Row {
        E sw, label;
        const char* swName;
        const char* labelName;
    };
    const Row rows[] = {
        {E::RememberSwitch, E::RememberLabel, "rememberSwitch", "rememberLabel"},
        {E::SignSwitch, E::SignLabel, "signSwitch", "signLabel"},
        {E::ReconnectSwitch, E::ReconnectLabel, "reconnectSwitch", "reconnectLabel"},
    };
    int r = 0;
    for (const Row& row : rows) {
        auto* label = makeLabel(switches, row.labelName);
        auto* sw = new ToggleSwitch(switches);
        sw->setObjectName(QLatin1String(row.swName));
        grid->addWidget(label, r, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(sw, r, 1, Qt::AlignRight | Qt::AlignVCenter);
        widgets_[row.label] = label;
        widgets_[row.sw] = sw;
        ++r;
    }
    // Who keeps the login alive belongs with the switches that make it do so.
    auto* keeper = makeLabel(switches, "keeperLabel");
    keeper->setWordWrap(true);
    keeper->setFont(scaledFont(font(), 0.85, false));
    keeper->setForegroundRole(QPalette::PlaceholderText);
    keeper->hide();
    grid->addWidget(keeper, r, 0, 1, 2);
    widgets_[E::KeeperLabel] = keeper;
    root->addWidget(switches);

    // The one stretch: free space gathers here, above the status line and the version.
    stretch_ = new QWidget(this);
    stretch_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    root->addWidget(stretch_, 1);

    // The last problem, kept with its detail until the next success: the warning icon and the
    // text in the window's own colours, in a frame that sets it apart.
    problem_ = new QFrame(this);
    problem_->setObjectName(QStringLiteral("problemFrame"));
    problem_->setFrameShape(QFrame::StyledPanel);
    problem_->setBackgroundRole(QPalette::AlternateBase);
    problem_->setAutoFillBackground(true);
    auto* problemLayout = new QHBoxLayout(problem_);
    problemLayout->setContentsMargins(unit / 2, unit / 3, unit / 2, unit / 3);
    auto* problemIcon = makeLabel(problem_, "problemIcon");
    problemIcon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(unit * 3 / 2, unit * 3 / 2));
    problemLayout->addWidget(problemIcon, 0, Qt::AlignTop);
    auto* problemLine = makeLabel(problem_, "problemLine");
    problemLine->setWordWrap(true);
    problemLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problemLayout->addWidget(problemLine, 1);
    problem_->hide();
    root->addWidget(problem_);
    widgets_[E::ProblemLine] = problemLine;

    // The status line in the window's text colour and size: it is read, not decoration.
    statusLine_ = makeLabel(this, "statusLine");
    statusLine_->setWordWrap(true);
    statusLine_->setAlignment(Qt::AlignCenter);
    statusLine_->hide();
    root->addWidget(statusLine_);
    auto* versionLabel = makeLabel(this, "versionLabel");
    versionLabel->setAlignment(Qt::AlignCenter);
    versionLabel->setFont(scaledFont(font(), 0.85, false));
    versionLabel->setForegroundRole(QPalette::PlaceholderText);
    root->addWidget(versionLabel);

    widgets_[E::NameField] = nameField;
    widgets_[E::PassField] = passField;
    widgets_[E::NameLabel] = nameLabel;
    widgets_[E::PassLabel] = passLabel;
    widgets_[E::LoginButton] = loginButton;
    widgets_[E::UsedTimeLabel] = usedTimeLabel;
    widgets_[E::UsedFluxLabel] = usedFluxLabel;
    widgets_[E::TimeLabel] = timeLabel;
    widgets_[E::FluxLabel] = fluxLabel;
    widgets_[E::MinLabel] = minLabel;
    widgets_[E::MByteLabel] = mbyteLabel;
    widgets_[E::LogoutButton] = logoutButton;
    widgets_[E::VersionLabel] = versionLabel;
    widgets_[E::StatusLine] = statusLine_;

    wireField(nameField, E::NameField);
    wireField(passField, E::PassField);
    connect(loginButton, &QPushButton::clicked, this, [this] {
        if (actions_.login) actions_.login();
    });
    connect(logoutButton, &QPushButton::clicked, this, [this] {
        if (actions_.logout) actions_.logout();
    });
    wireSwitch(static_cast<ToggleSwitch*>(widgets_[E::RememberSwitch]), &Actions::rememberChanged);
    wireSwitch(static_cast<ToggleSwitch*>(widgets_[E::SignSwitch]), &Actions::signChanged);
    wireSwitch(static_cast<ToggleSwitch*>(widgets_[E::ReconnectSwitch]),
               &Actions::reconnectChanged);

    settings_ = new SettingsView(this);
    widgets_[E::StrictCertificateSwitch] = settings_->strictCertificateSwitch();
    widgets_[E::ReportSwitch] = settings_->reportSwitch();
    widgets_[E::VersionCheckSwitch] = settings_->versionCheckSwitch();
    widgets_[E::FilesLabel] = settings_->filesLabel();
    for (E e : {E::StrictCertificateSwitch, E::ReportSwitch, E::VersionCheckSwitch})
        static_cast<ToggleSwitch*>(widgets_[e])->setChecked(true);  // on until the settings say
    wireSwitch(settings_->strictCertificateSwitch(), &Actions::strictCertificateChanged);
    wireSwitch(settings_->reportSwitch(), &Actions::reportChanged);
    wireSwitch(settings_->versionCheckSwitch(), &Actions::versionCheckChanged);

    setTabOrder(nameField, passField);
    setTabOrder(passField, loginButton);
    setTabOrder(loginButton, logoutButton);
    setTabOrder(logoutButton, widgets_[E::RememberSwitch]);
    setTabOrder(widgets_[E::RememberSwitch], widgets_[E::SignSwitch]);
    setTabOrder(widgets_[E::SignSwitch], widgets_[E::ReconnectSwitch]);
}

void TavexMainWindow::buildMenu(QWidget* button) {
    menu_ = new QMenu(button);
    menu_->setObjectName(QStringLiteral("windowMenu"));
    settingsAction_ = menu_->addAction(tr("Settings…"));
    settingsAction_->setObjectName(QStringLiteral("settingsAction"));
    connect(settingsAction_, &QAction::triggered, this, &TavexMainWindow::showSettings);
    QAction* about = menu_->addAction(tr("About Tavex"));
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &TavexMainWindow::showAbout);
}

void TavexMainWindow::showSettings() {
    // From the tray the window may be hidden: the view comes with it.
    if (!isVisible()) {
        showNormal();
        raise();
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void TavexMainWindow::showAbout() {
    if (!about_) about_ = new AboutView(QStringLiteral(TAVEX_BUILD_VERSION), this);
    about_->show();
    about_->raise();
    about_->activateWindow();
}

void TavexMainWindow::wireField(QLineEdit* field, Element element) {
    // The toolkit reports an edit as the text after it; the controller decides on the change
    // itself (where it starts, what it replaces), so work that out from the text before, using
    // the cursor to place an insertion among repeated characters.
    connect(field, &QLineEdit::textEdited, this, [this, field, element](const QString& now) {
        const QString before = fieldText_.value(element);
        if (!actions_.shouldChangeText) {
            fieldText_[element] = now;
            return;
        }
        const qsizetype shorter = qMin(before.size(), now.size());
        qsizetype prefix = 0;
        while (prefix < shorter && before[prefix] == now[prefix]) ++prefix;
        qsizetype suffix = 0;
        while (suffix < shorter - prefix &&
               before[before.size() - 1 - suffix] == now[now.size() - 1 - suffix])
            ++suffix;
        const qsizetype removed = before.size() - prefix - suffix;
        const qsizetype inserted = now.size() - prefix - suffix;
        qsizetype start = prefix;
        const qsizetype byCursor = field->cursorPosition() - inserted;
        if (byCursor >= 0 && byCursor < prefix &&
            QStringView(before).left(byCursor) == QStringView(now).left(byCursor) &&
            QStringView(before).mid(byCursor + removed) ==
                QStringView(now).mid(byCursor + inserted))
            start = byCursor;
        if (actions_.shouldChangeText(element, int(start), int(removed),
                                      now.mid(start, inserted))) {
            fieldText_[element] = now;
        } else {
            const int cursor = int(qMin<qsizetype>(start, before.size()));
            field->setText(before);
            field->setCursorPosition(cursor);
        }
    });
    connect(field, &QLineEdit::returnPressed, this, [this, element] {
        if (actions_.shouldReturn && !actions_.shouldReturn(element)) return;
        // The Login button is the default button: Enter in a field logs in.
        auto* login = static_cast<QPushButton*>(widgets_.value(E::LoginButton));
        if (login->isVisibleTo(this) && login->isEnabled() && !overlay_->isRunning())
            login->click();
    });
}

void TavexMainWindow::wireSwitch(ToggleSwitch* sw, std::function<void(bool)> Actions::*action) {
    // Only the user's flips reach the controller: setSwitchOn blocks the signal.
    connect(sw, &ToggleSwitch::toggled, this, [this, action](bool on) {
        if (actions_.*action) (actions_.*action)(on);
    });
}

TavexMainWindow::Actions TavexMainWindow::actionsFor(TavexClientWSViewController& controller) {
    TavexClientWSViewController* c = &controller;
    Actions a;
    a.login = [c] { c->onLogin(); };
    a.logout = [c] { c->onLogout(); };
    // The controller reads the switch's new state from the view itself.
    a.rememberChanged = [c](bool) { c->rememberChanged(); };
    a.signChanged = [c](bool) { c->signChanged(); };
    a.reconnectChanged = [c](bool) { c->reconnectChanged(); };
    a.reportChanged = [c](bool) { c->reportChanged(); };
    a.versionCheckChanged = [c](bool) { c->versionCheckChanged(); };
    a.strictCertificateChanged = [c](bool) { c->strictCertificateChanged(); };
    a.shouldChangeText = [c](Element field, int position, int length, const QString& text) {
        return c->textFieldShouldChange(field, position, length, text);
    };
    a.shouldReturn = [c](Element field) { return c->textFieldShouldReturn(field); };
    a.backgroundTap = [c] { c->backgroundTap(); };
    return a;
}

QString TavexMainWindow::plainText(const QString& text, bool keepLineBreaks) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (keepLineBreaks && u == '\n') {
            out.append(c);
            continue;
        }
        if (c.category() == QChar::Other_Control) continue;
        // Bidirectional embeddings, overrides and isolates, and the line/paragraph separators.
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 ||
            u == 0x2029)
            continue;
        out.append(c);
    }
    return out;
}

bool TavexMainWindow::loggedInScreen() const {
    return !widgets_.value(E::LogoutButton)->isHidden();
}

QString TavexMainWindow::text(Element element) const {
    QWidget* w = widgets_.value(element);
    if (auto* field = qobject_cast<QLineEdit*>(w)) return field->text();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(w))
        return button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
    return QString();
}

void TavexMainWindow::setText(Element element, const QString& text) {
    QWidget* w = widgets_.value(element);
    // The problem's detail and the list of files come in lines of their own.
    const QString clean = plainText(text, element == E::ProblemLine || element == E::FilesLabel);
    if (auto* field = qobject_cast<QLineEdit*>(w)) {
        field->setText(clean);
        fieldText_[element] = clean;
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(clean);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setText(buttonTitle(clean));
        button->setAccessibleName(clean);
    }
    // Captions name the controls they stand beside, for screen readers.
    auto nameFor = [&](Element target) {
        QString name = clean;
        while (name.endsWith(':') || name.endsWith(QChar(0xFF1A))) name.chop(1);
        widgets_.value(target)->setAccessibleName(name.trimmed());
    };
    switch (element) {
        case E::NameLabel:
            nameFor(E::NameField);
            break;
        case E::PassLabel:
            nameFor(E::PassField);
            break;
        case E::UsedTimeLabel:
            nameFor(E::TimeLabel);
            break;
        case E::UsedFluxLabel:
            nameFor(E::FluxLabel);
            break;
        case E::RememberLabel:
            nameFor(E::RememberSwitch);
            break;
        case E::SignLabel:
            nameFor(E::SignSwitch);
            break;
        case E::ReconnectLabel:
            nameFor(E::ReconnectSwitch);
            break;
        case E::StatusLine:
            updateStatusLine();
            break;
        case E::KeeperLabel:
            widgets_.value(element)->setVisible(!text.isEmpty());
            break;
        case E::ProblemLine:
            problem_->setVisible(!clean.isEmpty());
            fitProblemLine();
            break;
        default:
            break;
    }
}

void TavexMainWindow::setPlaceholder(Element field, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(widgets_.value(field)))
        edit->setPlaceholderText(plainText(text));
}

void TavexMainWindow::setHidden(Element element, bool hidden) {
    if (element == E::StatusLine) {
        statusHidden_ = hidden;
        updateStatusLine();
        return;
    }
    widgets_.value(element)->setHidden(hidden);
    updatePanels();
}

void TavexMainWindow::updatePanels() {
    // A panel whose every element is hidden goes too, so that it leaves no gap behind.
    auto anyShown = [this](std::initializer_list<Element> elements) {
        for (Element e : elements)
            if (!widgets_.value(e)->isHidden()) return true;
        return false;
    };
    loggedOutPanel_->setVisible(
        anyShown({E::NameField, E::PassField, E::NameLabel, E::PassLabel, E::LoginButton}));
    loggedInPanel_->setVisible(
        anyShown({E::UsedTimeLabel, E::UsedFluxLabel, E::TimeLabel, E::FluxLabel, E::MinLabel,
                  E::MByteLabel, E::LogoutButton}));
    // Logged in, the chart takes the free space; logged out, it gathers below the switches.
    stretch_->setVisible(loggedInPanel_->isHidden());
}

void TavexMainWindow::updateStatusLine() {
    statusLine_->setVisible(!statusHidden_ && !statusLine_->text().isEmpty());
}

void TavexMainWindow::setEnabled(Element element, bool enabled) {
    widgets_.value(element)->setEnabled(enabled);
}

void TavexMainWindow::setHint(Element element, const QString& text) {
    const QString clean = plainText(text);
    widgets_.value(element)->setToolTip(clean);
    // The caption says it too: a greyed switch is often pointed at by its words.
    const E caption = element == E::RememberSwitch    ? E::RememberLabel
                      : element == E::SignSwitch      ? E::SignLabel
                      : element == E::ReconnectSwitch ? E::ReconnectLabel
                                                      : element;
    if (caption != element) widgets_.value(caption)->setToolTip(clean);
}

void TavexMainWindow::showSessionUsage(const QList<UsageSample>& samples) {
    chart_->setSessionSamples(samples);
}

void TavexMainWindow::showDailyUsage(const QList<UsageDay>& days) {
    chart_->setDays(days);
}

void TavexMainWindow::setSwitchOn(Element sw, bool on, bool) {
    // The switch moves at once; its knob has no travel to animate at this size.
    if (auto* button = qobject_cast<QAbstractButton*>(widgets_.value(sw))) {
        const QSignalBlocker quiet(button);
        button->setChecked(on);
        button->update();
    }
}

bool TavexMainWindow::isSwitchOn(Element sw) const {
    auto* button = qobject_cast<QAbstractButton*>(widgets_.value(sw));
    return button && button->isChecked();
}

void TavexMainWindow::resignFocus(Element field) {
    QWidget* w = widgets_.value(field);
    if (w && w->hasFocus()) {
        w->clearFocus();
        // Keep the keyboard in this window rather than nowhere.
        setFocus(Qt::OtherFocusReason);
    }
}

void TavexMainWindow::startLoading() {
    overlay_->start();
}

void TavexMainWindow::stopLoading() {
    overlay_->stop();
}

void TavexMainWindow::showAlert(const Alert& alert, std::function<void(int button)> pressed) {
    // Transient for this window (centred over it by the desktop), modal to it only.
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("alert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // A title and a close button; nothing to minimise or maximise in a question.
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
    using Icon = Alert::Icon;
    box->setIcon(alert.icon == Icon::Critical   ? QMessageBox::Critical
                 : alert.icon == Icon::Warning  ? QMessageBox::Warning
                 : alert.icon == Icon::Question ? QMessageBox::Question
                                                : QMessageBox::Information);
    const QString title = plainText(alert.title);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(plainText(alert.message, true));
    box->setAccessibleName(title);
    QList<QAbstractButton*> buttons;
    const QString cancel =
        alert.cancelButton.isEmpty() ? QStringLiteral("OK") : plainText(alert.cancelButton);
    buttons.append(box->addButton(buttonTitle(cancel), QMessageBox::RejectRole));
    for (const QString& other : alert.otherButtons)
        buttons.append(box->addButton(buttonTitle(plainText(other)), QMessageBox::AcceptRole));
    box->setEscapeButton(buttons.first());
    const int preferred =
        alert.defaultButton >= 0 && alert.defaultButton < buttons.size() ? alert.defaultButton : 0;
    box->setDefaultButton(static_cast<QPushButton*>(buttons[preferred]));
    // Wide enough for its title, which a window manager would otherwise cut short, and for the
    // message's short lines (a fingerprint), which should not wrap.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const QFontMetrics fm = box->fontMetrics();
        int widest = fm.horizontalAdvance(title) + fm.height() * 4;
        for (const QString& line : box->text().split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("    ")) && line.size() <= 64)
                widest = qMax(widest, fm.horizontalAdvance(line));
        const int titleWidth = widest + fm.height() * 4;
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    connect(box, &QMessageBox::buttonClicked, this,
            [buttons, pressed = std::move(pressed)](QAbstractButton* b) {
                const int index = int(buttons.indexOf(b));
                if (pressed && index >= 0) pressed(index);
            });
    box->open();
}

bool TavexMainWindow::canOpenUrl(const QString& url) const {
    return canOpenUrlScheme(ss(url));
}

bool TavexMainWindow::openUrl(const QString& url) {
    // Every address the window opens came from a peer.
    if (!mayOpenPeerUrl(ss(url))) return false;
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

void TavexMainWindow::postToMain(std::function<void()> work) {
    // Tied to the window: work posted to a window that has gone is dropped.
    QMetaObject::invokeMethod(
        this,
        [work = std::move(work)] {
            if (work) work();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<TavexView::RepeatingTimer> TavexMainWindow::startRepeatingTimer(
    int milliseconds, std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(milliseconds, std::move(tick));
}

void TavexMainWindow::animateExit(std::function<void()> finished) {
    if (exit_) return;
    overlay_->stop();
    // The layout would hold the window at its minimum size; let it shrink to nothing.
    if (layout()) layout()->setSizeConstraint(QLayout::SetNoConstraint);
    setMinimumSize(0, 0);
    exit_ = new QPropertyAnimation(this, "geometry", this);
    exit_->setDuration(kExitMs);
    exit_->setStartValue(geometry());
    exit_->setEndValue(QRect(geometry().center(), QSize(0, 0)));
    connect(exit_, &QPropertyAnimation::finished, this, [finished = std::move(finished)] {
        if (finished) finished();
    });
    exit_->start();
}

void TavexMainWindow::setTrayState(bool online, const QString& tooltip) {
    const QIcon icon = TavexIcon::icon(online);
    setWindowIcon(icon);
    const int side = fontMetrics().height() * 2;
    stateIcon_->setPixmap(icon.pixmap(side, side));
    stateIcon_->setToolTip(plainText(tooltip, true));
    if (tray_) tray_->setState(online, plainText(tooltip, true));
}

namespace {

DesktopNotifier::Kind kindOf(TavexView::Notice notice) {
    using N = TavexView::Notice;
    using K = DesktopNotifier::Kind;
    switch (notice) {
        case N::LoginLost:
            return K::LoginLost;
        case N::LoginBack:
            return K::LoginBack;
        case N::ReconnectGivenUp:
            return K::ReconnectGivenUp;
        case N::CertificateChanged:
            return K::CertificateChanged;
        case N::VersionOffered:
            break;
    }
    return K::VersionOffered;
}

}  // namespace

void TavexMainWindow::notify(Notice notice, const QString& title, const QString& message) {
    notifier_->notify(kindOf(notice), plainText(title), plainText(message, true));
}

void TavexMainWindow::withdrawNotice(Notice notice) {
    notifier_->withdraw(kindOf(notice));
}

void TavexMainWindow::mousePressEvent(QMouseEvent* event) {
    // A click that no control took lands here: the background.
    if (actions_.backgroundTap) actions_.backgroundTap();
    QWidget::mousePressEvent(event);
}

void TavexMainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->fitParent();
    fitProblemLine();
}

void TavexMainWindow::fitProblemLine() {
    // A wrapped label's height depends on its width, which the window's layout does not ask
    // about: the problem keeps all its lines.
    QWidget* line = widgets_.value(E::ProblemLine);
    if (line->width() > 0) line->setMinimumHeight(qMax(0, line->heightForWidth(line->width())));
}

void TavexMainWindow::closeEvent(QCloseEvent* event) {
    // Logged in with a tray to stay in: closing hides the window and the login goes on.
    if (tray_ && loggedInScreen() && !exit_) {
        event->ignore();
        hide();
        // Once per install; marked when the desktop's service has taken it (see the
        // constructor), so that a desktop without one gets it once it has one.
        notifier_->notifyOnce(DesktopNotifier::Kind::StillRunningInTray, tr("Still logged in"),
                              tr("The client keeps running in the tray. Choose Quit from its "
                                 "menu to end it."),
                              trayNoticeGiven());
        return;
    }
    event->accept();
    // With a tray the application does not quit on its last window by itself.
    if (tray_) QCoreApplication::quit();
}

QString TavexMainWindow::dataDir() const {
    return options_.dataDir.isEmpty()
               ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
               : options_.dataDir;
}

bool TavexMainWindow::trayNoticeGiven() const {
    return QFile::exists(dataDir() + '/' + QLatin1String(kTrayNoticeMarker));
}

void TavexMainWindow::markTrayNoticeGiven() {
    // Best effort: should the marker not be written, the notice comes again next time.
    if (!ensurePrivateDirectory(ss(dataDir()))) return;
    writePrivateFile(ss(dataDir() + '/' + QLatin1String(kTrayNoticeMarker)), std::string());
}

}  // namespace tavex
