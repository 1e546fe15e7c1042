// The loading overlay: a veil over the whole window with a spinning indicator. It slides down
// from above the window while it fades in to 0.7 opacity over 0.3 s, and goes at once. While it
// is up it takes the mouse and the keyboard, so that nothing under it starts a second operation.
#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QVariantAnimation;

namespace tavex {

class LoadingOverlay : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSlideMs = 300;
    static constexpr double kOpacity = 0.7;

    // A hidden child of `parent`, sized to it when shown.
    explicit LoadingOverlay(QWidget* parent);

    void start();
    void stop();
    bool isRunning() const { return isVisible(); }
    // The current opacity (0 when hidden).
    double opacity() const;
    // Keeps the overlay over the whole parent after a resize.
    void fitParent();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* slide_;
    QPropertyAnimation* fade_;
    QParallelAnimationGroup* group_;
    QVariantAnimation* spin_;
    int angle_ = 0;
};

}  // namespace tavex
