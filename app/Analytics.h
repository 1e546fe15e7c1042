// The usage events the window reports: started once with the application's key, then one event
// at launch and one after each successful login. The store behind it keeps them on this machine.
#pragma once

#include <QMap>
#include <QString>

namespace tavex {

class Analytics {
  public:
    virtual ~Analytics() = default;
    virtual void start(const QString& key) = 0;
    virtual void event(const QString& name, const QMap<QString, QString>& properties) = 0;
};

}  // namespace tavex
