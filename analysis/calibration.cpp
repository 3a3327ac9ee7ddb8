/*
 * Makes a calibration from a dark scan and a reference scan of known lifetime, and applies it to
 * other scans. calibrate() works in a fixed order, as its steps build on one another: dark rates
 * and hot pixels, the gate response from the summed decay, the pixels' shifts and widths, the
 * response again from pixels of similar shift, and last the phasor factors. The maps and region
 * sums take the dark rate off, leave hot pixels out and come back blank when the calibration is
 * not consistent(). reconvolutionFit() works on the region that calibratedDecay() returns. Times
 * are in ps unless a name ends in Ns.
 */
#include "calibration.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>

namespace analysis {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// A hot pixel counts this many times the dark counts of the common pixels
// (the mean of those below the 90th percentile), and at least this many
// photons over the dark scan, so that chance alone does not make one.
constexpr double hotFactor = 10;
constexpr double hotMinimumPhotons = 5;

// The per-pixel search: gate shifts and width changes tried.
constexpr double shiftRangePs = 600, shiftGridPs = 5;
// Both grids have an odd number of points, 1200 / 5 + 1 = 241 shifts and 300 / 10 + 1 = 31 widths,
// so that the middle one is no change at all. searchPixels() relies on this for its starting
// point.
constexpr double widthRangePs = 150, widthGridPs = 10;
// A pixel with fewer photons than this share of the median keeps the
// image's time-zero and phasor factor.
constexpr double dimShare = 0.1;

// Four significant digits for messages: 12.5 stays 12.5, while 12345.6 becomes 1.235e+04.
std::string numberText(double v)
{
    std::ostringstream s;
    s.precision(4);
    s << v;
    return s.str();
}

// A plane without an entry counts as exposure 0, which calibrate() refuses for both of its scans.
double exposureOf(const GateStack &stack, size_t k) { return k < stack.exposures.size() ? stack.exposures[k] : 0.0; }

// Takes a copy because nth_element reorders it. Of an even number of values it gives the upper
// middle one, so 1, 2, 3, 4 gives 3; of none it gives NaN, which callers have to test for.
double median(std::vector<double> v)
{
    if (v.empty())
        return nan;
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Photons of every pixel in every plane, plane after plane.
std::vector<float> photonPlanes(const GateStack &stack)
{
    std::vector<float> out(stack.planes() * imagePixels);
    for (size_t k = 0; k < stack.planes(); ++k) {
        // The table is made for one exposure, so each plane needs its own. Pixel p of plane k
        // lands at k * imagePixels + p, the layout that the code below indexes by hand.
        const PhotonTable table(exposureOf(stack, k));
        float *to = out.data() + k * imagePixels;
        table.each(stack.plane(k), imagePixels, [&](size_t p, float y) { to[p] = y; });
    }
    return out;
}

// The first entry with the key counts. A missing key gives the same empty text as an empty value,
// so the comparisons below treat the two as equal.
std::string settingValue(const SettingList &settings, const std::string &key)
{
    for (const auto &kv : settings)
        if (kv.first == key)
            return kv.second;
    return {};
}

// Why two lists of settings differ in what a calibration holds for; empty
// when they agree.
std::string settingsDiffer(const SettingList &a, const SettingList &b, const char *aName, const char *bName)
{
    // Stops at the first difference, so the order of the keys decides which one the message names.
    for (const std::string &key : calibrationSettingKeys()) {
        const std::string x = settingValue(a, key), y = settingValue(b, key);
        if (x != y)
            return std::string(aName) + " has " + key + " " + (x.empty() ? "(none)" : x) + ", " + bName + " " +
                   (y.empty() ? "(none)" : y);
    }
    return {};
}

// Weighted least squares of y ≈ A m + B e for fixed shapes: A, B and χ².
struct Linear {
    // An infinite χ² marks a solution that could not be had; searches for the least χ² then pass
    // it over.
    double a = 0, b = 0, chi2 = std::numeric_limits<double>::infinity();
};
// Solves the 2×2 normal equations by Cramer's rule; the four vectors must be equally long. With
// unit weights, y = (3, 5), m = (1, 2) and e = (1, 1) give mm = 5, me = 3, ee = 2, ym = 13, ye =
// 8, hence det = 1, A = 26 - 24 = 2, B = 40 - 39 = 1 and χ² = 34 - 26 - 8 = 0.
Linear solveLinear(const std::vector<double> &y, const std::vector<double> &m, const std::vector<double> &e,
                   const std::vector<double> &w)
{
    double mm = 0, me = 0, ee = 0, ym = 0, ye = 0, yy = 0;
    for (size_t k = 0; k < y.size(); ++k) {
        mm += w[k] * m[k] * m[k];
        me += w[k] * m[k] * e[k];
        ee += w[k] * e[k] * e[k];
        ym += w[k] * y[k] * m[k];
        ye += w[k] * y[k] * e[k];
        yy += w[k] * y[k] * y[k];
    }
    Linear l;
    const double det = mm * ee - me * me;
    // A shape proportional to the exposures cannot be told from the constant, and det vanishes.
    // Written as a negation so that a NaN is turned away too.
    if (!(std::fabs(det) > 1e-300))
        return l;
    l.a = (ym * ee - ye * me) / det;
    l.b = (ye * mm - ym * me) / det;
    // Holds at the least-squares solution only, where it spares a second pass over the residuals.
    l.chi2 = yy - l.a * ym - l.b * ye;
    return l;
}

// The gate response fitted to a decay of known lifetime: the five shape
// parameters by Levenberg–Marquardt with the amplitude and constant solved
// at each step.
struct ResponseFit {
    GateResponse response;
    double chi2 = std::numeric_limits<double>::infinity();
    double amplitude = 0, offset = 0;
};

ResponseFit fitResponse(const std::vector<double> &delays, const std::vector<double> &exposures,
                        const std::vector<double> &photons, double lifetimePs, double periodPs,
                        const GateResponse &start)
{
    const size_t n = delays.size();
    // The variance of a photon count is about the count itself, hence 1/photons. The floor of 1 is
    // needed because sums with the dark counts taken off can be zero or negative.
    std::vector<double> w(n);
    for (size_t k = 0; k < n; ++k)
        w[k] = 1.0 / std::max(photons[k], 1.0);
    const auto toResponse = [](const Eigen::Matrix<double, 5, 1> &p) {
        GateResponse r;
        r.openPs = p[0];
        r.widthPs = p[1];
        r.sigmaPs = p[2];
        r.tailFraction = p[3];
        r.tailPs = p[4];
        return r;
    };
    // Keeps every trial within shapes the model can take; the opening alone is left free, being a
    // position in time. Applied to the start and to each step before it is evaluated.
    const auto clampParameters = [](Eigen::Matrix<double, 5, 1> &p) {
        p[1] = std::max(p[1], 50.0);
        p[2] = std::clamp(p[2], 5.0, 2000.0);
        p[3] = std::clamp(p[3], 0.0, 0.6);
        p[4] = std::clamp(p[4], 10.0, 500.0);
    };
    // For a trial shape the amplitude and constant are solved exactly and handed back in lin, so
    // the outer search has five unknowns instead of seven. Each residual carries the root of its
    // weight, which makes the squared norm of the vector χ².
    const auto residuals = [&](const Eigen::Matrix<double, 5, 1> &p, Linear &lin) {
        const GateResponse r = toResponse(p);
        std::vector<double> m(n);
        for (size_t k = 0; k < n; ++k)
            m[k] = exposures[k] * gatedPhotons(r, lifetimePs, periodPs, delays[k]);
        lin = solveLinear(photons, m, exposures, w);
        Eigen::VectorXd res(n);
        for (size_t k = 0; k < n; ++k)
            res[k] = std::sqrt(w[k]) * (photons[k] - lin.a * m[k] - lin.b * exposures[k]);
        return res;
    };

    Eigen::Matrix<double, 5, 1> p;
    p << start.openPs, start.widthPs, start.sigmaPs, start.tailFraction, start.tailPs;
    clampParameters(p);
    // Steps of the forward differences, in the order of toResponse(): 1 ps for the times and 0.002
    // for the tail's fraction, which runs from 0 to 0.6.
    const std::array<double, 5> h = {1.0, 1.0, 1.0, 0.002, 1.0};
    Linear lin;
    Eigen::VectorXd r = residuals(p, lin);
    double chi2 = r.squaredNorm();
    double lambda = 1e-3;
    for (int iteration = 0; iteration < 100; ++iteration) {
        Eigen::MatrixXd J(n, 5);
        for (int j = 0; j < 5; ++j) {
            Eigen::Matrix<double, 5, 1> q = p;
            q[j] += h[size_t(j)];
            Linear unused;
            // The amplitude and constant are solved again at q, so the slope already includes how
            // they follow the shape. They go to unused, because lin must stay that of p.
            J.col(j) = (residuals(q, unused) - r) / h[size_t(j)];
        }
        const Eigen::Matrix<double, 5, 5> JtJ = J.transpose() * J;
        const Eigen::Matrix<double, 5, 1> g = J.transpose() * r;
        bool improved = false;
        // Raises the damping tenfold until a step lowers χ²; a large lambda gives short steps down
        // the gradient, a small one nearly Gauss–Newton steps. Reaching 1e10 means that no step
        // helped.
        while (lambda < 1e10) {
            Eigen::Matrix<double, 5, 5> A = JtJ;
            // Damping in proportion to the diagonal suits parameters of different units. The floor
            // keeps the matrix solvable when a parameter has no effect, as the tail's length has
            // none while its fraction is 0.
            for (int j = 0; j < 5; ++j)
                A(j, j) += lambda * std::max(JtJ(j, j), 1e-12);
            Eigen::Matrix<double, 5, 1> q = p - A.ldlt().solve(g);
            clampParameters(q);
            Linear qlin;
            const Eigen::VectorXd qr = residuals(q, qlin);
            const double qchi2 = qr.squaredNorm();
            // p, r, lin and chi2 change together, so that the result returned belongs to one and
            // the same shape.
            if (std::isfinite(qchi2) && qchi2 < chi2) {
                const double gain = chi2 - qchi2;
                p = q;
                r = qr;
                lin = qlin;
                chi2 = qchi2;
                lambda = std::max(lambda / 10, 1e-9);
                // A gain below a billionth of χ² is still taken but ends the outer loop.
                improved = gain > 1e-9 * chi2;
                break;
            }
            lambda *= 10;
        }
        if (!improved)
            break;
    }
    ResponseFit fit;
    fit.response = toResponse(p);
    fit.chi2 = chi2;
    fit.amplitude = lin.a;
    fit.offset = lin.b;
    return fit;
}

// The model's shapes on a grid of shifts and width changes, for the
// per-pixel search.
struct ShiftGrid {
    std::vector<double> shifts, widths;
    // Per (shift, width): the shape m at each plane, weighted by 1/ȳ.
    std::vector<std::vector<double>> shapes;
    std::vector<Eigen::Matrix2d> normal; // Σ w [m e]ᵀ[m e] with the base weights
    // Shifts are the rows: with 31 widths, shift 2 and width 3 is entry 65.
    size_t at(size_t s, size_t w) const { return s * widths.size() + w; }
};

} // namespace

size_t Calibration::hotPixels() const { return size_t(std::count(hot.begin(), hot.end(), uint8_t(1))); }

// Covers the per-pixel tables alone. Once it holds, they can be indexed with any pixel below
// imagePixels; the delays, period and settings are not looked at.
bool Calibration::consistent() const
{
    return darkPerMicroFrame.size() == imagePixels && hot.size() == imagePixels &&
           timeZeroPs.size() == imagePixels && widthChangePs.size() == imagePixels &&
           phasorFactorG.size() == imagePixels && phasorFactorS.size() == imagePixels;
}

// What must agree between the dark scan, the reference and a scan to be corrected. Adding a key
// makes calibrations that lack it mismatch scans that have a value for it.
const std::vector<std::string> &calibrationSettingKeys()
{
    static const std::vector<std::string> keys = {
        "bitsPerPixel", "gatingMode",       "referenceInput", "referencePeriodNs", "gateRepetitions",
        "gatePeriodNs", "gateOnNs",         "gateOffNs",      "referencePeriods",  "patternColumns",
        "gatePattern",  "finePerCoarse",
    };
    return keys;
}

// Copies in the order of the key list, not that of the input; keys that are absent are left out.
SettingList calibrationSettings(const SettingList &all)
{
    SettingList out;
    for (const std::string &key : calibrationSettingKeys())
        for (const auto &kv : all)
            if (kv.first == key)
                out.push_back(kv);
    return out;
}

// Names the first setting that differs, with whose as the words for the other side. An incomplete
// calibration is refused before any setting is compared.
std::string calibrationSettingsMismatch(const Calibration &c, const SettingList &settings, const std::string &whose)
{
    if (!c.consistent())
        return "the calibration is incomplete";
    for (const std::string &key : calibrationSettingKeys()) {
        const std::string mine = settingValue(c.settings, key), theirs = settingValue(settings, key);
        if (mine != theirs)
            return "it was made with " + key + " " + (mine.empty() ? "(none)" : mine) + ", " + whose + " " +
                   (theirs.empty() ? "(none)" : theirs);
    }
    return {};
}

std::string calibrationMismatch(const Calibration &c, const SettingList &scanSettings, const GateStack &stack)
{
    if (std::string why = calibrationSettingsMismatch(c, scanSettings); !why.empty())
        return why;
    if (std::fabs(stack.periodPs - c.periodPs) > 0.5)
        return "it was made at a repetition period of " + numberText(c.periodPs / 1e3) + " ns, the scan's is " +
               numberText(stack.periodPs / 1e3) + " ns";
    // The counts must be compared before the loop below, which indexes both lists of delays by the
    // same k.
    if (stack.planes() != c.delayPs.size())
        return "it was made with " + std::to_string(c.delayPs.size()) + " gate delays, the scan has " +
               std::to_string(stack.planes());
    for (size_t k = 0; k < stack.planes(); ++k)
        if (std::fabs(stack.delayPs[k] - c.delayPs[k]) > 0.5)
            return "its gate delays differ from the scan's (plane " + std::to_string(k + 1) + ": " +
                   numberText(c.delayPs[k]) + " ps against " + numberText(stack.delayPs[k]) + " ps)";
    return {};
}

// All demands on the input are checked before any work starts. On a refusal error holds the reason
// and the result is empty; on success error is left as it was.
std::optional<Calibration> calibrate(const CalibrationInput &in, std::string &error)
{
    if (!in.dark || !in.reference) {
        error = "a calibration needs a dark scan and a reference scan";
        return std::nullopt;
    }
    const GateStack &dark = *in.dark, &ref = *in.reference;
    // The negated comparison also refuses NaN.
    if (!(in.referenceLifetimeNs > 0) || in.referenceLifetimeNs > 1000) {
        error = "the reference's lifetime must be above 0 and at most 1000 ns";
        return std::nullopt;
    }
    // The response fit has seven unknowns, five for the shape plus the amplitude and constant, so
    // 8 planes leave one degree of freedom.
    if (ref.planes() < 8) {
        error = "the reference scan has " + std::to_string(ref.planes()) + " gate delays; at least 8 are needed";
        return std::nullopt;
    }
    if (!(ref.periodPs > 0)) {
        error = "the reference scan's repetition period is not known (an external reference)";
        return std::nullopt;
    }
    if (dark.planes() == 0) {
        error = "the dark scan holds no frames";
        return std::nullopt;
    }
    // The dark rate is photons divided by exposure and is scaled by exposure again later, so a
    // plane with none cannot be used.
    for (size_t k = 0; k < dark.planes(); ++k)
        if (!(exposureOf(dark, k) > 0)) {
            error = "the dark scan does not say how many micro-frames its frames took";
            return std::nullopt;
        }
    for (size_t k = 0; k < ref.planes(); ++k)
        if (!(exposureOf(ref, k) > 0)) {
            error = "the reference scan does not say how many micro-frames its frames took";
            return std::nullopt;
        }
    // The dark rates are subtracted from the reference, which makes sense only if the camera was
    // set alike for both.
    if (const std::string why = settingsDiffer(in.darkSettings, in.referenceSettings, "the dark scan",
                                               "the reference scan");
        !why.empty()) {
        error = why;
        return std::nullopt;
    }

    Calibration c;
    c.referenceLifetimeNs = in.referenceLifetimeNs;
    // Period, delays and settings are kept from the reference, for calibrationMismatch() to hold a
    // later scan against.
    c.periodPs = ref.periodPs;
    c.delayPs = ref.delayPs;
    c.settings = calibrationSettings(in.referenceSettings);

    // --- Dark counts and hot pixels ---
    c.darkPerMicroFrame.assign(imagePixels, 0.0f);
    c.hot.assign(imagePixels, 0);
    {
        // All dark planes are pooled whatever their delay, so that the rate rests on as many
        // photons as there are.
        double exposure = 0;
        std::vector<double> photons(imagePixels, 0.0);
        for (size_t k = 0; k < dark.planes(); ++k) {
            exposure += exposureOf(dark, k);
            const PhotonTable table(exposureOf(dark, k));
            table.each(dark.plane(k), imagePixels, [&](size_t p, float y) { photons[p] += y; });
        }
        std::vector<double> sorted = photons;
        std::sort(sorted.begin(), sorted.end());
        const size_t common = std::max<size_t>(1, size_t(0.9 * double(imagePixels)));
        // Mean of the lowest 90 percent, so that the hot pixels do not raise the level they are
        // measured by.
        const double level = std::accumulate(sorted.begin(), sorted.begin() + std::ptrdiff_t(common), 0.0) /
                             double(common);
        // A common level of 3 photons puts the limit at 30; at 0.2 photons ten times the level
        // would be 2, and the minimum of 5 applies.
        const double threshold = std::max(hotFactor * level, hotMinimumPhotons);
        for (size_t p = 0; p < imagePixels; ++p) {
            // Photons per micro-frame. Hot pixels get their rate as well, though the maps skip
            // them.
            c.darkPerMicroFrame[p] = float(photons[p] / exposure);
            c.hot[p] = photons[p] > threshold ? 1 : 0;
        }
    }

    // --- The reference, dark counts taken away ---
    const size_t n = ref.planes();
    // From here on y is dark-corrected in place, and everything below, the phasor factors
    // included, reads it so. Values may be negative in faint planes.
    std::vector<float> y = photonPlanes(ref);
    std::vector<double> exposures(n);
    for (size_t k = 0; k < n; ++k) {
        exposures[k] = exposureOf(ref, k);
        float *plane = y.data() + k * imagePixels;
        for (size_t p = 0; p < imagePixels; ++p)
            plane[p] -= float(c.darkPerMicroFrame[p] * exposures[k]);
    }
    std::vector<double> total(imagePixels, 0.0);
    for (size_t k = 0; k < n; ++k)
        for (size_t p = 0; p < imagePixels; ++p)
            total[p] += y[k * imagePixels + p];
    {
        std::vector<double> kept;
        for (size_t p = 0; p < imagePixels; ++p)
            if (!c.hot[p])
                kept.push_back(total[p]);
        const double typical = median(kept);
        // With all pixels hot the median is NaN; the negated test refuses that too, and the
        // message then reports 0 photons.
        if (!(typical >= minimumReferencePhotons)) {
            error = "the reference scan is too dim to calibrate: its median pixel has " +
                    numberText(std::isfinite(typical) ? typical : 0.0) + " photons, at least " +
                    numberText(minimumReferencePhotons) + " are needed (more frames per step or more micro-frames)";
            return std::nullopt;
        }
    }
    const double typical = [&] {
        std::vector<double> kept;
        for (size_t p = 0; p < imagePixels; ++p)
            if (!c.hot[p])
                kept.push_back(total[p]);
        return median(kept);
    }();
    std::vector<uint8_t> usable(imagePixels, 0);
    // A median of 5000 photons asks for 500. Pixels that miss this keep shift and width change 0
    // and take the image's phasor factor.
    for (size_t p = 0; p < imagePixels; ++p)
        usable[p] = !c.hot[p] && total[p] >= dimShare * typical;

    const double tauPs = in.referenceLifetimeNs * 1e3;
    // Sum over the flagged pixels plane by plane: used for the whole image and again for the band
    // of similar shifts.
    const auto sumOver = [&](const std::vector<uint8_t> &take) {
        std::vector<double> sum(n, 0.0);
        for (size_t k = 0; k < n; ++k) {
            const float *plane = y.data() + k * imagePixels;
            double s = 0;
            for (size_t p = 0; p < imagePixels; ++p)
                if (take[p])
                    s += plane[p];
            sum[k] = s;
        }
        return sum;
    };

    // --- The gate response from the image's decay ---
    std::vector<double> image = sumOver(usable);
    GateResponse start;
    {
        const size_t peak = size_t(std::max_element(image.begin(), image.end()) - image.begin());
        // The closing edge meets the pulse where the decay rises most.
        size_t rise = 0;
        double most = -std::numeric_limits<double>::infinity();
        // Compares neighbouring planes within the scan; the step from the last plane round to the
        // first is not considered.
        for (size_t k = 1; k < n; ++k)
            if (image[k] - image[k - 1] > most) {
                most = image[k] - image[k - 1];
                rise = k;
            }
        // The opening edge is taken to meet the pulse at the decay's peak and the closing edge at
        // its steepest rise, so the delay between the two is the gate's width.
        start.openPs = ref.delayPs[peak];
        double width = ref.delayPs[peak] - ref.delayPs[rise];
        // The rise may lie late in the scan and the peak early in the next period: peak 2000 ps,
        // rise 11000 ps and period 12500 ps give -9000 + 12500 = 3500 ps.
        if (width <= 0)
            width += ref.periodPs;
        start.widthPs = width;
        start.sigmaPs = 100;
        start.tailFraction = 0.1;
        start.tailPs = 50;
    }
    const double step = stepPs(ref);
    // The fit goes to the nearest minimum, and the peak is known no better than the scan's step,
    // so it starts from three openings half a step apart and keeps the lowest χ². If none is
    // finite the result keeps its infinite χ², which the callers test.
    const auto bestResponse = [&](const std::vector<double> &decay, const GateResponse &from) {
        ResponseFit best;
        for (double offset : {0.0, -0.5 * step, 0.5 * step}) {
            GateResponse s = from;
            s.openPs += offset;
            ResponseFit f = fitResponse(ref.delayPs, exposures, decay, tauPs, ref.periodPs, s);
            if (f.chi2 < best.chi2)
                best = f;
        }
        return best;
    };
    ResponseFit fit = bestResponse(image, start);
    // A zero or negative amplitude would mean a decay without signal or upside down, whatever its
    // χ².
    if (!std::isfinite(fit.chi2) || !(fit.amplitude > 0)) {
        error = "the reference scan's decay does not fit a gate of the camera's kind";
        return std::nullopt;
    }

    // --- Each pixel's time-zero and width change ---
    c.timeZeroPs.assign(imagePixels, 0.0f);
    c.widthChangePs.assign(imagePixels, 0.0f);
    // Finds for every usable pixel the shift and width change, relative to the given response,
    // that fit its decay best, and writes them to c. The shapes are worked out once and shared by
    // the pixels. Since the results are relative, a new response needs a new search.
    const auto searchPixels = [&](const GateResponse &response) {
        ShiftGrid grid;
        // The small allowance keeps the last grid point when the added steps round to slightly
        // above the end.
        for (double s = -shiftRangePs; s <= shiftRangePs + 1e-9; s += shiftGridPs)
            grid.shifts.push_back(s);
        for (double w = -widthRangePs; w <= widthRangePs + 1e-9; w += widthGridPs)
            grid.widths.push_back(w);
        // A pixel's time-zero and width show only where its gate's edges
        // pass the pulse: the planes within reach of either edge (the
        // shifts searched and the edges' spread) are the ones compared; the
        // rest of the decay would only cost time.
        std::vector<size_t> planes;
        // With sigma 100 ps, a tail of 0.1 at 50 ps and a step of 100 ps this is 600 + 150 + 400 +
        // 20 + 300 = 1470 ps on either side of an edge.
        const double reach = shiftRangePs + widthRangePs + 4 * response.sigmaPs +
                             4 * std::clamp(response.tailFraction, 0.0, 1.0) * response.tailPs + 3 * step;
        for (size_t k = 0; k < n; ++k) {
            for (double edge : {response.openPs, response.openPs - response.widthPs}) {
                double d = ref.delayPs[k] - edge;
                // Brings the distance to the nearest repetition of the edge: at a period of 12500
                // ps, 12000 becomes -500.
                d -= std::round(d / ref.periodPs) * ref.periodPs;
                if (std::fabs(d) <= reach) {
                    planes.push_back(k);
                    // A plane near both edges must be listed once, or it would count double.
                    break;
                }
            }
        }
        // Too few planes to settle shift, width, amplitude and constant: all of them are used
        // instead.
        if (planes.size() < 4) {
            planes.resize(n);
            std::iota(planes.begin(), planes.end(), size_t(0));
        }
        const size_t used = planes.size();
        // Base weights: the inverse of the image's mean photons per plane
        // (a pixel's are these times its own brightness, which cancels).
        std::vector<double> base(used), eb(used);
        double imageTotal = 0;
        for (double v : image)
            imageTotal += v;
        for (size_t j = 0; j < used; ++j) {
            // A plane's share of the image's photons, with a floor so that an empty or negative
            // plane does not get an infinite or negative weight.
            base[j] = 1.0 / std::max(image[planes[j]] / imageTotal, 1e-6);
            eb[j] = exposures[planes[j]] * base[j];
        }
        grid.shapes.resize(grid.shifts.size() * grid.widths.size());
        grid.normal.resize(grid.shapes.size());
        for (size_t si = 0; si < grid.shifts.size(); ++si)
            for (size_t wi = 0; wi < grid.widths.size(); ++wi) {
                std::vector<double> &m = grid.shapes[grid.at(si, wi)];
                m.resize(used);
                Eigen::Matrix2d N = Eigen::Matrix2d::Zero();
                for (size_t j = 0; j < used; ++j) {
                    const size_t k = planes[j];
                    const double mk = exposures[k] * gatedPhotons(response, tauPs, ref.periodPs, ref.delayPs[k],
                                                                   grid.shifts[si], grid.widths[wi]);
                    // Stored with its weight already applied, so that score() needs no more than
                    // two dot products; the sums in N apply the weight to the plain shape once.
                    m[j] = mk * base[j];
                    N(0, 0) += base[j] * mk * mk;
                    N(0, 1) += base[j] * mk * exposures[k];
                    N(1, 1) += base[j] * exposures[k] * exposures[k];
                }
                N(1, 0) = N(0, 1);
                grid.normal[grid.at(si, wi)] = N;
            }
        std::vector<double> pixel(used);
        // The lower the better. The omitted constant is the same for all shapes of one pixel, so
        // scores can be compared within a pixel but not between pixels.
        const auto score = [&](size_t index) {
            // −(bᵀ N⁻¹ b): χ² up to the pixel's own constant Σ w y².
            const std::vector<double> &m = grid.shapes[index];
            double bm = 0, be = 0;
            for (size_t j = 0; j < used; ++j) {
                bm += m[j] * pixel[j];
                be += eb[j] * pixel[j];
            }
            const Eigen::Matrix2d &N = grid.normal[index];
            const double det = N(0, 0) * N(1, 1) - N(0, 1) * N(0, 1);
            if (!(det > 0))
                return std::numeric_limits<double>::infinity();
            return -(bm * bm * N(1, 1) - 2 * bm * be * N(0, 1) + be * be * N(0, 0)) / det;
        };
        // Offset of the lowest point of a parabola through three neighbouring scores, in grid
        // steps. Scores 4, 1, 2 give d = 4 and 0.5 * (4 - 2) / 4 = 0.25, which is 1.25 ps on the
        // shift grid. Without an upward curve the grid point stands.
        const auto vertex = [](double left, double mid, double right) {
            const double d = left - 2 * mid + right;
            return d > 0 ? std::clamp(0.5 * (left - right) / d, -0.5, 0.5) : 0.0;
        };
        const size_t shiftCount = grid.shifts.size(), widthCount = grid.widths.size();
        const size_t widthZero = widthCount / 2;
        constexpr size_t coarse = 5; // grid points a first pass steps over
        // About 100 of the 241 * 31 = 7471 shapes are scored for a pixel: 49 shifts in coarse
        // steps, some 10 around the best, 31 widths and 7 shifts at the end.
        for (size_t p = 0; p < imagePixels; ++p) {
            if (!usable[p])
                continue;
            // Gathers the pixel's values, which lie a whole image apart in y, into one short run
            // for the many scores.
            for (size_t j = 0; j < used; ++j)
                pixel[j] = y[planes[j] * imagePixels + p];
            double best = std::numeric_limits<double>::infinity();
            size_t bestShift = shiftCount / 2, bestWidth = widthZero;
            // Shared by all the passes, so a later one can improve on the best so far but not lose
            // it. The strict comparison keeps the earlier point on a tie, and the middle of the
            // grid if no score is finite.
            const auto tryAt = [&](size_t si, size_t wi) {
                const double v = score(grid.at(si, wi));
                if (v < best) {
                    best = v;
                    bestShift = si;
                    bestWidth = wi;
                }
            };
            // Coarse over the shifts, then finely about the best; the widths
            // there; the shifts once more at the best width.
            for (size_t si = 0; si < shiftCount; si += coarse)
                tryAt(si, widthZero);
            // The upper end follows bestShift: a new best found on the way extends the pass beyond
            // it.
            for (size_t si = bestShift >= coarse ? bestShift - coarse : 0; si < std::min(shiftCount, bestShift + coarse);
                 ++si)
                tryAt(si, widthZero);
            for (size_t wi = 0; wi < widthCount; ++wi)
                tryAt(bestShift, wi);
            for (size_t si = bestShift >= 3 ? bestShift - 3 : 0; si < std::min(shiftCount, bestShift + 4); ++si)
                tryAt(si, bestWidth);
            // Refined between grid points only where there is a neighbour on both sides; a best at
            // the rim stays on the grid. best is the score at exactly this shift and width, so it
            // serves as the middle value.
            double shift = grid.shifts[bestShift], width = grid.widths[bestWidth];
            if (bestShift > 0 && bestShift + 1 < shiftCount)
                shift += shiftGridPs * vertex(score(grid.at(bestShift - 1, bestWidth)), best,
                                              score(grid.at(bestShift + 1, bestWidth)));
            if (bestWidth > 0 && bestWidth + 1 < widthCount)
                width += widthGridPs * vertex(score(grid.at(bestShift, bestWidth - 1)), best,
                                              score(grid.at(bestShift, bestWidth + 1)));
            c.timeZeroPs[p] = float(shift);
            c.widthChangePs[p] = float(width);
        }
    };
    searchPixels(fit.response);

    // The image's decay mixes pixels of different skews, which widens its
    // edges: the response again from the pixels near the middle of the
    // skews, and the pixels' shifts once more against it.
    {
        std::vector<double> shifts;
        for (size_t p = 0; p < imagePixels; ++p)
            if (usable[p])
                shifts.push_back(c.timeZeroPs[p]);
        const double middle = median(shifts);
        std::vector<uint8_t> band(imagePixels, 0);
        size_t inBand = 0;
        // Widens the band through 10, 15, 22.5 ps and so on to about 171 ps, until it holds 2000
        // pixels. If it never does, the last and widest band is used as it is.
        for (double half = 10; inBand < 2000 && half <= 200; half *= 1.5) {
            inBand = 0;
            for (size_t p = 0; p < imagePixels; ++p) {
                // The width change has to be small as well, since differing widths blur the
                // closing edge just as shifts do.
                band[p] = usable[p] && std::fabs(c.timeZeroPs[p] - middle) <= half &&
                          std::fabs(c.widthChangePs[p]) <= half;
                inBand += band[p];
            }
        }
        GateResponse from = fit.response;
        from.openPs += middle;
        const ResponseFit narrow = bestResponse(sumOver(band), from);
        // A failed fit of the narrower band leaves the first response in place. The search is
        // repeated in either case, so the shifts stored belong to the response stored.
        if (std::isfinite(narrow.chi2) && narrow.amplitude > 0)
            fit = narrow;
        searchPixels(fit.response);
    }
    c.response = fit.response;

    // --- Each pixel's phasor factor ---
    c.phasorFactorG.assign(imagePixels, 1.0f);
    c.phasorFactorS.assign(imagePixels, 0.0f);
    {
        // The factor is the phasor the known lifetime should have divided by the one measured, as
        // complex numbers, so it corrects angle and length together. Expected 0.8 and measured
        // 0.4i give -2i, and -2i * 0.4i is 0.8 again.
        const double harmonic = phasorPeriodPs(ref);
        const size_t planes = phasorPlanes(ref);
        const double omega = harmonic > 0 ? 2 * pi / harmonic : 0.0;
        const Phasor expected = lifetimePhasor(in.referenceLifetimeNs, harmonic);
        std::vector<Phasor> turn(planes);
        // The same for all pixels, so the cosines and sines are worked out once per plane.
        for (size_t k = 0; k < planes; ++k)
            turn[k] = std::polar(1.0, omega * ref.delayPs[k]);
        const auto phasorOfPixel = [&](size_t p) {
            Phasor sum(0, 0);
            double all = 0;
            for (size_t k = 0; k < planes; ++k) {
                const double v = y[k * imagePixels + p];
                sum += v * turn[k];
                all += v;
            }
            // Dark-corrected totals can be zero or negative; the NaN makes the caller fall back on
            // the image's factor.
            return all > 0 ? sum / all : Phasor(nan, nan);
        };
        Phasor imageSum(0, 0);
        double imageAll = 0;
        for (size_t k = 0; k < planes; ++k) {
            imageSum += image[k] * turn[k];
            imageAll += image[k];
        }
        // From the sum of the usable pixels: what a hot or dim pixel gets, having too little of
        // its own to go by.
        const Phasor imageFactor = imageAll > 0 ? expected / (imageSum / imageAll) : Phasor(1, 0);
        for (size_t p = 0; p < imagePixels; ++p) {
            Phasor f = imageFactor;
            if (usable[p]) {
                const Phasor measured = phasorOfPixel(p);
                // Dividing by a phasor close to zero would give a factor that is huge and mostly
                // noise.
                if (std::isfinite(measured.real()) && std::abs(measured) > 1e-6)
                    f = expected / measured;
            }
            c.phasorFactorG[p] = float(f.real());
            c.phasorFactorS[p] = float(f.imag());
        }
    }
    return c;
}

// One pixel's photons plane by plane with its dark counts taken off. A pixel outside the image
// gives zeros, and a missing dark table counts as no dark counts. Hot pixels are not treated
// apart, and values can be negative.
std::vector<double> darkCorrected(const GateStack &stack, const Calibration &c, size_t pixel)
{
    std::vector<double> out(stack.planes(), 0.0);
    if (pixel >= imagePixels)
        return out;
    const double dark = pixel < c.darkPerMicroFrame.size() ? c.darkPerMicroFrame[pixel] : 0.0;
    for (size_t k = 0; k < stack.planes(); ++k) {
        const double e = exposureOf(stack, k);
        out[k] = photonsOf(stack.plane(k)[pixel], e) - dark * e;
    }
    return out;
}

// Takes the lifetime of each pixel from the mean delay of its photons within the tail, the planes
// where the gate opens well after the pulse and closes well before the next. Where the tail starts
// and ends depends on the pixel's own shift and width.
LifetimeMap calibratedLifetimeMap(const GateStack &stack, const Calibration &c, const MapOptions &options)
{
    LifetimeMap map = blankLifetimeMap();
    const size_t n = stack.planes();
    // No lifetime can be had, so the blank map goes back with all its pixels counted as masked.
    if (!c.consistent() || n < Tail::minimumPlanes) {
        map.masked = imagePixels;
        return map;
    }
    std::vector<float> y = photonPlanes(stack);
    std::vector<double> summed(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        const double e = exposureOf(stack, k);
        float *plane = y.data() + k * imagePixels;
        for (size_t p = 0; p < imagePixels; ++p) {
            plane[p] -= float(c.darkPerMicroFrame[p] * e);
            // Hot pixels stay out of both the intensity and the summed decay, which they would
            // otherwise distort.
            if (!c.hot[p]) {
                map.intensity[p] += plane[p];
                summed[k] += plane[p];
            }
        }
    }
    // Describes the image as a whole; the loop over the pixels finds its own tails from order.
    map.tail = tailOf(stack, summed);

    // The planes in order of the gate's opening after the pulse for a pixel
    // without skew; around the period when the scan covers it.
    const double period = stack.periodPs;
    const bool around = coversPeriod(stack);
    struct Plane {
        size_t k;
        double openAfterPs;
    };
    std::vector<Plane> order;
    for (size_t k = 0; k < n; ++k) {
        // Time from the pulse to the gate's opening, wrapped when the scan covers a period: delay
        // 1000, opening 4000 and period 12500 give -3000, which becomes 9500 ps.
        double o = stack.delayPs[k] - c.response.openPs;
        if (around && period > 0)
            o -= std::floor(o / period) * period;
        order.push_back({k, o});
    }
    // Wrapping breaks the order of the scan, and the searches for first and last below need rising
    // times.
    std::sort(order.begin(), order.end(), [](const Plane &a, const Plane &b) { return a.openAfterPs < b.openAfterPs; });

    const double margin = responseMarginPs(c.response);
    // The tail's first plane for a pixel opening `shift` later: the first
    // whose gate opens at least the margin after the pulse; its last: the
    // last whose gate closes the margin before the next pulse.
    std::map<std::pair<size_t, size_t>, std::unique_ptr<TailMoments>> moments;
    // Keeps the moments for each stretch of planes used, made on first demand. Times count from
    // the stretch's first plane, where a pixel's shift cancels, so pixels with the same stretch
    // can share them.
    const auto momentsOf = [&](size_t first, size_t count) -> const TailMoments & {
        auto &m = moments[{first, count}];
        if (!m) {
            std::vector<double> time, exposures;
            for (size_t j = first; j < first + count; ++j) {
                time.push_back(order[j].openAfterPs - order[first].openAfterPs);
                exposures.push_back(exposureOf(stack, order[j].k));
            }
            m = std::make_unique<TailMoments>(time, exposures);
        }
        return *m;
    };
    for (size_t p = 0; p < imagePixels; ++p) {
        if (c.hot[p])
            continue;
        const double shift = c.timeZeroPs[p];
        const double width = c.response.widthPs + c.widthChangePs[p];
        size_t first = 0;
        while (first < order.size() && order[first].openAfterPs + shift < margin)
            ++first;
        size_t last = first;
        // last is one past the tail's end. With an unknown period there is no next pulse to keep
        // clear of, and the tail runs to the final plane.
        while (last < order.size() &&
               (!(period > 0) || order[last].openAfterPs + shift + width <= period - margin))
            ++last;
        // Too short a tail leaves the pixel as blankLifetimeMap() made it.
        if (last < first + Tail::minimumPlanes)
            continue;
        // A first estimate from the whole stretch ends the tail at about
        // `tailLifetimes` lifetimes.
        double s0 = 0, s1 = 0;
        for (size_t j = first; j < last; ++j) {
            const double v = y[order[j].k * imagePixels + p];
            s0 += v;
            s1 += (order[j].openAfterPs - order[first].openAfterPs) * v;
        }
        if (!(s0 > 0))
            continue;
        // Planes at the same delay would make the step 0, and it is divided by below.
        const double tailStep =
            order[first + 1].openAfterPs - order[first].openAfterPs > 0 ? order[first + 1].openAfterPs - order[first].openAfterPs : 1.0;
        const double mean = s1 / s0 / tailStep;
        // For an exponential sampled in even steps with ratio q from one to the next, the mean
        // step number is q / (1 - q), hence q = mean / (1 + mean). A mean of 1 gives q = 0.5 and a
        // lifetime of 1.44 steps. The tail's cut-off end is ignored, so this serves for choosing
        // the length and not as the result.
        const double estimate = mean > 0 ? -tailStep / std::log(mean / (1 + mean)) : 0.0;
        const double end = options.tailLifetimes * estimate;
        // Lengths growing by half, so that few inversions serve every pixel.
        size_t count = last - first;
        // From a minimum of 4 planes the lengths would go 4, 6, 9, 14. The first that reaches the
        // wanted end is taken; if none does, the whole stretch is. An estimate of 0 takes the
        // shortest.
        for (double l = double(Tail::minimumPlanes); size_t(std::lround(l)) < last - first; l *= 1.5) {
            const size_t len = size_t(std::lround(l));
            if (order[first + len - 1].openAfterPs - order[first].openAfterPs >= end) {
                count = len;
                break;
            }
        }
        // Sums again, over the chosen planes alone: their photons and their mean delay, which
        // TailMoments turns into a lifetime.
        double t0 = 0, t1 = 0;
        for (size_t j = first; j < first + count; ++j) {
            const double v = y[order[j].k * imagePixels + p];
            t0 += v;
            t1 += (order[j].openAfterPs - order[first].openAfterPs) * v;
        }
        map.tailPhotons[p] = float(t0);
        if (t0 > 0)
            map.unmaskedNs[p] = float(momentsOf(first, count).lifetimeNs(t1 / t0));
    }
    // After the loop, since a limit that is not given is derived from the finished map.
    maskBelow(map, options.minTailPhotons ? *options.minTailPhotons : derivedMinTailPhotons(map));
    return map;
}

// Sums the decay of a region's pixels and notes how their gates differ on average, for
// reconvolutionFit(). Pixels that are hot or outside the image are dropped; r.kept lists those
// that count, and one named twice counts twice.
RegionDecay calibratedDecay(const GateStack &stack, const Calibration &c, const std::vector<size_t> &pixels)
{
    RegionDecay r;
    Decay &d = r.decay;
    const size_t n = stack.planes();
    d.delayPs = stack.delayPs;
    d.exposure.resize(n);
    for (size_t k = 0; k < n; ++k)
        d.exposure[k] = exposureOf(stack, k);
    // Sized before the early returns, so that an empty region still has one value, 0, for every
    // plane.
    d.counts.assign(n, 0.0);
    d.photons.assign(n, 0.0);
    d.variance.assign(n, 0.0);
    if (!c.consistent())
        return r;
    double sum = 0, sum2 = 0, widths = 0;
    for (size_t p : pixels) {
        if (p >= imagePixels || c.hot[p])
            continue;
        r.kept.push_back(p);
        sum += c.timeZeroPs[p];
        sum2 += double(c.timeZeroPs[p]) * c.timeZeroPs[p];
        widths += c.widthChangePs[p];
    }
    d.pixels = r.kept.size();
    if (r.kept.empty())
        return r;
    const double count = double(r.kept.size());
    r.meanShiftPs = sum / count;
    // Standard deviation from the mean of the squares: shifts of 10 and 30 ps give 500 - 400 =
    // 100, so 10 ps. Rounding can take the difference just below zero, where the root would be
    // NaN.
    r.shiftSpreadPs = std::sqrt(std::max(sum2 / count - r.meanShiftPs * r.meanShiftPs, 0.0));
    r.meanWidthChangePs = widths / count;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t *plane = stack.plane(k);
        const double e = d.exposure[k];
        for (size_t p : r.kept) {
            // counts stay as the camera gave them; the dark counts come off the photons alone. The
            // variance is that of the raw counts, because subtracting a mean does not remove its
            // noise.
            d.counts[k] += plane[p];
            d.photons[k] += photonsOf(plane[p], e) - c.darkPerMicroFrame[p] * e;
            d.variance[k] += photonVarianceOf(plane[p], e);
        }
    }
    return r;
}

