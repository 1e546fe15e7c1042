// A small on/off switch drawn in the palette's colours: a rounded track with a knob that sits
// right when on. A checkable button, so keyboard, accessibility and toggled() come for free.
#pragma once

#include <QAbstractButton>

namespace tavex {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace tavex
