/*
 * Shows the lifetime picture scaled to the widget, reports the pixel under the pointer, lets a
 * region be drawn with Shift and the left button, and draws the matching colour bar. Painting and
 * mouse handling both go through scale() and pictureRect(), so they agree on where a frame pixel
 * lies. setPicture() takes the image and its two value arrays together, and report() reads the
 * arrays by the pixel's index. While a drag runs, the region changes on screen only; the release
 * passes it to setRegion(), which announces it.
 */
#include "lifetimeview.h"

#include "lifetimepicture.h"
#include "pixelgrid.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

// ---- LifetimeView -------------------------------------------------------

LifetimeView::LifetimeView(QWidget *parent)
    : QWidget(parent)
    , shown(frameWidth, frameHeight, QImage::Format_RGB32)
{
    // A new QImage holds undefined pixels until it is filled.
    shown.fill(qRgb(0, 0, 0));
    // As high as the picture at the width it gets, so that the colour bar
    // sits right below it.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumSize(frameWidth / 2, frameHeight / 2);
    setMouseTracking(true);
}

int LifetimeView::heightForWidth(int w) const
{
    // A quarter of the width, rounded up so the picture is not squeezed: 512 gives 128, 513 gives
    // 129.
    return (w + 3) / 4;
}

void LifetimeView::setPicture(const QImage &picture, std::vector<float> lifetimeNs, std::vector<float> photons)
{
    // All three must fit the frame, or the call changes nothing and the old picture stays.
    // report() relies on this when it indexes the arrays without a check of its own.
    if (picture.size() != QSize(frameWidth, frameHeight) || lifetimeNs.size() != size_t(frameWidth) * frameHeight ||
        photons.size() != lifetimeNs.size())
        return;
    shown = picture.convertToFormat(QImage::Format_RGB32);
    lifetimes = std::move(lifetimeNs);
    photonCounts = std::move(photons);
    update();
    // The pointer may rest while pictures arrive, so the values under it are sent anew.
    if (pointerInside)
        report(lastPointer);
}

// Empties the arrays, which report() takes as "no values". The measured region stays.
void LifetimeView::clearPicture()
{
    shown.fill(qRgb(0, 0, 0));
    lifetimes.clear();
    photonCounts.clear();
    update();
}

double LifetimeView::scale() const
{
    // The smaller ratio makes the whole frame fit. A widget without area gives 1.0, so that
    // nothing divides by zero.
    const double s = std::min(double(width()) / frameWidth, double(height()) / frameHeight);
    return s > 0 ? s : 1.0;
}

QRectF LifetimeView::pictureRect() const
{
    const double s = scale();
    const QSizeF size(frameWidth * s, frameHeight * s);
    return QRectF(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), size);
}

std::optional<QPoint> LifetimeView::framePixelAt(QPointF point) const
{
    const double s = scale();
    const QPointF o = pictureRect().topLeft();
    // Floor, not a plain cast: a point just left of the picture gives -0.3, which a cast would
    // turn into column 0 and floor turns into -1, outside.
    const int x = int(std::floor((point.x() - o.x()) / s));
    const int y = int(std::floor((point.y() - o.y()) / s));
    if (x < 0 || y < 0 || x >= frameWidth || y >= frameHeight)
        return std::nullopt;
    return QPoint(x, y);
}

void LifetimeView::setRegion(const QRect &region)
{
    // Accepts a rectangle with swapped corners or one reaching past the frame. A region with
    // nothing left becomes the null QRect, the one form for "no region". The signal goes out even
    // when the region is unchanged, so a slot connected to it must not call back here.
    const QRect clipped = region.normalized().intersected(QRect(0, 0, frameWidth, frameHeight));
    measured = clipped.isEmpty() ? QRect() : clipped;
    update();
    emit regionChanged(measured);
}

QRect LifetimeView::spanned(QPoint from, QPoint to) const
{
    // QRect built from two points includes both: from (3, 2) to (5, 2) is 3 wide and 1 high, and a
    // swapped drag gives the same.
    return QRect(QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                 QPoint(std::max(from.x(), to.x()), std::max(from.y(), to.y())));
}