namespace {

// The gate response a region's sum sees: its pixels open at slightly
// different moments, so the sum's edges are as much wider as they spread.
GateResponse regionResponse(const RegionDecay &region, const Calibration &c)
{
    GateResponse response = c.response;
    // Independent spreads add as squares: 100 ps of edge and 75 ps of shifts give 125 ps.
    response.sigmaPs = std::hypot(response.sigmaPs, region.shiftSpreadPs);
    return response;
}

} // namespace

// The fitted curve at any delay, for one plane's exposure. It must be given the region and
// calibration of the fit, because the response is built from them again here.
double reconvolvedAt(const ExpFit &fit, const RegionDecay &region, const GateStack &stack, const Calibration &c,
                     double delayPs, double exposure)
{
    if (!fit.ok)
        return nan;
    const double gated = gatedPhotons(regionResponse(region, c), fit.lifetimeNs * 1e3, stack.periodPs, delayPs,
                                      region.meanShiftPs, region.meanWidthChangePs);
    return exposure * (fit.amplitude * gated + fit.offset);
}

// Searches for the one lifetime whose decay, seen through the gate response, fits all planes;
// amplitude and constant follow from solveLinear() at each trial. Reads stack for its period
// alone, so region must come from the same scan.
ExpFit reconvolutionFit(const RegionDecay &region, const GateStack &stack, const Calibration &c)
{
    ExpFit fit;
    const Decay &d = region.decay;
    const size_t n = d.photons.size();
    if (!c.consistent() || n < 4 || region.kept.empty()) {
        fit.why = "no pixels to fit";
        return fit;
    }
    const GateResponse response = regionResponse(region, c);
    std::vector<double> w(n), e(n);
    for (size_t k = 0; k < n; ++k) {
        // Floor for planes with few or no photons, which would otherwise get an enormous weight.
        w[k] = 1.0 / std::max(d.variance[k], 1.0);
        // A plane without a known exposure is fitted as if it had 1, so that it does not drop out
        // of the model.
        e[k] = d.exposure[k] > 0 ? d.exposure[k] : 1.0;
    }
    const auto chi2At = [&](double tauPs, Linear &lin) {
        std::vector<double> m(n);
        for (size_t k = 0; k < n; ++k)
            m[k] = e[k] * gatedPhotons(response, tauPs, stack.periodPs, d.delayPs[k], region.meanShiftPs,
                                       region.meanWidthChangePs);
        lin = solveLinear(d.photons, m, e, w);
        return lin.chi2;
    };
    // A grid over 20 ps to 200 ns, then golden sections about its best.
    const double lo = std::log(20.0), hi = std::log(2e5);
    const int points = 120;
    double bestX = lo, best = std::numeric_limits<double>::infinity();
    Linear lin;
    for (int i = 0; i < points; ++i) {
        const double x = lo + (hi - lo) * i / (points - 1);
        const double v = chi2At(std::exp(x), lin);
        if (v < best) {
            best = v;
            bestX = x;
        }
    }
    const double gridStep = (hi - lo) / (points - 1);
    // One grid step to each side of the best point brackets the minimum; at the ends of the grid
    // it reaches slightly beyond the range.
    double a = bestX - gridStep, b = bestX + gridStep;
    const double golden = 0.5 * (std::sqrt(5.0) - 1);
    double x1 = b - golden * (b - a), x2 = a + golden * (b - a);
    double f1 = chi2At(std::exp(x1), lin), f2 = chi2At(std::exp(x2), lin);
    // Each round keeps 0.618 of the bracket and reuses one of its two inner values, so it costs
    // one evaluation. After 60 rounds the width is down by a factor of about 3e-13.
    for (int i = 0; i < 60; ++i) {
        if (f1 < f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - golden * (b - a);
            f1 = chi2At(std::exp(x1), lin);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + golden * (b - a);
            f2 = chi2At(std::exp(x2), lin);
        }
    }
    const double tauPs = std::exp(0.5 * (a + b));
    // Evaluated once more because lin holds the amplitude and constant of the last trial, not
    // those of the final lifetime.
    const double chi2 = chi2At(tauPs, lin);
    if (!std::isfinite(chi2) || !(lin.a > 0)) {
        fit.why = "the decay does not fit";
        return fit;
    }
    // The error from the χ² profile's curvature: Δχ² = 1 at one standard deviation.
    const double h = 0.01 * tauPs;
    Linear unused;
    // Second difference of χ² with steps of 1 percent of the lifetime; unused keeps lin from being
    // overwritten.
    const double curvature = (chi2At(tauPs + h, unused) - 2 * chi2 + chi2At(tauPs - h, unused)) / (h * h);
    fit.ok = true;
    fit.lifetimeNs = tauPs * 1e-3;
    // Three unknowns were fitted: lifetime, amplitude and constant. The gate response counts as
    // known.
    fit.degreesOfFreedom = int(n) - 3;
    fit.chi2Reduced = fit.degreesOfFreedom > 0 ? chi2 / fit.degreesOfFreedom : 0.0;
    // Near its minimum χ² rises by half the curvature times the square of the distance, which is 1
    // at sqrt(2 / curvature): 0.0002 per ps² gives 100 ps. Without an upward curve the error is
    // NaN.
    const double sigma = curvature > 0 ? std::sqrt(2.0 / curvature) : nan;
    // A fit worse than its noise allows widens the error: a reduced χ² of 4 doubles it. One below
    // 1 does not narrow it.
    fit.lifetimeErrorNs = sigma * 1e-3 * std::sqrt(std::max(1.0, fit.chi2Reduced));
    fit.amplitude = lin.a;
    fit.offset = lin.b;
    fit.withOffset = true;
    // All planes took part in the fit, so the tail lists every one, in the scan's order and timed
    // from its first plane.
    for (size_t k = 0; k < n; ++k) {
        fit.tail.planes.push_back(k);
        fit.tail.timePs.push_back(d.delayPs[k] - d.delayPs[0]);
    }
    return fit;
}

