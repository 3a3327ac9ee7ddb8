/*
 * Turns per-pixel lifetimes and photon counts into a colour picture, and supplies the scale's
 * labels and the closing message of a live lifetime run. A lifetime becomes one of a fixed number
 * of hue steps, which the photons then dim; hue(), colour() and picture() share these helpers, so
 * a colour bar drawn with hue() matches the picture to the step. fullScalePhotons() gives the
 * brightness reference that a caller puts into Scale before calling picture(). The functions keep
 * no state between calls.
 */
#include "lifetimepicture.h"

#include "colourmap.h"
#include "windowtext.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace ui::lifetimepicture {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("lifetimepicture", text);
}

QString delayText(double ns)
{
    return QString::number(ns, 'f', 2);
}

} // namespace

bool endsAtPhaseZero(const engine::LiveLifetimeReport &report)
{
    using End = engine::LiveLifetimeReport::End;
    // Both conditions count: after any other end with the phase not restored, its position is
    // unknown, and endText() says so.
    return !report.phaseRestored && (report.end == End::Stopped || report.end == End::Replaced);
}

namespace {

// The scale in this many steps: finer than the eye tells apart, and a
// picture looks each pixel's colour up instead of working it out.
constexpr int hueSteps = 1024;

int hueStep(double lifetimeNs, double minNs, double maxNs)
{
    // For a range of 0 to 10 ns, 2.5 ns gives 0.25 and step 256 of 0..1023. A NaN lifetime must be
    // sorted out by the caller, as clamping does not remove it.
    const double t = maxNs > minNs ? std::clamp((lifetimeNs - minNs) / (maxNs - minNs), 0.0, 1.0) : 0.5;
    return int(std::lround(t * (hueSteps - 1)));
}

QRgb hueAtStep(int step)
{
    // Step 0 lands on scaleFrom and the last step on scaleTo, hence the division by hueSteps - 1.
    return ui::colourmap::turbo(scaleFrom + double(step) / (hueSteps - 1) * (scaleTo - scaleFrom));
}

QRgb dimmed(QRgb full, float photons, double fullPhotons)
{
    // Half the full photons halve each channel; more than full changes nothing.
    const double level = fullPhotons > 0 ? std::min(1.0, double(photons) / fullPhotons) : 1.0;
    const auto dim = [level](int c) { return int(std::lround(c * level)); };
    return qRgb(dim(qRed(full)), dim(qGreen(full)), dim(qBlue(full)));
}

} // namespace

QRgb hue(double lifetimeNs, double minNs, double maxNs)
{
    return hueAtStep(hueStep(lifetimeNs, minNs, maxNs));
}

QRgb colour(float lifetimeNs, float photons, const Scale &scale)
{
    // Written as !(photons > 0) so that a NaN count is black too.
    if (std::isnan(lifetimeNs) || !(photons > 0))
        return qRgb(0, 0, 0);
    return dimmed(hue(lifetimeNs, scale.minNs, scale.maxNs), photons, scale.fullPhotons);
}

double fullScalePhotons(const analysis::LiveLifetimeImage &image, double percentile)
{
    std::vector<float> shown;
    shown.reserve(image.photons.size());
    for (size_t k = 0; k < image.photons.size() && k < image.lifetimeNs.size(); ++k)
        if (!std::isnan(image.lifetimeNs[k]) && image.photons[k] > 0)
            shown.push_back(image.photons[k]);
    if (shown.empty())
        return 1;
    // The nearest rank: of 101 values, 0.99 picks index 99, the second largest.
    const size_t at = std::min(shown.size() - 1, size_t(std::floor(std::clamp(percentile, 0.0, 1.0) *
                                                                     double(shown.size() - 1) + 0.5)));
    // Puts just the wanted rank in place, without the cost of a full sort; it reorders the local
    // copy, not the image.
    std::nth_element(shown.begin(), shown.begin() + ptrdiff_t(at), shown.end());
    return std::max(1.0, double(shown[at]));
}