void LifetimeView::paintEvent(QPaintEvent *)
{
    const QRectF target = pictureRect();
    const double ratio = devicePixelRatioF();
    // Each device pixel shows the frame pixel under its centre (pixelgrid.h).
    const QRect covered = ui::pixelgrid::deviceRect(target, ratio);
    if (covered.isEmpty())
        return;
    const int left = covered.left(), top = covered.top();
    QImage device(covered.width(), covered.height(), QImage::Format_RGB32);
    device.fill(qRgb(0, 0, 0));
    const double s = scale();
    // The frame column for each device column, worked out once instead of once per pixel; the rows
    // get the same below. Entries outside the frame are skipped in the loops and stay black.
    const std::vector<int> columns =
        ui::pixelgrid::frameIndexes(left, device.width(), ratio, target.left(), s, frameWidth);
    const std::vector<int> rows = ui::pixelgrid::frameIndexes(top, device.height(), ratio, target.top(), s, frameHeight);
    for (int dy = 0; dy < device.height(); ++dy) {
        const int row = rows[size_t(dy)];
        if (row < 0)
            continue;
        const auto *in = reinterpret_cast<const QRgb *>(shown.constScanLine(row));
        auto *out = reinterpret_cast<QRgb *>(device.scanLine(dy));
        for (int dx = 0; dx < device.width(); ++dx) {
            const int column = columns[size_t(dx)];
            if (column >= 0 && column < frameWidth)
                out[dx] = in[column];
        }
    }
    // Without this the painter would take device pixels for logical ones and draw the image twice
    // as large on a screen with ratio 2. The position is divided by the ratio for the same reason.
    device.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.drawImage(QPointF(left / ratio, top / ratio), device);
    if (!measured.isEmpty()) {
        // The region's outline around its pixels, white over a black
        // shadow, so that it shows on bright and dark lifetimes alike.
        const QRectF r(target.left() + measured.x() * s, target.top() + measured.y() * s, measured.width() * s,
                       measured.height() * s);
        // Black first and wider, so it shows on both sides of the white dashes and in their gaps.
        painter.setPen(QPen(Qt::black, 3));
        painter.drawRect(r);
        painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
        painter.drawRect(r);
    }
}

void LifetimeView::report(QPointF point)
{
    // Moves the point from the corner of a device pixel to its centre, where paintEvent() samples
    // the frame; at ratio 2 that is 0.25. Without it the reported pixel could be the neighbour of
    // the one seen.
    const double half = 0.5 / devicePixelRatioF();
    const std::optional<QPoint> pixel = framePixelAt(point + QPointF(half, half));
    if (!pixel) {
        emit pointedAway();
        return;
    }
    const size_t k = size_t(pixel->y()) * frameWidth + size_t(pixel->x());
    // With no picture the photons are -1, which tells this case apart from a pixel that merely has
    // no lifetime.
    if (lifetimes.empty())
        emit pointedAt(pixel->x(), pixel->y(), std::numeric_limits<double>::quiet_NaN(), -1);
    else
        emit pointedAt(pixel->x(), pixel->y(), lifetimes[k], photonCounts[k]);
}

void LifetimeView::mousePressEvent(QMouseEvent *event)
{
    // Other presses go to QWidget, which ignores them, so they can reach the parent.
    if (event->button() != Qt::LeftButton || !(event->modifiers() & Qt::ShiftModifier))
        return QWidget::mousePressEvent(event);
    const std::optional<QPoint> pixel = framePixelAt(event->localPos());
    if (!pixel)
        return QWidget::mousePressEvent(event);
    drawing = true;
    drawFrom = *pixel;
    setCursor(Qt::CrossCursor);
    event->accept();
}

void LifetimeView::mouseMoveEvent(QMouseEvent *event)
{
    // Moves arrive without a button held because the constructor turns mouse tracking on.
    pointerInside = true;
    lastPointer = event->localPos();
    if (drawing) {
        // Held to the picture, so a drag past its edge ends at the edge.
        const double s = scale();
        const QPointF o = pictureRect().topLeft();
        const QPoint to(std::clamp(int(std::floor((lastPointer.x() - o.x()) / s)), 0, frameWidth - 1),
                        std::clamp(int(std::floor((lastPointer.y() - o.y()) / s)), 0, frameHeight - 1));
        // Set directly and not through setRegion(), so regionChanged is not sent for each move of
        // a drag.
        measured = spanned(drawFrom, to);
        update();
    }
    report(lastPointer);
}

void LifetimeView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !drawing)
        return QWidget::mouseReleaseEvent(event);
    drawing = false;
    unsetCursor();
    const double s = scale();
    const QPointF o = pictureRect().topLeft();
    const QPoint to(std::clamp(int(std::floor((event->localPos().x() - o.x()) / s)), 0, frameWidth - 1),
                    std::clamp(int(std::floor((event->localPos().y() - o.y()) / s)), 0, frameHeight - 1));
    // A click without a drag takes the region away.
    setRegion(to == drawFrom ? QRect() : spanned(drawFrom, to));
    event->accept();
}

