// The preview picture: one 512 x 128 frame of 8-bit grey levels, already
// contrast-mapped, scaled to the widget's width when painted.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>

class LiveView : public QWidget {
    Q_OBJECT
public:
    static constexpr int frameWidth = 512;
    static constexpr int frameHeight = 128;
    static constexpr int frameBytes = frameWidth * frameHeight;

    explicit LiveView(QWidget *parent = nullptr);

    int heightForWidth(int w) const override;

    // Writes the picture itself, 512 x 128, in the format the name's suffix selects.
    bool saveImage(const QString &fileName);

public slots:
    // Copies one frame of 65536 bytes, row 0 first; the picture changes at the next paint.
    void setData(const uint8_t *data);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage image;
};
