/*
 * Draws the usage chart in two modes: the status answers of the current login as lines over time,
 * or the kept days as traffic bars with a line for the minutes. Each setter stores its data or
 * mode, refreshes the accessible name and description a screen reader gives, and schedules a
 * repaint. paintEvent frames the widget and hands an inner plot area to the painter for the mode.
 * Both painters scale each quantity to its own rounded top: traffic in the highlight colour on the
 * left scale, time in a contrasting colour on the right.
 */
#include "UsageChart.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace tavex {

namespace {

// A round upper end for an axis: 1, 2 or 5 times a power of ten, at least `value`.
double niceCeiling(double value) {
    // Zero, negative and NaN all fail this test and give 1, so callers can always divide by the
    // result. For 37 the power is 10; 10 and 20 fall short, so 50 is returned. For 100, 100 itself
    // is returned.
    if (!(value > 0)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= value) return step * power;
    return 10 * power;
}

QString number(double v) {
    // Whole numbers and values from 10 up get no decimals, so 12.7 shows as 13. Smaller fractions
    // get two significant digits from 1 up and one below, so 3.46 shows as 3.5 and 0.37 as 0.4.
    if (v >= 10 || v == std::floor(v)) return QLocale().toString(v, 'f', 0);
    return QLocale().toString(v, 'g', v >= 1 ? 2 : 1);
}

// The time's colour: the highlight's hue turned to its opposite side, at the same lightness, so
// that it stands apart from the traffic's in light and dark themes alike.
QColor secondColour(const QPalette& pal) {
    const QColor h = pal.color(QPalette::Highlight).toHsl();
    QColor c;
    // An achromatic highlight reports hue -1, which is read as 0. The saturation is raised to at
    // least 150, so a grey highlight still yields a visible colour.
    c.setHsl((qMax(0, h.hslHue()) + 180) % 360, qMax(h.hslSaturation(), 150), h.lightness());
    return c;
}

}  // namespace

UsageChart::UsageChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("usageChart"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    updateAccessibleText();
}

QSize UsageChart::sizeHint() const {
    const int unit = fontMetrics().height();
    return {unit * 24, unit * 10};
}

QSize UsageChart::minimumSizeHint() const {
    const int unit = fontMetrics().height();
    return {unit * 12, unit * 6};
}

void UsageChart::setSessionSamples(const QList<TavexView::UsageSample>& samples) {
    samples_ = samples;
    updateAccessibleText();
    update();
}

void UsageChart::setDays(const QList<TavexView::UsageDay>& days) {
    days_ = days;
    updateAccessibleText();
    update();
}

void UsageChart::setMode(Mode mode) {
    mode_ = mode;
    updateAccessibleText();
    update();
}

void UsageChart::updateAccessibleText() {
    // What a screen reader says: the totals the chart shows.
    if (mode_ == Mode::ThisLogin) {
        double mib = 0, min = 0;
        for (const auto& s : samples_) {
            mib = std::max(mib, s.mebibytes);
            min = std::max(min, s.minutes);
        }
        setAccessibleName(tr("Usage over this login"));
        setAccessibleDescription(samples_.isEmpty()
                                     ? tr("No readings yet.")
                                     : tr("%1 MiB in %2 min").arg(number(mib), number(min)));
    } else {
        double mib = 0, min = 0;
        for (const auto& d : days_) {
            mib += d.mebibytes;
            min += d.minutes;
        }
        setAccessibleName(tr("Usage of the last %n days", nullptr, int(days_.size())));
        setAccessibleDescription(tr("%1 MiB in %2 min").arg(number(mib), number(min)));
    }
}

void UsageChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const int unit = fontMetrics().height();
    p.fillRect(rect(), pal.color(QPalette::Base));
    p.setPen(QPen(pal.color(QPalette::Mid), 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // Room for the scale above and the times below.
    const QRectF plot = QRectF(rect()).adjusted(unit * 0.6, unit * 1.4, -unit * 0.6, -unit * 1.4);
    // Once the margins are taken, a widget too small for a plot one text line high and wide draws
    // only its frame.
    if (plot.width() < unit || plot.height() < unit) return;
    if (mode_ == Mode::ThisLogin)
        paintSession(p, plot);
    else
        paintDays(p, plot);
}

void UsageChart::paintSession(QPainter& p, const QRectF& plot) {
    const QPalette& pal = palette();
    const int unit = fontMetrics().height();
    QList<TavexView::UsageSample> traffic, time;
    // A sample may lack either figure, so traffic and time get their own point lists, and each
    // line skips the samples missing its figure.
    for (const auto& s : samples_) {
        if (s.mebibytes >= 0) traffic.append(s);
        if (s.minutes >= 0) time.append(s);
    }
    p.setPen(QPen(pal.color(QPalette::Mid), 1));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    if (samples_.size() < 1 || (traffic.isEmpty() && time.isEmpty())) {
        p.setPen(pal.color(QPalette::PlaceholderText));
        p.drawText(plot, Qt::AlignCenter, tr("The chart fills with each status answer."));
        return;
    }
    const qint64 t0 = samples_.front().atMs;
    // The span is at least one minute, so a single sample, or samples sharing one timestamp, do
    // not divide by zero. A single point then sits at the left edge.
    const qint64 t1 = std::max(samples_.back().atMs, t0 + 60000);
    auto xOf = [&](qint64 at) {
        return plot.left() + plot.width() * double(at - t0) / double(t1 - t0);
    };
    double maxMib = 0, maxMin = 0;
    for (const auto& s : traffic) maxMib = std::max(maxMib, s.mebibytes);
    for (const auto& s : time) maxMin = std::max(maxMin, s.minutes);
    const double topMib = niceCeiling(maxMib), topMin = niceCeiling(maxMin);

    const QColor first = pal.color(QPalette::Highlight);
    const QColor second = secondColour(pal);
    if (!traffic.isEmpty()) {
        QPainterPath line;
        for (qsizetype i = 0; i < traffic.size(); ++i) {
            const QPointF pt(xOf(traffic[i].atMs),
                             plot.bottom() - plot.height() * traffic[i].mebibytes / topMib);
            if (i == 0)
                line.moveTo(pt);
            else
                line.lineTo(pt);
        }
        // The filled area follows the traffic line, drops to the baseline at its last point and
        // runs back along it to the first, under a quarter-opaque highlight.
        QPainterPath area = line;
        area.lineTo(line.currentPosition().x(), plot.bottom());
        area.lineTo(xOf(traffic.front().atMs), plot.bottom());
        area.closeSubpath();
        QColor fill = first;
        fill.setAlphaF(0.25f);
        p.fillPath(area, fill);
        p.setPen(QPen(first, qMax(1.5, unit / 8.0)));
        p.drawPath(line);
    }
    if (!time.isEmpty()) {
        QPainterPath line;
        for (qsizetype i = 0; i < time.size(); ++i) {
            const QPointF pt(xOf(time[i].atMs),
                             plot.bottom() - plot.height() * time[i].minutes / topMin);
            if (i == 0)
                line.moveTo(pt);
            else
                line.lineTo(pt);
        }
        // Time is a dashed line with no fill, so it reads apart from the traffic area beneath it.
        p.setPen(QPen(second, qMax(1.5, unit / 8.0), Qt::DashLine));
        p.drawPath(line);
    }
    // The scales: traffic on the left in the first colour, time on the right in the second.
    const QRectF top(plot.left(), plot.top() - unit * 1.3, plot.width(), unit * 1.2);
    p.setPen(first);
    p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, tr("%1 MiB").arg(number(topMib)));
    p.setPen(second);
    p.drawText(top, Qt::AlignRight | Qt::AlignVCenter, tr("%1 min").arg(number(topMin)));
    const QRectF bottom(plot.left(), plot.bottom() + unit * 0.1, plot.width(), unit * 1.2);
    p.setPen(pal.color(QPalette::PlaceholderText));
    const QLocale locale;
    // The bottom corners give the clock times of the first and last sample.
    p.drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
               locale.toString(QDateTime::fromMSecsSinceEpoch(t0).time(), QLocale::ShortFormat));
    p.drawText(bottom, Qt::AlignRight | Qt::AlignVCenter,
               locale.toString(QDateTime::fromMSecsSinceEpoch(samples_.back().atMs).time(),
                               QLocale::ShortFormat));
}

void UsageChart::paintDays(QPainter& p, const QRectF& plot) {
    const QPalette& pal = palette();
    const int unit = fontMetrics().height();
    p.setPen(QPen(pal.color(QPalette::Mid), 1));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    double maxMib = 0, maxMin = 0;
    for (const auto& d : days_) {
        maxMib = std::max(maxMib, d.mebibytes);
        maxMin = std::max(maxMin, d.minutes);
    }
    // When every day holds zero, the bars' slots and the scale labels are still painted over the
    // placeholder; only an empty list stops here.
    if (days_.isEmpty() || (maxMib <= 0 && maxMin <= 0)) {
        p.setPen(pal.color(QPalette::PlaceholderText));
        p.drawText(plot, Qt::AlignCenter, tr("No readings kept yet."));
        if (days_.isEmpty()) return;
    }
    const double topMib = niceCeiling(maxMib), topMin = niceCeiling(maxMin);
    // Each day gets an equal slot, and its bar is 70% of it, centred by a 15% gap on each side.
    // With 300 px and 7 days, a slot is about 42.9 px and a bar about 30 px.
    const double slot = plot.width() / double(days_.size());
    const QColor first = pal.color(QPalette::Highlight);
    const QColor second = secondColour(pal);
    QPainterPath minutes;
    for (qsizetype i = 0; i < days_.size(); ++i) {
        const auto& d = days_[i];
        const double h = plot.height() * d.mebibytes / topMib;
        if (h > 0)
            p.fillRect(
                QRectF(plot.left() + slot * i + slot * 0.15, plot.bottom() - h, slot * 0.7, h),
                first);
        const QPointF pt(plot.left() + slot * (i + 0.5),
                         plot.bottom() - plot.height() * d.minutes / topMin);
        if (i == 0)
            minutes.moveTo(pt);
        else
            minutes.lineTo(pt);
    }
    // With no minutes on any day the path lies flat on the baseline, so it is drawn only when some
    // day has minutes.
    if (maxMin > 0) {
        p.setPen(QPen(second, qMax(1.5, unit / 8.0)));
        p.drawPath(minutes);
    }
    const QRectF top(plot.left(), plot.top() - unit * 1.3, plot.width(), unit * 1.2);
    p.setPen(first);
    p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, tr("%1 MiB a day").arg(number(topMib)));
    p.setPen(second);
    p.drawText(top, Qt::AlignRight | Qt::AlignVCenter, tr("%1 min a day").arg(number(topMin)));
    const QRectF bottom(plot.left(), plot.bottom() + unit * 0.1, plot.width(), unit * 1.2);
    p.setPen(pal.color(QPalette::PlaceholderText));
    // Month and day: the year is plain from the window's own clock.
    p.drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter, days_.front().date.mid(5));
    p.drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, days_.back().date.mid(5));
}

}  // namespace tavex
