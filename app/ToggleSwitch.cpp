#include "ToggleSwitch.h"

#include <QPainter>

namespace tavex {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    // Sized from the font so that it scales with the desktop's settings and high-DPI screens.
    const int h = fontMetrics().height() + 6;
    return {h * 2 - 2, h};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;

    // Off, the track is the text colour faded: it stands out from the window in light and dark
    // themes alike (the palette's "mid" nearly vanishes against a dark window).
    const QColor text = pal.color(QPalette::WindowText);
    QColor trackColor = isChecked() ? pal.color(QPalette::Highlight) : text;
    if (!isChecked()) trackColor.setAlphaF(0.38f);
    QColor knobColor =
        isChecked() ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Base);
    QColor edge = text;
    edge.setAlphaF(0.55f);
    if (!isEnabled()) {
        trackColor.setAlphaF(trackColor.alphaF() * 0.45f);
        edge.setAlphaF(0.25f);
    }
    p.setPen(QPen(edge, 1));
    p.setBrush(trackColor);
    p.drawRoundedRect(track, radius, radius);

    const qreal inset = 2.5;
    const qreal d = track.height() - 2 * inset;
    const qreal x = isChecked() ? track.right() - inset - d : track.left() + inset;
    p.setBrush(knobColor);
    p.setPen(QPen(edge, 1));
    p.drawEllipse(QRectF(x, track.top() + inset, d, d));

    // The ring only when the keyboard moved the focus here, as the desktop's styles do.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(QPalette::Highlight), 1.5, Qt::DotLine));
        p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
    }
}

}  // namespace tavex
