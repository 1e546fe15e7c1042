/*
 * Draws the application's icon in code: a rounded tile with a doorway, whose door stands open
 * under a green signal when online, and which a grey door fills when offline. TavexIcon::icon
 * wraps an icon engine that calls TavexIcon::paint for whatever size Qt asks for, so one drawing
 * serves every scale. paint fits the largest centred square of the target onto a 128-unit view
 * box.
 */
#include "TavexIcon.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tavex {

namespace {

// Paints at any size, so that the icon is sharp at every scale (a set of bitmaps would be
// blurred in between).
class Engine : public QIconEngine {
  public:
    explicit Engine(bool online) : online_(online) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        // Disabled mode only halves the opacity, and the save and restore around it keep that from
        // reaching the caller's painter.
        if (mode == QIcon::Disabled) painter->setOpacity(0.5);
        TavexIcon::paint(*painter, rect, online_);
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // Example: a 16 × 16 request at scale 2 paints a 32 × 32 pixmap, whose device pixel ratio
        // of 2 then lays it out as 16 × 16.
        QPixmap pm(size * scale);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            paint(&p, QRect(QPoint(0, 0), pm.size()), mode, state);
        }
        pm.setDevicePixelRatio(scale);
        return pm;
    }
    // The online flag is the engine's only state, so a copy needs nothing else.
    QIconEngine* clone() const override { return new Engine(online_); }
    QString key() const override { return QStringLiteral("tavex"); }

  private:
    bool online_;
};

}  // namespace

QIcon TavexIcon::icon(bool online) {
    return QIcon(new Engine(online));
}

void TavexIcon::paint(QPainter& p, const QRectF& target, bool online) {
    // Taking the smaller side keeps the drawing square. A 200 × 100 target gives side 100, with
    // the drawing shifted 50 to the right.
    const qreal side = qMin(target.width(), target.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(target.center().x() - side / 2, target.center().y() - side / 2);
    // The drawing's own units: the file's 128 × 128 view box.
    p.scale(side / 128.0, side / 128.0);
    p.setPen(Qt::NoPen);

    QLinearGradient tile(0, 8, 0, 120);
    tile.setColorAt(0, online ? QColor(0x25, 0x63, 0xa8) : QColor(0x80, 0x87, 0x90));
    tile.setColorAt(1, online ? QColor(0x17, 0x40, 0x6f) : QColor(0x4a, 0x50, 0x58));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 112, 112), 26, 26);

    // Everything drawn after this, but not the tile, moves 5 units left and 3 up.
    p.translate(-5, -3);
    QPainterPath doorway;
    doorway.moveTo(34, 106);
    doorway.lineTo(34, 58);
    doorway.arcTo(QRectF(34, 52, 12, 12), 180, -90);
    doorway.lineTo(70, 52);
    doorway.arcTo(QRectF(64, 52, 12, 12), 90, -90);
    doorway.lineTo(76, 106);
    doorway.closeSubpath();
    p.setBrush(online ? QColor(0xf4, 0xf7, 0xfb) : QColor(0xd5, 0xd9, 0xde));
    p.drawPath(doorway);

    const QColor green(0x3e, 0xcf, 0x8e);
    if (online) {
        // The door swung open on its hinge at the doorway's left edge.
        const QPointF door[] = {{34, 52}, {56, 60}, {56, 110}, {34, 106}};
        p.setBrush(green);
        p.drawPolygon(door, 4);
        p.setBrush(QColor(0x17, 0x40, 0x6f));
        p.drawEllipse(QPointF(51, 84), 3, 3);
        // The signal above, at the top right.
        QPainterPath arcs;
        arcs.moveTo(84, 36);
        arcs.arcTo(QRectF(72, 36, 24, 24), 90, -90);
        arcs.moveTo(84, 24);
        arcs.arcTo(QRectF(60, 24, 48, 48), 90, -90);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(green, 6, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(arcs);
        p.setPen(Qt::NoPen);
        p.setBrush(green);
        p.drawEllipse(QPointF(86, 46), 4.5, 4.5);
    } else {
        // Shut: the door fills the doorway, and there is no signal.
        p.setBrush(QColor(0x9a, 0xa1, 0xaa));
        p.drawRoundedRect(QRectF(38, 56, 34, 50), 4, 4);
        p.setBrush(QColor(0x4a, 0x50, 0x58));
        p.drawEllipse(QPointF(68, 82), 3, 3);
    }
    // This undoes the translation, scale, pen and brush, so the caller's painter is left as it
    // was.
    p.restore();
}

}  // namespace tavex
