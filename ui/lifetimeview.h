// The live lifetime's picture on the Preview tab, and its colour bar.
//
// LifetimeView shows the 512 x 128 lifetime picture fitted whole into the
// widget, every screen pixel the frame pixel under its centre, and names
// what the cursor points at: the pixel, its lifetime and its photons. A
// drag with Shift held draws the region to measure; a Shift click clears it.
//
// LifetimeColourBar shows the colour scale from its shortest to its longest
// lifetime with round values in ns beneath it.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QWidget>

#include <optional>
#include <vector>

class LifetimeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int frameWidth = 512;
    static constexpr int frameHeight = 128;

    explicit LifetimeView(QWidget *parent = nullptr);

    int heightForWidth(int w) const override;
    bool hasHeightForWidth() const override { return true; }

    // The picture (512 x 128) with each pixel's lifetime (NaN: none) and
    // photons, 65536 each, row 0 first; shown at the next paint.
    void setPicture(const QImage &picture, std::vector<float> lifetimeNs, std::vector<float> photons);
    // Black, nothing to name.
    void clearPicture();
    const QImage &picture() const { return shown; }

    // The frame pixel shown at a point of the widget; none off the picture.
    std::optional<QPoint> framePixelAt(QPointF point) const;
    // Where the picture lies in the widget.
    QRectF pictureRect() const;

    // The region to measure in frame pixels; empty when none is drawn.
    QRect region() const { return measured; }

public slots:
    // Clipped to the frame; an empty one clears the region.
    void setRegion(const QRect &region);

signals:
    // The cursor is over frame pixel (x, y): its lifetime in ns (NaN: none)
    // and photons (negative before the first picture).
    void pointedAt(int x, int y, double lifetimeNs, double photons);
    void pointedAway();
    void regionChanged(QRect region);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    double scale() const;
    void report(QPointF point);
    QRect spanned(QPoint from, QPoint to) const;

    QImage shown;
    std::vector<float> lifetimes, photonCounts; // empty before the first picture
    QRect measured;
    bool drawing = false;
    QPoint drawFrom;
    QPointF lastPointer;
    bool pointerInside = false;
};

class LifetimeColourBar : public QWidget {
    Q_OBJECT
public:
    explicit LifetimeColourBar(QWidget *parent = nullptr);

    void setRange(double minNs, double maxNs);
    double minimum() const { return lowNs; }
    double maximum() const { return highNs; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Where the bar itself lies, and the x at which it shows a lifetime.
    QRectF barRect() const;
    double xOf(double lifetimeNs) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double lowNs = 0, highNs = 1;
};
