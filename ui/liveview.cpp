#include "liveview.h"

#include "pixelgrid.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The wheel steps through zooms of 2^(k/2): every second step is a whole
// factor, at which frame pixels are squares of whole screen pixels.
double nextZoom(double from, int steps)
{
    double k = std::log2(from) * 2.0;
    k = steps > 0 ? std::floor(k + 1e-6) + steps : std::ceil(k - 1e-6) + steps;
    return std::pow(2.0, k / 2.0);
}

// Keeps an extent of `picture` pixels placed at `origin` covering a widget
// extent of `widget`, or centred in it when smaller.
double clampAxis(double origin, double picture, double widget)
{
    if (picture <= widget)
        return (widget - picture) / 2.0;
    return std::clamp(origin, widget - picture, 0.0);
}

} // namespace

LiveView::LiveView(QWidget *parent)
    : QWidget(parent)
    , image(frameWidth, frameHeight, QImage::Format_Indexed8)
{
    image.setColorTable(ui::colourmap::table(map));
    // Black until the first preview frame arrives, rather than whatever the
    // allocator left in the buffer.
    image.fill(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMouseTracking(true);
}

int LiveView::heightForWidth(int w) const
{
    return (w + 3) / 4;
}

void LiveView::setData(const uint8_t *data)
{
    // 512 bytes per row, so the rows of the image follow each other without gaps.
    std::memcpy(image.bits(), data, frameBytes);
    update();
}

void LiveView::setCounts(const uint8_t *data)
{
    counts.assign(data, data + frameBytes);
    update();
    if (pointerInside)
        report(lastPointer);
}

bool LiveView::saveImage(const QString &fileName)
{
    return image.save(fileName);
}

void LiveView::setColourMap(ui::colourmap::Map newMap)
{
    map = newMap;
    image.setColorTable(ui::colourmap::table(map));
    update();
}

void LiveView::setMarkSaturated(bool on)
{
    markSaturated = on;
    update();
}

double LiveView::scale() const
{
    if (zoomFactor != fit)
        return zoomFactor;
    const double s = std::min(double(width()) / frameWidth, double(height()) / frameHeight);
    return s > 0 ? s : 1.0;
}

QPointF LiveView::pictureOrigin() const
{
    const double s = scale();
    const QPointF middle(width() / 2.0, height() / 2.0);
    const QPointF wanted = zoomFactor == fit ? QPointF() : middle - centre * s;
    return {clampAxis(wanted.x(), frameWidth * s, width()), clampAxis(wanted.y(), frameHeight * s, height())};
}

std::optional<QPoint> LiveView::framePixelAt(QPointF point) const
{
    const double s = scale();
    const QPointF o = pictureOrigin();
    const int x = int(std::floor((point.x() - o.x()) / s));
    const int y = int(std::floor((point.y() - o.y()) / s));
    if (x < 0 || y < 0 || x >= frameWidth || y >= frameHeight)
        return std::nullopt;
    return QPoint(x, y);
}

int LiveView::countAt(QPoint pixel) const
{
    if (counts.empty() || pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= frameWidth || pixel.y() >= frameHeight)
        return -1;
    return counts[size_t(pixel.y()) * frameWidth + size_t(pixel.x())];
}

void LiveView::setZoom(double factor)
{
    zoomAbout(factor, QPointF(width() / 2.0, height() / 2.0));
}

void LiveView::zoomAbout(double factor, QPointF keep)
{
    const double before = scale();
    // The frame point under `keep`, in frame pixels, stays under it.
    const QPointF framePoint = (keep - pictureOrigin()) / before;
    zoomFactor = factor <= 0 ? fit : std::clamp(factor, minimumZoom, maximumZoom);
    if (zoomFactor != fit) {
        const QPointF middle(width() / 2.0, height() / 2.0);
        centre = framePoint + (middle - keep) / zoomFactor;
        // Where the picture would leave the widget, it stops at the edge.
        centre = (middle - pictureOrigin()) / zoomFactor;
    }
    update();
    emit zoomChanged(zoomFactor);
    if (pointerInside)
        report(lastPointer);
}

void LiveView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (pointerInside)
        report(lastPointer);
}

void LiveView::paintEvent(QPaintEvent *)
{
    const double s = scale();
    const QPointF o = pictureOrigin();
    const double ratio = devicePixelRatioF();
    const QRectF shown = QRectF(o, QSizeF(frameWidth * s, frameHeight * s)).intersected(QRectF(rect()));
    if (shown.isEmpty())
        return;
    // In device pixels, so that on a high-density screen each of them shows
    // its own frame pixel.
    const QRect device = ui::pixelgrid::deviceRect(shown, ratio);
    const int left = device.left(), top = device.top();
    QImage target(device.width(), device.height(), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);

    // The frame column and row under each device pixel's centre.
    const std::vector<int> columns = ui::pixelgrid::frameIndexes(left, target.width(), ratio, o.x(), s, frameWidth);
    const std::vector<int> rows = ui::pixelgrid::frameIndexes(top, target.height(), ratio, o.y(), s, frameHeight);
    const QVector<QRgb> colours = image.colorTable();
    const bool marking = markSaturated && !counts.empty();
    for (int dy = 0; dy < target.height(); ++dy) {
        const int row = rows[size_t(dy)];
        if (row < 0)
            continue;
        const uchar *levels = image.constScanLine(row);
        const uint8_t *rowCounts = marking ? counts.data() + size_t(row) * frameWidth : nullptr;
        auto *out = reinterpret_cast<QRgb *>(target.scanLine(dy));
        for (int dx = 0; dx < target.width(); ++dx) {
            const int column = columns[size_t(dx)];
            if (column < 0)
                continue;
            out[dx] = rowCounts && rowCounts[column] == 255 ? ui::colourmap::saturatedColour : colours[levels[column]];
        }
    }
    target.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.drawImage(QPointF(left / ratio, top / ratio), target);
}

void LiveView::report(QPointF point)
{
    // The frame pixel painted at the centre of the screen pixel under the pointer.
    const double half = 0.5 / devicePixelRatioF();
    const std::optional<QPoint> pixel = framePixelAt(point + QPointF(half, half));
    if (pixel)
        emit pointedAt(pixel->x(), pixel->y(), countAt(*pixel));
    else
        emit pointedAway();
}

void LiveView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || zoomFactor == fit)
        return QWidget::mousePressEvent(event);
    dragging = true;
    dragFrom = event->localPos();
    setCursor(Qt::ClosedHandCursor);
}

void LiveView::mouseMoveEvent(QMouseEvent *event)
{
    pointerInside = true;
    lastPointer = event->localPos();
    if (dragging) {
        const QPointF middle(width() / 2.0, height() / 2.0);
        centre -= (event->localPos() - dragFrom) / zoomFactor;
        dragFrom = event->localPos();
        centre = (middle - pictureOrigin()) / zoomFactor;
        update();
    }
    report(lastPointer);
}

void LiveView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && dragging) {
        dragging = false;
        unsetCursor();
    }
    QWidget::mouseReleaseEvent(event);
}

void LiveView::wheelEvent(QWheelEvent *event)
{
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0)
        return QWidget::wheelEvent(event);
    zoomAbout(nextZoom(scale(), steps), event->position());
    event->accept();
}

void LiveView::leaveEvent(QEvent *event)
{
    pointerInside = false;
    emit pointedAway();
    QWidget::leaveEvent(event);
}