// Phasor of every pixel, corrected by the pixel's own factor. Pixels that are hot or too dim keep
// NaN, as does the whole map when the calibration or the scan cannot serve.
PhasorMap calibratedPhasorMap(const GateStack &stack, const Calibration &c, double minPhotons)
{
    PhasorMap map;
    map.periodPs = phasorPeriodPs(stack);
    map.g.assign(imagePixels, float(nan));
    map.s.assign(imagePixels, float(nan));
    const size_t planes = phasorPlanes(stack);
    if (!c.consistent() || planes < 2 || map.periodPs <= 0)
        return map;
    const double omega = 2 * pi / map.periodPs;
    std::vector<double> sum(imagePixels, 0.0), re(imagePixels, 0.0), im(imagePixels, 0.0);
    // Goes plane by plane, so that one photon table and one cosine and sine serve a whole image,
    // and collects the sums for all pixels side by side.
    for (size_t k = 0; k < planes; ++k) {
        const double e = exposureOf(stack, k);
        const PhotonTable table(e);
        const double cs = std::cos(omega * stack.delayPs[k]), sn = std::sin(omega * stack.delayPs[k]);
        table.each(stack.plane(k), imagePixels, [&](size_t p, float photons) {
            const double v = photons - c.darkPerMicroFrame[p] * e;
            sum[p] += v;
            re[p] += cs * v;
            im[p] += sn * v;
        });
    }
    // The total is tested against 0 as well, because a limit of 0 or less would let through pixels
    // whose division fails or flips the sign.
    for (size_t p = 0; p < imagePixels; ++p)
        if (!c.hot[p] && sum[p] >= minPhotons && sum[p] > 0) {
            // Complex product, which turns and scales the measured phasor as calibrate() laid
            // down.
            const Phasor v = Phasor(re[p] / sum[p], im[p] / sum[p]) * Phasor(c.phasorFactorG[p], c.phasorFactorS[p]);
            map.g[p] = float(v.real());
            map.s[p] = float(v.imag());
        }
    return map;
}

