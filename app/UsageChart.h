// The usage chart of the logged-in screen: the used traffic and time over this login, drawn
// from the status answers, or the last days from the readings kept on this machine. Colours
// come from the palette, sizes from the font, so that it reads in light and dark themes and at
// any scale.
#pragma once

#include <QList>
#include <QWidget>

#include "TavexView.h"

namespace tavex {

class UsageChart : public QWidget {
    Q_OBJECT
  public:
    enum class Mode { ThisLogin, Days };

    explicit UsageChart(QWidget* parent = nullptr);

    void setSessionSamples(const QList<TavexView::UsageSample>& samples);
    void setDays(const QList<TavexView::UsageDay>& days);
    void setMode(Mode mode);
    Mode mode() const { return mode_; }
    const QList<TavexView::UsageSample>& sessionSamples() const { return samples_; }
    const QList<TavexView::UsageDay>& days() const { return days_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void paintSession(QPainter& p, const QRectF& plot);
    void paintDays(QPainter& p, const QRectF& plot);
    void updateAccessibleText();

    Mode mode_ = Mode::ThisLogin;
    QList<TavexView::UsageSample> samples_;
    QList<TavexView::UsageDay> days_;
};

}  // namespace tavex
