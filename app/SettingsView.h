// The small settings view: the switch that refuses a gateway whose certificate changed, the two
// privacy switches (what leaves the machine besides the login), and where the client keeps its
// files. A dialog of the main window, not modal; the switches show what the settings file holds
// and go to the controller like the window's own.
#pragma once

#include <QDialog>

class QLabel;

namespace tavex {

class ToggleSwitch;

class SettingsView : public QDialog {
    Q_OBJECT
  public:
    explicit SettingsView(QWidget* parent);

    ToggleSwitch* strictCertificateSwitch() const { return strict_; }
    ToggleSwitch* reportSwitch() const { return report_; }
    ToggleSwitch* versionCheckSwitch() const { return versionCheck_; }
    QLabel* filesLabel() const { return files_; }

  private:
    ToggleSwitch* strict_ = nullptr;
    ToggleSwitch* report_ = nullptr;
    ToggleSwitch* versionCheck_ = nullptr;
    QLabel* files_ = nullptr;
};

}  // namespace tavex