// One phasor for a set of pixels. Each is corrected with its own factor before the sum, since the
// factors differ; the sums are not divided by their photons first, so a bright pixel weighs more
// than a dim one.
Phasor calibratedPhasorOf(const GateStack &stack, const Calibration &c, const std::vector<size_t> &pixels)
{
    const double period = phasorPeriodPs(stack);
    const size_t planes = phasorPlanes(stack);
    if (!c.consistent() || planes < 2 || period <= 0)
        return Phasor(nan, nan);
    const double omega = 2 * pi / period;
    Phasor weighted(0, 0);
    double all = 0;
    for (size_t p : pixels) {
        if (p >= imagePixels || c.hot[p])
            continue;
        Phasor sum(0, 0);
        double total = 0;
        for (size_t k = 0; k < planes; ++k) {
            const double e = exposureOf(stack, k);
            const double v = photonsOf(stack.plane(k)[p], e) - c.darkPerMicroFrame[p] * e;
            sum += v * std::polar(1.0, omega * stack.delayPs[k]);
            total += v;
        }
        // Σ_p N_p F_p P_p / Σ N_p, with N_p P_p = sum.
        weighted += sum * Phasor(c.phasorFactorG[p], c.phasorFactorS[p]);
        all += total;
    }
    // A region without pixels left, or with no photons above the dark counts, gives NaN rather
    // than a division by zero.
    return all > 0 ? weighted / all : Phasor(nan, nan);
}

} // namespace analysis
