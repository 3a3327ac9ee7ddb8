// The live lifetime's picture as FLIM users read it: each pixel's hue from
// its lifetime through the colour scale (turbo: short lifetimes blue, long
// ones red), its brightness from its photons, so that dim pixels, whose
// lifetimes are the least certain, stay dark; pixels without a lifetime
// black. Full brightness is a high percentile of the pixels' photons, so
// that a few hot or very bright pixels do not darken the rest.
//
// Also the pieces between the engine and the analysis: the engine's sums as
// a block of the running average, and what the window says when the live
// lifetime ends.
#pragma once

#include "engine.h"
#include "livelifetime.h"

#include <QImage>
#include <QRgb>
#include <QString>

#include <vector>

namespace ui::lifetimepicture {

// The part of turbo the scale spans: its darkest ends would read as dim
// pixels rather than as lifetimes.
constexpr double scaleFrom = 0.1;
constexpr double scaleTo = 0.9;
// The share of the pixels with a lifetime that are shown below full brightness.
constexpr double fullPercentile = 0.99;

struct Scale {
    double minNs = analysis::liveShortestNs; // this lifetime and shorter at the blue end
    double maxNs = analysis::liveLongestNs;  // this and longer at the red end
    double fullPhotons = 1;              // photons at full brightness, and above
};

// The colour of a lifetime at full brightness; a range with max at or below
// min shows every lifetime in its middle colour.
QRgb hue(double lifetimeNs, double minNs, double maxNs);

// One pixel: its hue dimmed in proportion to its photons; black without a
// lifetime (NaN) or without photons.
QRgb colour(float lifetimeNs, float photons, const Scale &scale);

// The photons shown at full brightness: the `percentile` of the photons of
// the pixels that have a lifetime; 1 when none has one.
double fullScalePhotons(const analysis::LiveLifetimeImage &image, double percentile = fullPercentile);

// The picture, 512 x 128, RGB32, row 0 at the top.
QImage picture(const analysis::LiveLifetimeImage &image, const Scale &scale);

// Round values for the colour bar's labels from minNs to maxNs: multiples of
// 1, 2, 2.5 or 5 times a power of ten, the finest step that gives at most
// `most` of them.
std::vector<double> ticks(double minNs, double maxNs, int most);

// The engine's sums as a block of the running average: the exposure at each
// delay is the micro-frames of all its frames.
analysis::LiveBlock block(engine::LiveGateSums sums);

// What the window says when the live lifetime ends ("Live lifetime
// stopped: 1234 frames at 0.50 and 4.45 ns."). `queued`: the job that
// ended it, for End::Replaced (a recording or a FLIM scan).
QString endText(const engine::LiveLifetimeReport &report, engine::JobKind queued);
// The live lifetime ended at the clock manager's phase zero: it began
// without the phase known, and ended as it should.
bool endsAtPhaseZero(const engine::LiveLifetimeReport &report);

} // namespace ui::lifetimepicture
