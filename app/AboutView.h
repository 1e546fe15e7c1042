// The About view: the client's icon, name and build version, what it does, and its licence.
#pragma once

#include <QDialog>

namespace tavex {

class AboutView : public QDialog {
    Q_OBJECT
  public:
    AboutView(const QString& version, QWidget* parent);
};

}  // namespace tavex
