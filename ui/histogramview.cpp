/*
 * Draws a preview frame's raw counts as bars on the 0..255 axis of the contrast sliders and lets
 * the two limits be dragged on it. The setters store state and ask for a repaint, and paintEvent()
 * draws from that state alone. xOf() and valueAt() convert between slider values and positions
 * through the same plotArea(), so painting and mouse agree at any size. A press picks a limit and
 * dragTo() moves it and emits limitsDragged(); setLimits() emits nothing, so a receiver can hand
 * limits back without a loop.
 */
#include "histogramview.h"

#include "previewcontrast.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

const QColor lowColour(0, 90, 200);
const QColor highColour(220, 90, 0);

} // namespace

HistogramView::HistogramView(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(tr("Pixels per raw count. Drag the blue and orange lines to set the contrast limits."));
}

QSize HistogramView::sizeHint() const
{
    return {256, 110};
}

QSize HistogramView::minimumSizeHint() const
{
    return {160, 90};
}

void HistogramView::setHistogram(const acquisition::Histogram &histogram, uint32_t microFrames)
{
    bins = histogram;
    // The width of one count on the slider axis. It must be at least 1, since paintEvent() divides
    // by it.
    scale = acquisition::previewScale(acquisition::previewMicroFrames(microFrames));
    hasFrame = true;
    update();
}

void HistogramView::setLimits(int low, int high)
{
    // Each limit is held to the axis on its own and the two are not put in order, so the caller
    // has to pass low <= high.
    lo = std::clamp(low, 0, 255);
    hi = std::clamp(high, 0, 255);
    update();
}

void HistogramView::setLogarithmic(bool on)
{
    logScale = on;
    update();
}

QRectF HistogramView::plotArea() const
{
    const int text = fontMetrics().height();
    // The 8 pixels on top hold the 7-pixel handles, the text row goes below. A side is never under
    // 1, which keeps the division in valueAt() defined in a tiny widget.
    return QRectF(6, 8, std::max(width() - 12, 1), std::max(height() - 8 - text - 4, 1));
}

double HistogramView::xOf(double value) const
{
    const QRectF plot = plotArea();
    // Divided by 256, not 255: each value owns a slot, and 256 is the right edge.
    return plot.left() + value / 256.0 * plot.width();
}

int HistogramView::valueAt(double x) const
{
    const QRectF plot = plotArea();
    return std::clamp(int(std::floor((x - plot.left()) / plot.width() * 256.0)), 0, 255);
}

void HistogramView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF plot = plotArea();
    painter.fillRect(plot, palette().base());

    if (!hasFrame) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(plot, Qt::AlignCenter, tr("No frame yet"));
    } else {
        uint32_t largest = 0;
        // Only counts whose slot starts on the axis: with a scale of 5, counts 0 to 51. The same
        // counts set the largest bar, so none off the axis flattens the rest.
        for (uint32_t c = 0; c < 256 && c * scale < 256; ++c)
            largest = std::max(largest, bins[c]);
        const QColor bar = palette().color(QPalette::Text);
        for (uint32_t c = 0; c < 256 && c * scale < 256; ++c) {
            const double h = acquisition::histogramBarHeight(bins[c], largest, logScale) * plot.height();
            if (h <= 0)
                continue;
            const double left = xOf(c * scale);
            // With a scale of 5, count 51 would span 255 to 260 and is cut at 256.
            const double right = xOf(std::min<uint32_t>(256, (c + 1) * scale));
            // At least a hair wide, so that a lone count shows however narrow its slot.
            painter.fillRect(QRectF(left, plot.bottom() - h, std::max(right - left, 1.0), h), bar);
        }
    }

    // Below the lower limit is black, above the upper one white: both shaded.
    const QColor shade(128, 128, 128, 70);
    painter.fillRect(QRectF(plot.left(), plot.top(), xOf(lo) - plot.left(), plot.height()), shade);
    painter.fillRect(QRectF(xOf(hi), plot.top(), plot.right() - xOf(hi), plot.height()), shade);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto &[value, colour] : {std::pair<int, QColor>{lo, lowColour}, {hi, highColour}}) {
        const double x = xOf(value);
        painter.setPen(QPen(colour, 2));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        QPainterPath handle;
        handle.moveTo(x - 5, plot.top() - 7);
        handle.lineTo(x + 5, plot.top() - 7);
        handle.lineTo(x, plot.top());
        handle.closeSubpath();
        painter.fillPath(handle, colour);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);

    // The axis in counts: 0 and the largest count the sliders reach.
    painter.setPen(palette().color(QPalette::WindowText));
    const double textTop = plot.bottom() + 2;
    const double textHeight = fontMetrics().height();
    painter.drawText(QRectF(plot.left(), textTop, plot.width() / 2, textHeight), Qt::AlignLeft, QStringLiteral("0"));
    painter.drawText(QRectF(plot.left(), textTop, plot.width(), textHeight), Qt::AlignHCenter,
                     logScale ? tr("counts (log pixels)") : tr("counts"));
    const uint32_t topCount = 255 / scale;
    const QString topText = QString::number(topCount);
    // Under the middle of its slot, but not past the plot's end.
    const double topX = xOf((topCount + 0.5) * scale) + fontMetrics().horizontalAdvance(topText) / 2.0;
    painter.drawText(QRectF(plot.left(), textTop, std::min(topX, plot.right()) - plot.left(), textHeight),
                     Qt::AlignRight, topText);
}

void HistogramView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The nearer line; on a tie, the one on the side clicked.
    const double x = event->localPos().x();
    const double toLow = std::abs(x - xOf(lo));
    const double toHigh = std::abs(x - xOf(hi));
    // When both lines coincide, the side clicked decides, so a pair lying at 0 or 255 can still be
    // pulled apart.
    if (toLow < toHigh)
        dragging = Limit::Low;
    else if (toHigh < toLow)
        dragging = Limit::High;
    else
        dragging = x < xOf(lo) ? Limit::Low : Limit::High;
    // A press without a move already shifts the limit and emits.
    dragTo(x);
}

void HistogramView::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging != Limit::None)
        dragTo(event->localPos().x());
}

void HistogramView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        dragging = Limit::None;
}

void HistogramView::dragTo(double x)
{
    const int value = valueAt(x);
    // The dragged limit stops at the other one and does not push it along.
    if (dragging == Limit::Low)
        lo = std::min(value, hi);
    else if (dragging == Limit::High)
        hi = std::max(value, lo);
    update();
    emit limitsDragged(lo, hi);
}
