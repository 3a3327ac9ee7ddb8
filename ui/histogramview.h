// The histogram of a preview frame's raw counts, with the two contrast
// limits drawn on it as lines that can be dragged. Its horizontal axis is
// that of the contrast sliders (0..255): a count c covers the slider values
// c × scale to (c + 1) × scale, scale being previewScale of the frame's
// micro-frames, so the limits sit exactly where the stretch puts them.
#pragma once

#include "framestats.h"

#include <QWidget>

#include <cstdint>

class HistogramView : public QWidget {
    Q_OBJECT
public:
    explicit HistogramView(QWidget *parent = nullptr);

    void setHistogram(const acquisition::Histogram &histogram, uint32_t microFrames);
    void setLimits(int lo, int hi);
    int low() const { return lo; }
    int high() const { return hi; }
    // Bar heights in log(1 + pixels) rather than pixels.
    void setLogarithmic(bool on);
    bool logarithmic() const { return logScale; }

    // Where the plot is drawn, and the slider value at a position across it.
    QRectF plotArea() const;
    int valueAt(double x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A limit was dragged; the lower one never passes the upper one.
    void limitsDragged(int lo, int hi);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double xOf(double value) const;
    void dragTo(double x);

    acquisition::Histogram bins{};
    uint32_t scale = 1;
    bool hasFrame = false;
    int lo = 0;
    int hi = 255;
    bool logScale = false;
    enum class Limit { None, Low, High } dragging = Limit::None;
};
