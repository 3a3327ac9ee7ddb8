// The preview picture: one 512 x 128 frame of 8-bit grey levels, already
// contrast-mapped, shown through a colour map, with the frame's raw counts
// beside it for what the cursor points at and for marking saturated pixels.
//
// The picture fits the widget whole, or is zoomed by a factor (widget pixels
// per frame pixel) and panned by dragging; the mouse wheel zooms about the
// cursor. Every screen pixel shows the one frame pixel under its centre, so
// the picture stays sharp at any zoom and what it shows under the cursor is
// the pixel the cursor readout names.
#pragma once

#include "colourmap.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class LiveView : public QWidget {
    Q_OBJECT
public:
    static constexpr int frameWidth = 512;
    static constexpr int frameHeight = 128;
    static constexpr int frameBytes = frameWidth * frameHeight;
    // Zoom 0 fits the whole frame into the widget.
    static constexpr double fit = 0.0;
    static constexpr double minimumZoom = 0.25;
    static constexpr double maximumZoom = 32.0;

    explicit LiveView(QWidget *parent = nullptr);

    int heightForWidth(int w) const override;

    // Writes the picture itself, 512 x 128 through the colour map, without
    // the saturation marks, in the format the name's suffix selects.
    bool saveImage(const QString &fileName);

    void setColourMap(ui::colourmap::Map map);
    ui::colourmap::Map colourMap() const { return map; }
    // Saturated pixels (a raw count of 255) in ui::colourmap::saturatedColour.
    void setMarkSaturated(bool on);
    bool marksSaturated() const { return markSaturated; }

    // The zoom asked for (fit or a factor), and the widget pixels per frame
    // pixel it comes to.
    double zoom() const { return zoomFactor; }
    double scale() const;

    // The frame pixel (column, row) shown at a point of the widget; none
    // outside the picture.
    std::optional<QPoint> framePixelAt(QPointF point) const;
    // The raw count of a frame pixel; -1 before the first counts.
    int countAt(QPoint pixel) const;

public slots:
    // Copies one frame of 65536 bytes, row 0 first; the picture changes at the next paint.
    void setData(const uint8_t *data);
    // The raw counts the picture was mapped from, 65536 bytes, copied.
    void setCounts(const uint8_t *counts);
    // Fit, or a factor between minimumZoom and maximumZoom; the frame pixel
    // at the widget's centre stays there.
    void setZoom(double factor);

signals:
    // The cursor is over frame pixel (x, y) of raw count `count` (-1 before
    // the first counts).
    void pointedAt(int x, int y, int count);
    // The cursor is off the picture.
    void pointedAway();
    void zoomChanged(double zoom);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // The widget position of the frame's top-left corner: a picture larger
    // than the widget covers it, a smaller one is centred.
    QPointF pictureOrigin() const;
    void zoomAbout(double factor, QPointF keep);
    void report(QPointF point);

    QImage image; // the mapped frame, Format_Indexed8 with the colour map's table
    std::vector<uint8_t> counts; // empty before the first counts
    ui::colourmap::Map map = ui::colourmap::Map::Grey;
    bool markSaturated = true;
    double zoomFactor = fit;
    // While zoomed: the frame point (in frame pixels) at the widget's centre,
    // so that a resize keeps the part of the frame in view.
    QPointF centre{frameWidth / 2.0, frameHeight / 2.0};
    bool dragging = false;
    QPointF dragFrom;
    QPointF lastPointer;
    bool pointerInside = false;
};
