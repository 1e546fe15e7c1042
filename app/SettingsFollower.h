// Tells the window when another process (the command line, a watch) has changed the settings
// file, so that a login, logout or switch made there shows here within a moment. Writers
// replace the file by a rename, so the folder is watched and the file's identity compared.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QFileSystemWatcher;

namespace tavex {

class SettingsFollower : public QObject {
    Q_OBJECT
  public:
    // Follows "TavexConfig" in `dataDir`, which must exist.
    explicit SettingsFollower(const QString& dataDir, QObject* parent = nullptr);
    ~SettingsFollower() override;

    // How long a burst of changes is let settle before it is told.
    static constexpr int kSettleMs = 150;

  signals:
    // The settings file was replaced or changed since the last time.
    void changed();

  private:
    void look();
    QString identity() const;

    QString path_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer settle_;
    QString last_;
};

}  // namespace tavex
