#include "liveview.h"

#include <QPainter>
#include <QVector>

#include <cstring>

LiveView::LiveView(QWidget *parent)
    : QWidget(parent)
    , image(frameWidth, frameHeight, QImage::Format_Indexed8)
{
    QVector<QRgb> greys(256);
    for (int i = 0; i < 256; ++i)
        greys[i] = 0xFF000000u + static_cast<QRgb>(i) * 0x010101u;
    image.setColorTable(greys);
    // Black until the first preview frame arrives, rather than whatever the
    // allocator left in the buffer.
    image.fill(0);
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

bool LiveView::saveImage(const QString &fileName)
{
    return image.save(fileName);
}

void LiveView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const double scale = static_cast<double>(width()) / frameWidth;
    painter.scale(scale, scale);
    painter.drawImage(0, 0, image);
}
