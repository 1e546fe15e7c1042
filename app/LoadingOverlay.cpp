/*
 * A veil over the parent widget that slides down from above while fading in, with a spinning
 * twelve-spoke indicator, and that swallows input while shown. The slide and the fade run side by
 * side in one parallel group. A looping animation feeds the spin angle to paintEvent(). start()
 * and stop() drive all three, and fitParent() keeps the geometry right, even while the slide is
 * still running.
 */
#include "LoadingOverlay.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVariantAnimation>

namespace tavex {

LoadingOverlay::LoadingOverlay(QWidget* parent)
    : QWidget(parent),
      effect_(new QGraphicsOpacityEffect(this)),
      slide_(new QPropertyAnimation(this, "pos", this)),
      fade_(new QPropertyAnimation(effect_, "opacity", this)),
      group_(new QParallelAnimationGroup(this)),
      spin_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("loadingOverlay"));
    setAccessibleName(tr("Working"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    setGraphicsEffect(effect_);
    effect_->setOpacity(0.0);
    // Both run for the same kSlideMs on a linear curve, so the position and the opacity reach
    // their ends together.
    for (QPropertyAnimation* a : {slide_, fade_}) {
        a->setDuration(kSlideMs);
        a->setEasingCurve(QEasingCurve::Linear);
        group_->addAnimation(a);
    }
    spin_->setStartValue(0);
    spin_->setEndValue(360);
    spin_->setDuration(1000);
    // A loop count of -1 repeats until stop(): one turn of 0 to 360 each second.
    spin_->setLoopCount(-1);
    connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toInt();
        update();
    });
    hide();
}

void LoadingOverlay::fitParent() {
    if (!parentWidget()) return;
    const QRect area = parentWidget()->rect();
    resize(area.size());
    // While sliding, only the target moves, so the slide still lands on the parent's new top-left;
    // moving the widget itself would be undone by the next animation step.
    if (group_->state() == QAbstractAnimation::Running)
        slide_->setEndValue(area.topLeft());
    else if (isVisible())
        move(area.topLeft());
}

void LoadingOverlay::start() {
    // Stopping first lets a second start() restart from the top; fitParent() runs before height()
    // is read, so a 600-pixel-high parent starts the veil at (0, -600).
    group_->stop();
    fitParent();
    // From right above the top edge, fully transparent, down over the window.
    slide_->setStartValue(QPoint(0, -height()));
    slide_->setEndValue(QPoint(0, 0));
    fade_->setStartValue(0.0);
    fade_->setEndValue(kOpacity);
    move(0, -height());
    effect_->setOpacity(0.0);
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    spin_->start();
    group_->start();
}

void LoadingOverlay::stop() {
    group_->stop();
    spin_->stop();
    hide();
    // Reset so the next start() begins transparent.
    effect_->setOpacity(0.0);
}

double LoadingOverlay::opacity() const {
    return isVisible() ? effect_->opacity() : 0.0;
}

bool LoadingOverlay::event(QEvent* event) {
    switch (event->type()) {
        // Keys (Tab included, before focus moves) and clicks stop here while the overlay is up.
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        // ShortcutOverride is accepted too, so window shortcuts do not fire under the veil.
        case QEvent::ShortcutOverride:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            event->accept();
            return true;
        default:
            return QWidget::event(event);
    }
}

void LoadingOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().color(QPalette::Shadow));

    // Twelve spokes, the leading one brightest, turning with the animation.
    const int side = qMin(width(), height());
    // The outer radius is a twelfth of the shorter side, clamped to 12..40: for a 600-pixel side,
    // 50 becomes 40, with inner 20 and thickness about 6.7.
    const qreal outer = qBound(12.0, side / 12.0, 40.0);
    const qreal inner = outer * 0.5;
    const qreal thick = qMax(2.0, outer / 6.0);
    p.translate(rect().center());
    // Snaps to whole 30-degree steps, so the spokes jump one position at a time: an angle of 47
    // draws at 30.
    p.rotate(angle_ - angle_ % 30);
    QColor c = palette().color(QPalette::Light);
    for (int i = 0; i < 12; ++i) {
        // Alpha runs from 1.0 for spoke 0 down to about 0.22 for spoke 11, trailing behind the
        // leading one.
        c.setAlphaF(float(0.15 + 0.85 * (12 - i) / 12.0));
        p.setPen(QPen(c, thick, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        p.rotate(-30);
    }
}

}  // namespace tavex
