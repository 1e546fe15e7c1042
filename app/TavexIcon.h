// The client's one icon (packaging/tavex.svg: a doorway with its door open under a signal, on a
// rounded tile), drawn at whatever size and scale the window, the tray or a menu asks for, in two
// variants: online as in the file, offline grey with the door shut and no signal.
#pragma once

#include <QIcon>

class QPainter;
class QRectF;

namespace tavex {

class TavexIcon {
  public:
    static QIcon icon(bool online);
    // Draws the icon into `target` (a square is best).
    static void paint(QPainter& painter, const QRectF& target, bool online);
};

}  // namespace tavex
