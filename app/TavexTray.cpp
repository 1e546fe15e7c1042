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

namespace tavex {

TavexTray::TavexTray(QWidget* window, QObject* parent)
    : QObject(parent),
      window_(window),
      menu_(new QMenu(window)),
      icon_(new QSystemTrayIcon(this)),
      showAction_(menu_->addAction(QString())),
      autostartAction_(menu_->addAction(tr("Sign in automatically at login"))) {
    autostartAction_->setCheckable(true);
    settingsEnd_ = menu_->addSeparator();
    QAction* quit = menu_->addAction(tr("Quit"));
    connect(showAction_, &QAction::triggered, this, &TavexTray::toggleWindow);
    connect(autostartAction_, &QAction::toggled, this, [this](bool on) {
        QString error;
        if (!setAutostart(on, &error)) {
            QMessageBox box(QMessageBox::Warning, tr("Tips"), error, QMessageBox::Ok, window_);
            box.setTextFormat(Qt::PlainText);
            box.exec();
        }
        updateMenu();
    });
    connect(quit, &QAction::triggered, this, &TavexTray::quitRequested);
    connect(menu_, &QMenu::aboutToShow, this, &TavexTray::updateMenu);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) toggleWindow();
    });
    icon_->setContextMenu(menu_);
    setState(false, QString());
    updateMenu();
    icon_->show();
}

TavexTray::~TavexTray() = default;

void TavexTray::setState(bool online, const QString& tooltip) {
    online_ = online;
    const QIcon themed = QIcon::fromTheme(online ? QStringLiteral("tavex-client")
                                                 : QStringLiteral("tavex-client-offline"));
    icon_->setIcon(themed.isNull() ? drawnIcon(online) : themed);
    icon_->setToolTip(tooltip.isEmpty() ? (online ? tr("Online") : tr("Offline")) : tooltip);
}

void TavexTray::addSettings(const QList<QAction*>& actions) {
    menu_->insertActions(settingsEnd_, actions);
}

void TavexTray::toggleWindow() {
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
        "Exec=tavex-client\n"
        "Icon=tavex\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");
}

bool TavexTray::setAutostart(bool on, QString* error) {
    const QString path = autostartPath();
    if (!on) {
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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntry()) < 0 || !file.commit()) {
        if (error)
            *error = tr("Could not write %1: %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

QIcon TavexTray::drawnIcon(bool online) {
    QIcon icon;
    for (int side : {16, 22, 32, 48, 64}) {
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor fill = online ? QColor(0x2e, 0x9d, 0x5b) : QColor(0x8a, 0x8f, 0x98);
        p.setPen(QPen(fill.darker(140), qMax(1.0, side / 16.0)));
        p.setBrush(fill);
        const qreal m = side / 16.0;
        p.drawEllipse(QRectF(m, m, side - 2 * m, side - 2 * m));
        // Three arcs of a signal, whole when online, one when offline.
        p.setPen(QPen(Qt::white, qMax(1.5, side / 10.0), Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const QPointF base(side / 2.0, side * 0.72);
        p.drawPoint(base);
        const int arcs = online ? 3 : 1;
        for (int i = 1; i <= arcs; ++i) {
            const qreal r = side * 0.14 * i;
            p.drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace tavex