void LifetimeView::leaveEvent(QEvent *event)
{
    // Stops setPicture() and resizeEvent() from reporting a position the pointer has left.
    pointerInside = false;
    emit pointedAway();
    QWidget::leaveEvent(event);
}

void LifetimeView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new size puts another frame pixel under a resting pointer.
    if (pointerInside)
        report(lastPointer);
}

// ---- LifetimeColourBar ---------------------------------------------------

namespace {

constexpr int barHeight = 14;
constexpr int tickLength = 4;

QString tickText(double ns, double step)
{
    // As many decimals as the step needs: 0.5 ns steps show "1.5", 1 ns "2".
    int decimals = 0;
    // Adds decimals until the step is whole at that power of ten: 0.25 becomes 2.5, then 25, so
    // two decimals. Three is the limit, and 1e-6 absorbs rounding.
    while (decimals < 3 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) >
                               1e-6)
        ++decimals;
    return QString::number(ns, 'f', decimals);
}

} // namespace

LifetimeColourBar::LifetimeColourBar(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LifetimeColourBar::setRange(double minNs, double maxNs)
{
    // Taken unchecked: with the maximum at or below the minimum, the bar shows the middle colour
    // and ticks() returns no labels.
    lowNs = minNs;
    highNs = maxNs;
    update();
}

QSize LifetimeColourBar::sizeHint() const
{
    return {4 * minimumSizeHint().width(), minimumSizeHint().height()};
}

QSize LifetimeColourBar::minimumSizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(tr("Lifetime (ns)")) + 12 * fm.averageCharWidth(),
            barHeight + tickLength + fm.height() + 4};
}

QRectF LifetimeColourBar::barRect() const
{
    const QFontMetrics fm = fontMetrics();
    // Room for the title on the left, and for half a label at each end.
    const double left = fm.horizontalAdvance(tr("Lifetime (ns)")) + 2.5 * fm.averageCharWidth();
    const double right = width() - 3.0 * fm.averageCharWidth();
    // At least 1 wide, since paintEvent() divides by the width.
    return QRectF(left, 1, std::max(1.0, right - left), barHeight);
}

double LifetimeColourBar::xOf(double lifetimeNs) const
{
    const QRectF bar = barRect();
    if (!(highNs > lowNs))
        return bar.center().x();
    return bar.left() + (lifetimeNs - lowNs) / (highNs - lowNs) * bar.width();
}

void LifetimeColourBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics fm = fontMetrics();
    const QRectF bar = barRect();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(0, bar.top(), bar.left() - fm.averageCharWidth(), bar.height()),
                     Qt::AlignRight | Qt::AlignVCenter, tr("Lifetime (ns)"));
    const int left = int(std::floor(bar.left()));
    const int right = int(std::ceil(bar.right()));
    // One strip per pixel, coloured for its centre. The rounded-out ends can fall slightly outside
    // the range, where hue() holds them to the end colours.
    for (int x = left; x < right; ++x) {
        const double ns = lowNs + (x + 0.5 - bar.left()) / bar.width() * (highNs - lowNs);
        painter.fillRect(QRectF(x, bar.top(), 1, bar.height()), QColor(ui::lifetimepicture::hue(ns, lowNs, highNs)));
    }
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(bar.adjusted(-0.5, -0.5, 0.5, 0.5));

    // As many labels as fit side by side with a gap between them.
    const QString widest = QStringLiteral("%1").arg(std::max(std::abs(lowNs), std::abs(highNs)), 0, 'f', 2);
    const int labelWidth = fm.horizontalAdvance(widest) + 2 * fm.averageCharWidth();
    // A bar of 300 pixels with labels of 45 takes 6; a very short bar still asks for 2.
    const int most = std::max(2, int(bar.width() / labelWidth));
    const std::vector<double> values = ui::lifetimepicture::ticks(lowNs, highNs, most);
    // The step also sets the decimals, so all labels on the bar have the same number of them.
    const double step = values.size() > 1 ? values[1] - values[0] : 1.0;
    painter.setPen(palette().color(QPalette::WindowText));
    for (double ns : values) {
        const double x = xOf(ns);
        painter.drawLine(QPointF(x, bar.bottom()), QPointF(x, bar.bottom() + tickLength));
        const QString text = tickText(ns, step);
        const double w = fm.horizontalAdvance(text);
        // The box is centred on the tick and 2 pixels wider than the text on each side, so
        // rounding does not clip a digit.
        painter.drawText(QRectF(x - w / 2 - 2, bar.bottom() + tickLength, w + 4, fm.height() + 2),
                         Qt::AlignHCenter | Qt::AlignTop, text);
    }
}
