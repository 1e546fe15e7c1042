// The system tray icon: online or offline at a glance, the used time and traffic as its tooltip,
// and a menu to show or hide the window, start the client at login and quit. Only made where the
// desktop has a tray.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tavex {

class TavexTray : public QObject {
    Q_OBJECT
  public:
    // `window` is shown and hidden from the menu; not owned.
    explicit TavexTray(QWidget* window, QObject* parent = nullptr);
    ~TavexTray() override;

    void setState(bool online, const QString& tooltip);
    bool online() const { return online_; }
    // Entries of the window's own (its settings view), shown in the tray's menu too.
    void addSettings(const QList<QAction*>& actions);

    // The desktop's autostart entry for this client ($XDG_CONFIG_HOME/autostart).
    static QString autostartPath();
    static bool autostartEnabled();
    // Writes the entry (atomically) or removes it; false with `error` set when that failed.
    static bool setAutostart(bool on, QString* error = nullptr);
    // The entry's contents; the same as the desktop entry the package installs, plus the key
    // that lets a desktop turn it off.
    static QByteArray autostartEntry();

  signals:
    void quitRequested();

  private:
    void toggleWindow();
    void updateMenu();

    QWidget* window_;
    QMenu* menu_;
    QSystemTrayIcon* icon_;
    QAction* showAction_;
    QAction* autostartAction_;
    QAction* settingsEnd_;
    bool online_ = false;
};

}  // namespace tavex
