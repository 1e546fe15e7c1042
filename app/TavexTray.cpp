/*
 * Puts the client in the system tray: an icon whose picture and tooltip follow the online state,
 * and a context menu to show or hide the window, switch the login autostart entry and quit. The
 * menu belongs to the window, while the icon is a child of this object. The window's settings
 * entries are inserted before the separator that ends them. The autostart state is not stored
 * here: each time the menu opens, or after a toggle, it is read back from whether the entry file
 * exists.
 */
#include "TavexTray.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>

#include "TavexIcon.h"

namespace tavex {

TavexTray::TavexTray(QWidget* window, QObject* parent)
    : QObject(parent),
      window_(window),
      menu_(new QMenu(window)),
      icon_(new QSystemTrayIcon(this)),
      showAction_(menu_->addAction(QString())),
      autostartAction_(menu_->addAction(tr("Start at login"))) {
    autostartAction_->setCheckable(true);
    settingsEnd_ = menu_->addSeparator();
    QAction* quit = menu_->addAction(tr("Quit"));
    connect(showAction_, &QAction::triggered, this, &TavexTray::toggleWindow);
    // On failure the error is shown as plain text. Then updateMenu reads the file's existence
    // again, so the check mark springs back to the real state.
    connect(autostartAction_, &QAction::toggled, this, [this](bool on) {
        QString error;
        if (!setAutostart(on, &error)) {
            QMessageBox box(QMessageBox::Warning, tr("Start at login"), error, QMessageBox::Ok,
                            window_);
            box.setTextFormat(Qt::PlainText);
            box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint);
            box.exec();
        }
        updateMenu();
    });
    connect(quit, &QAction::triggered, this, &TavexTray::quitRequested);
    connect(menu_, &QMenu::aboutToShow, this, &TavexTray::updateMenu);
    // Only a plain click toggles the window; the context click opens the menu set below.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) toggleWindow();
    });
    icon_->setContextMenu(menu_);
    // Starts offline with the default tooltip, and fills in the Show or Hide text that the action
    // was created without.
    setState(false, QString());
    updateMenu();
    icon_->show();
}

TavexTray::~TavexTray() = default;

void TavexTray::setState(bool online, const QString& tooltip) {
    online_ = online;
    // The same drawing as the window's and the menu entry's, in its online or offline variant.
    icon_->setIcon(TavexIcon::icon(online));
    icon_->setToolTip(tooltip.isEmpty() ? (online ? tr("Online") : tr("Offline")) : tooltip);
}

void TavexTray::addSettings(const QList<QAction*>& actions) {
    menu_->insertActions(settingsEnd_, actions);
}

void TavexTray::toggleWindow() {
    // A minimized window counts as hidden, so a click brings it back with showNormal instead of
    // hiding it.
    if (window_->isVisible() && !window_->isMinimized()) {
        window_->hide();
    } else {
        window_->showNormal();
        window_->raise();
        window_->activateWindow();
    }
    updateMenu();
}

void TavexTray::updateMenu() {
    showAction_->setText(window_->isVisible() ? tr("Hide") : tr("Show"));
    // Blocks toggled while the check mark is synced; otherwise setting it would call setAutostart
    // again and rewrite or remove the entry.
    const QSignalBlocker quiet(autostartAction_);
    autostartAction_->setChecked(autostartEnabled());
}

QString TavexTray::autostartPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tavex-client.desktop");
}

bool TavexTray::autostartEnabled() {
    return QFileInfo::exists(autostartPath());
}

QByteArray TavexTray::autostartEntry() {
    return QByteArrayLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tavex Client\n"
        "Comment=Log in to the network's portal gateway and keep the login\n"
        "TryExec=tavex-client\n"
        "Exec=tavex-client\n"
        "Icon=tavex\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n"
        // Tells the package's purge which entry is ours to take away.
        "X-Tavex-Autostart=true\n");
}

bool TavexTray::setAutostart(bool on, QString* error) {
    const QString path = autostartPath();
    if (!on) {
        // Turning off an entry that is already absent counts as success.
        if (!QFileInfo::exists(path) || QFile::remove(path)) return true;
        if (error) *error = tr("Could not remove %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = tr("Could not create %1")
                         .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves no half-written entry behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntry()) < 0 || !file.commit()) {
        if (error)
            *error = tr("Could not write %1: %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

}  // namespace tavex