QImage picture(const analysis::LiveLifetimeImage &image, const Scale &scale)
{
    QImage out(analysis::imageWidth, analysis::imageHeight, QImage::Format_RGB32);
    out.fill(qRgb(0, 0, 0));
    // Data of the wrong size gives a black picture instead of reads past the end.
    if (image.lifetimeNs.size() != analysis::imagePixels || image.photons.size() != analysis::imagePixels)
        return out;
    std::vector<QRgb> hues(hueSteps);
    for (int k = 0; k < hueSteps; ++k)
        hues[size_t(k)] = hueAtStep(k);
    for (int y = 0; y < analysis::imageHeight; ++y) {
        auto *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        const size_t first = size_t(y) * analysis::imageWidth;
        for (int x = 0; x < analysis::imageWidth; ++x) {
            const float lifetime = image.lifetimeNs[first + size_t(x)];
            const float photons = image.photons[first + size_t(x)];
            if (!std::isnan(lifetime) && photons > 0)
                row[x] = dimmed(hues[size_t(hueStep(lifetime, scale.minNs, scale.maxNs))], photons, scale.fullPhotons);
        }
    }
    return out;
}

std::vector<double> ticks(double minNs, double maxNs, int most)
{
    std::vector<double> values;
    if (!(maxNs > minNs) || most < 1 || !std::isfinite(minNs) || !std::isfinite(maxNs))
        return values;
    const double span = maxNs - minNs;
    double step = 0;
    // Starts a power of ten too fine and coarsens until the labels fit, so the first hit is the
    // finest. For 0 to 10 with at most 5: step 1 gives 11, 2 gives 6, 2.5 gives 5 and is taken.
    // The 1e-9 keeps an end value that rounding pushed just outside.
    for (double power = std::pow(10.0, std::floor(std::log10(span / most)) - 1); step == 0; power *= 10)
        for (double factor : {1.0, 2.0, 2.5, 5.0})
            if (std::floor(maxNs / (factor * power) + 1e-9) - std::ceil(minNs / (factor * power) - 1e-9) + 1 <=
                most) {
                step = factor * power;
                break;
            }
    // Multiplying avoids the error that repeated adding builds up; the test for 0 turns a negative
    // zero into a plain one, so no label reads "-0".
    for (double k = std::ceil(minNs / step - 1e-9); k * step <= maxNs + step * 1e-9; k += 1)
        values.push_back(k * step == 0 ? 0.0 : k * step);
    return values;
}

analysis::LiveBlock block(engine::LiveGateSums sums)
{
    return analysis::liveBlock(sums.delayNs, std::move(sums.counts), sums.frames, sums.microFrames, sums.cameraSeconds);
}

QString endText(const engine::LiveLifetimeReport &report, engine::JobKind queued)
{
    using End = engine::LiveLifetimeReport::End;
    const QString why = QString::fromStdString(report.why);
    // A refused run is told by its reason alone, without frames or delays.
    if (report.end == End::Refused)
        return why;
    const QString gated = tr("%1 at %2 and %3 ns")
                              .arg(ui::windowtext::frames(report.frames), delayText(report.delayNs[0]),
                                   delayText(report.delayNs[1]));
    QString text;
    switch (report.end) {
    case End::Stopped:
        text = tr("Live lifetime stopped: %1.").arg(gated);
        break;
    case End::Replaced:
        text = (queued == engine::JobKind::FlimScan ? tr("Live lifetime ended for the FLIM scan: %1.")
                                                    : tr("Live lifetime ended for the recording: %1."))
                   .arg(gated);
        break;
    default:
        // Both texts go in with one arg() call, so a percent sign in the reason is left alone.
        text = tr("Live lifetime ended after %1: %2").arg(gated, why);
        break;
    }
    // Without a phase known when it began (no reference selected since the
    // camera was opened), it ends at phase zero; after trouble with the
    // link or the phase, where the phase is is not known.
    if (!report.phaseRestored)
        text += QLatin1Char(' ') + (endsAtPhaseZero(report) ? tr("The fine phase is at the clock manager's phase zero.")
                                                            : tr("The fine phase could not be put back where it was."));
    return text;
}

} // namespace ui::lifetimepicture
