#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace virtualcamera {

namespace {

// ln Γ(x) without libm's global sign (signgam), which std::lgamma writes:
// frames are made on several threads at once.
double lgammaOf(double x)
{
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

// splitmix64: small, fast and good enough for photon statistics.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return (next() >> 11) * 0x1.0p-53; }
};

double ellipseDistance(const SceneRegion &r, int x, int y)
{
    const double dx = (x + 0.5 - r.centreX) / r.radiusX;
    const double dy = (y + 0.5 - r.centreY) / r.radiusY;
    return dx * dx + dy * dy;
}

// Micro-frame counts up to this many are drawn by inverting a cached table
// of the binomial distribution; larger ones by the standard library.
constexpr uint32_t tableLimit = 4096;

struct BinomialTable {
    std::vector<double> cdf; // cdf[k] = P(X <= k)
};

BinomialTable makeTable(uint32_t n, double p)
{
    BinomialTable table;
    table.cdf.resize(n + 1);
    const double logP = std::log(p), logQ = std::log1p(-p);
    const double logNFact = lgammaOf(n + 1.0);
    double sum = 0;
    for (uint32_t k = 0; k <= n; ++k) {
        sum += std::exp(logNFact - lgammaOf(k + 1.0) - lgammaOf(n - k + 1.0) + k * logP + (n - k) * logQ);
        table.cdf[k] = sum;
    }
    for (double &c : table.cdf)
        c /= sum;
    return table;
}

std::mutex tableMutex;
// Shared, so a frame keeps the tables it renders with even when another
// frame's lookup clears the cache meanwhile.
std::map<std::pair<uint32_t, uint64_t>, std::shared_ptr<const BinomialTable>> tableCache;

std::shared_ptr<const BinomialTable> cachedTable(uint32_t n, double p)
{
    uint64_t bits;
    static_assert(sizeof bits == sizeof p);
    std::memcpy(&bits, &p, sizeof bits);
    std::lock_guard<std::mutex> lock(tableMutex);
    auto key = std::make_pair(n, bits);
    auto it = tableCache.find(key);
    if (it == tableCache.end()) {
        if (tableCache.size() > 512)
            tableCache.clear();
        it = tableCache.emplace(key, std::make_shared<const BinomialTable>(makeTable(n, p))).first;
    }
    return it->second;
}

// One edge of the gate in a micro-frame. Its time counts from the last
// laser pulse before its gate period began, so that times stay small however
// many gate periods a micro-frame holds; every gate period's edges pair up,
// so the pulses left out cancel.
struct GateEdge {
    double timeNs;
    double weight; // gate periods it stands for: + for a closing edge, - for an opening one
    bool widened;  // a closing edge, moved by the pixel's width change
};

struct GateEdges {
    std::vector<GateEdge> edges;
    double openNs = 0;       // nominal open time of a micro-frame
    double widenedEdges = 0; // closing edges of a micro-frame
};

bool drifts(const Exposure &exposure)
{
    return std::fabs(std::remainder(exposure.gatePeriodNs, exposure.laserPeriodNs)) >= 1e-9;
}

GateEdges gateEdges(const Exposure &exposure)
{
    GateEdges out;
    const uint32_t gates = exposure.gatesPerMicroFrame;
    if (gates == 0)
        return out;
    // A window closing at the end of the gate period while another opens at
    // its start is one window across the boundary: no edge there.
    bool opensAtStart = false;
    for (const auto &window : exposure.windowsNs)
        opensAtStart |= window.second > window.first && std::fabs(window.first) < 1e-9;
    size_t closing = 0;
    for (const auto &window : exposure.windowsNs)
        if (window.second > window.first) {
            out.openNs += window.second - window.first;
            closing += !(opensAtStart && std::fabs(window.second - exposure.gatePeriodNs) < 1e-9);
        }
    out.openNs *= gates;
    out.widenedEdges = double(closing) * gates;

    // Gate periods sampled as photonsPerMicroFrame() samples them.
    const bool locked = !drifts(exposure);
    const uint32_t sampled = locked ? 1 : std::min<uint32_t>(gates, 4096);
    const double weight = static_cast<double>(gates) / sampled;
    for (uint32_t i = 0; i < sampled; ++i) {
        const uint64_t gate = locked ? 0 : static_cast<uint64_t>(i) * gates / sampled;
        const double base = gate * exposure.gatePeriodNs + exposure.phaseShiftNs;
        const double since = base - std::floor(base / exposure.laserPeriodNs) * exposure.laserPeriodNs;
        for (const auto &window : exposure.windowsNs) {
            if (window.second <= window.first)
                continue;
            const bool boundary = opensAtStart && std::fabs(window.second - exposure.gatePeriodNs) < 1e-9;
            out.edges.push_back({since + window.first, -weight, false});
            out.edges.push_back({since + window.second, weight, !boundary});
        }
    }
    // Gate periods that drift by a simple fraction of the laser period
    // repeat a few phases: each is worked out once.
    std::sort(out.edges.begin(), out.edges.end(), [](const GateEdge &a, const GateEdge &b) {
        return a.widened != b.widened ? a.widened < b.widened : a.timeNs < b.timeNs;
    });
    std::vector<GateEdge> merged;
    for (const GateEdge &e : out.edges) {
        if (!merged.empty() && merged.back().widened == e.widened && e.timeNs - merged.back().timeNs < 1e-9)
            merged.back().weight += e.weight;
        else
            merged.push_back(e);
    }
    out.edges = std::move(merged);
    return out;
}

// One draw of the binomial distribution by searching outwards from its mode
// (chop-down): exact, and as fast as the spread is narrow.
uint32_t drawBinomial(uint32_t n, double p, uint32_t mode, double modeProbability, double u)
{
    if (p <= 0)
        return 0;
    if (p >= 1)
        return n;
    u -= modeProbability;
    if (u <= 0)
        return mode;
    const double odds = p / (1 - p);
    uint32_t low = mode, high = mode;
    double pLow = modeProbability, pHigh = modeProbability;
    while (low > 0 || high < n) {
        if (high < n) {
            pHigh *= double(n - high) / double(high + 1) * odds;
            ++high;
            u -= pHigh;
            if (u <= 0)
                return high;
        }
        if (low > 0) {
            pLow *= double(low) / (double(n - low + 1) * odds);
            --low;
            u -= pLow;
            if (u <= 0)
                return low;
        }
    }
    return mode; // what rounding left of the sum
}

} // namespace

struct PhotonCounter::Plan {
    Exposure exposure;
    std::vector<double> lambda; // expected photons per micro-frame
    std::vector<double> probability;
    std::vector<uint32_t> mode;
    std::vector<double> modeProbability;
};

struct PhotonCounter::PlanCache {
    std::mutex mutex;
    std::vector<std::shared_ptr<const Plan>> recent; // the latest last
};

Scene::Scene(std::vector<SceneRegion> regions, double darkCountsPerSecond)
    : regionList(std::move(regions)), darkRate(darkCountsPerSecond)
{
}

Scene Scene::standard()
{
    // Lifetimes span what FLIM on common dyes and proteins sees. Brightness
    // is set for the window's default exposure (the gate open 700 ns of each
    // 850 ns, 14 pulses at 20 MHz, 255 micro-frames): the cells then fill a
    // third to two thirds of the 8-bit range and nothing saturates.
    return Scene(
        {
            {"background", 2.0, 0.002, 0, 0, 0, 0},
            {"cell A", 0.5, 0.06, 90, 64, 52, 42},
            {"cell B", 1.5, 0.05, 215, 60, 58, 46},
            {"cell C", 3.0, 0.04, 345, 70, 56, 42},
            {"cell D", 5.0, 0.03, 455, 58, 44, 38},
        },
        200.0);
}

Scene Scene::referenceDye(double lifetimeNs, double photonsPerPulse)
{
    // One region: the background, which every pixel shows at full brightness.
    return Scene({{"reference dye", lifetimeNs, photonsPerPulse, 0, 0, 0, 0}}, 200.0);
}

Scene Scene::shutterClosed()
{
    return Scene({{"shutter closed", 1.0, 0.0, 0, 0, 0, 0}}, 200.0);
}

int Scene::regionAt(int x, int y) const
{
    for (size_t i = regionList.size(); i-- > 1;)
        if (ellipseDistance(regionList[i], x, y) < 1.0)
            return static_cast<int>(i);
    return 0;
}

double Scene::shadingAt(int x, int y) const
{
    const int region = regionAt(x, y);
    if (region == 0)
        return 1.0;
    // Brightest at the centre, half as bright at the rim.
    const double shade = 1.0 - 0.5 * ellipseDistance(regionList[region], x, y);
    const int level = std::clamp(static_cast<int>(std::lround(shade * brightnessLevels)), 1, brightnessLevels);
    return static_cast<double>(level) / brightnessLevels;
}

double photonsInWindow(double photonsPerPulse, double lifetimeNs, double laserPeriodNs, double startNs, double endNs)
{
    if (endNs <= startNs || photonsPerPulse <= 0)
        return 0;
    // Photons since the start of the micro-frame, in the steady state of a
    // pulse train: every whole period brings photonsPerPulse.
    const double steady = -std::expm1(-laserPeriodNs / lifetimeNs);
    auto cumulative = [&](double t) {
        const double pulses = std::floor(t / laserPeriodNs);
        const double since = t - pulses * laserPeriodNs;
        return pulses * photonsPerPulse + photonsPerPulse * -std::expm1(-since / lifetimeNs) / steady;
    };
    return cumulative(endNs) - cumulative(startNs);
}

double photonsPerMicroFrame(const Exposure &exposure, const SceneRegion &region, double shading,
                            double darkCountsPerSecond)
{
    const uint32_t gates = exposure.gatesPerMicroFrame;
    double openNs = 0;
    for (const auto &window : exposure.windowsNs)
        openNs += std::max(0.0, window.second - window.first);
    if (gates == 0 || openNs <= 0)
        return 0;

    const double brightness = region.photonsPerPulse * shading;
    // Gate periods that are whole laser periods see the same decay each
    // time; otherwise the gate walks over the decay and each period counts.
    const double drift = std::remainder(exposure.gatePeriodNs, exposure.laserPeriodNs);
    const bool locked = std::fabs(drift) < 1e-9;
    const uint32_t sampled = locked ? 1 : std::min<uint32_t>(gates, 4096);
    double photons = 0;
    for (uint32_t i = 0; i < sampled; ++i) {
        const uint64_t gate = locked ? 0 : static_cast<uint64_t>(i) * gates / sampled;
        const double base = gate * exposure.gatePeriodNs + exposure.phaseShiftNs;
        for (const auto &window : exposure.windowsNs)
            photons += photonsInWindow(brightness, region.lifetimeNs, exposure.laserPeriodNs, base + window.first,
                                       base + window.second);
    }
    photons *= static_cast<double>(gates) / sampled;
    return photons + darkCountsPerSecond * gates * openNs * 1e-9;
}

double photonsPerMicroFrame(const Exposure &exposure, const SceneRegion &region, double shading,
                            const SensorModel &sensor, int x, int y, double darkCountsPerSecond)
{
    if (sensor.isIdeal())
        return photonsPerMicroFrame(exposure, region, shading, darkCountsPerSecond);
    const GateEdges gate = gateEdges(exposure);
    if (gate.openNs <= 0)
        return 0;
    const double open = sensor.skewPs(x, y) * 1e-3;
    const double close = open + sensor.widthChangePs(x, y) * 1e-3;
    double signal = 0;
    if (region.photonsPerPulse > 0) {
        const SensorModel::Edge edge(sensor, region.lifetimeNs, exposure.laserPeriodNs);
        for (const GateEdge &e : gate.edges)
            signal += e.weight * edge(e.timeNs + (e.widened ? close : open));
        signal *= region.photonsPerPulse * shading * sensor.efficiency(x, y);
    }
    const double dark = sensor.hasDarkCountMap() ? sensor.darkCountsPerSecond(x, y) : darkCountsPerSecond;
    return std::max(0.0, signal) + dark * std::max(0.0, gate.openNs + gate.widenedEdges * (close - open)) * 1e-9;
}

PhotonCounter::PhotonCounter(Scene scene, uint64_t seed_)
    : PhotonCounter(std::move(scene), SensorModel::realistic(), seed_)
{
}

PhotonCounter::PhotonCounter(Scene scene, SensorModel sensor, uint64_t seed_)
    : sceneModel(std::move(scene)), sensorModel(std::make_shared<const SensorModel>(std::move(sensor))), seed(seed_),
      pixelRegion(sensorPixels), pixelLevel(sensorPixels), plans(std::make_shared<PlanCache>())
{
    for (int y = 0; y < sensorHeight; ++y) {
        for (int x = 0; x < sensorWidth; ++x) {
            const int i = y * sensorWidth + x;
            pixelRegion[i] = static_cast<uint8_t>(sceneModel.regionAt(x, y));
            pixelLevel[i] = static_cast<uint8_t>(std::lround(sceneModel.shadingAt(x, y) * Scene::brightnessLevels) - 1);
        }
    }
}

void PhotonCounter::render(const Exposure &exposure, uint64_t frameNumber, std::vector<uint16_t> &pixels) const
{
    if (sensorModel->isIdeal()) {
        renderIdeal(exposure, frameNumber, pixels);
        return;
    }
    pixels.assign(sensorPixels, 0);
    const uint32_t n = exposure.microFrames;
    const uint32_t maxValue = (1u << std::clamp(exposure.bitDepth, 1, 16)) - 1;
    if (n == 0)
        return;
    const std::shared_ptr<const Plan> plan = planFor(exposure);
    Random random{seed * 0x2545F4914F6CDD1DULL ^ (frameNumber + 1) * 0x9E3779B97F4A7C15ULL};
    for (size_t i = 0; i < size_t(sensorPixels); ++i) {
        const uint32_t count =
            drawBinomial(n, plan->probability[i], plan->mode[i], plan->modeProbability[i], random.uniform());
        pixels[i] = static_cast<uint16_t>(std::min(count, maxValue));
    }
}

std::vector<double> PhotonCounter::expectedPhotons(const Exposure &exposure) const
{
    if (!sensorModel->isIdeal())
        return planFor(exposure)->lambda;
    std::vector<double> lambda(sensorPixels);
    for (int i = 0; i < sensorPixels; ++i)
        lambda[size_t(i)] = photonsPerMicroFrame(exposure, sceneModel.regions()[pixelRegion[size_t(i)]],
                                                 static_cast<double>(pixelLevel[size_t(i)] + 1) / Scene::brightnessLevels,
                                                 sceneModel.darkCountsPerSecond());
    return lambda;
}

std::shared_ptr<const PhotonCounter::Plan> PhotonCounter::planFor(const Exposure &exposure) const
{
    const auto same = [&exposure](const Exposure &e) {
        return e.laserPeriodNs == exposure.laserPeriodNs && e.gatePeriodNs == exposure.gatePeriodNs &&
               e.gatesPerMicroFrame == exposure.gatesPerMicroFrame && e.windowsNs == exposure.windowsNs &&
               e.phaseShiftNs == exposure.phaseShiftNs && e.microFrames == exposure.microFrames;
    };
    std::lock_guard<std::mutex> lock(plans->mutex);
    for (const auto &plan : plans->recent)
        if (same(plan->exposure))
            return plan;

    const SensorModel &sensor = *sensorModel;
    const GateEdges gate = gateEdges(exposure);
    // Each region's photons per photonsPerPulse against the shift of an
    // edge, tabulated every 2 ps over the shifts the chip has, and read back
    // linearly (off by at most (2 ps / tau)^2 / 8: 2e-6 of a pixel's photons
    // for 0.5 ns): the opening edges move with the pixel's skew, the widened
    // closing edges with its skew and width change.
    const double step = 0.002;
    const double first = sensor.minimumShiftPs() * 1e-3 - step;
    const size_t points = size_t(std::ceil((sensor.maximumShiftPs() * 1e-3 + step - first) / step)) + 1;
    const size_t regions = sceneModel.regions().size();
    std::vector<std::vector<double>> opening(regions, std::vector<double>(points, 0.0));
    std::vector<std::vector<double>> closing(regions, std::vector<double>(points, 0.0));
    for (size_t r = 0; r < regions; ++r) {
        const SceneRegion &region = sceneModel.regions()[r];
        if (region.photonsPerPulse <= 0 || gate.openNs <= 0)
            continue;
        const SensorModel::Edge edge(sensor, region.lifetimeNs, exposure.laserPeriodNs);
        double base[2] = {0, 0}, factor[2] = {0, 0};
        for (const GateEdge &e : gate.edges) {
            std::vector<double> &table = e.widened ? closing[r] : opening[r];
            double b, f;
            if (edge.farOver(e.timeNs + first, e.timeNs + first + (points - 1) * step, b, f)) {
                base[e.widened] += e.weight * b;
                factor[e.widened] += e.weight * f;
            } else {
                for (size_t j = 0; j < points; ++j)
                    table[j] += e.weight * edge(e.timeNs + first + j * step);
            }
        }
        for (size_t j = 0; j < points; ++j) {
            const double decay = std::exp(-(j * step) / region.lifetimeNs);
            opening[r][j] += base[0] - factor[0] * decay;
            closing[r][j] += base[1] - factor[1] * decay;
        }
    }
    const auto read = [&](const std::vector<double> &table, double shiftNs) {
        const double at = (shiftNs - first) / step;
        const size_t j = std::min(points - 2, size_t(std::max(0.0, std::floor(at))));
        return table[j] + (at - double(j)) * (table[j + 1] - table[j]);
    };

    auto plan = std::make_shared<Plan>();
    plan->exposure = exposure;
    plan->lambda.resize(sensorPixels);
    plan->probability.resize(sensorPixels);
    plan->mode.resize(sensorPixels);
    plan->modeProbability.resize(sensorPixels);
    const uint32_t n = exposure.microFrames;
    const double logFactorialN = lgammaOf(n + 1.0);
    for (int y = 0; y < sensorHeight; ++y) {
        for (int x = 0; x < sensorWidth; ++x) {
            const size_t i = size_t(y) * sensorWidth + size_t(x);
            const size_t r = pixelRegion[i];
            const double open = sensor.skewPs(x, y) * 1e-3;
            const double close = open + sensor.widthChangePs(x, y) * 1e-3;
            double lambda = 0;
            if (gate.openNs > 0) {
                const double brightness = sceneModel.regions()[r].photonsPerPulse *
                                          static_cast<double>(pixelLevel[i] + 1) / Scene::brightnessLevels *
                                          sensor.efficiency(x, y);
                const double dark = sensor.hasDarkCountMap() ? sensor.darkCountsPerSecond(x, y)
                                                             : sceneModel.darkCountsPerSecond();
                lambda = std::max(0.0, brightness * (read(opening[r], open) + read(closing[r], close))) +
                         dark * std::max(0.0, gate.openNs + gate.widenedEdges * (close - open)) * 1e-9;
            }
            const double p = -std::expm1(-lambda);
            plan->lambda[i] = lambda;
            plan->probability[i] = p;
            if (p > 0 && p < 1 && n > 0) {
                const uint32_t m = std::min(n, static_cast<uint32_t>((n + 1.0) * p));
                plan->mode[i] = m;
                plan->modeProbability[i] = std::exp(logFactorialN - lgammaOf(m + 1.0) - lgammaOf(n - m + 1.0) +
                                                    m * std::log(p) + (n - m) * std::log1p(-p));
            }
        }
    }
    if (plans->recent.size() >= 4)
        plans->recent.erase(plans->recent.begin());
    plans->recent.push_back(plan);
    return plan;
}

void PhotonCounter::renderIdeal(const Exposure &exposure, uint64_t frameNumber, std::vector<uint16_t> &pixels) const
{
    pixels.assign(sensorPixels, 0);
    const uint32_t n = exposure.microFrames;
    const int depth = std::clamp(exposure.bitDepth, 1, 16);
    const uint32_t maxValue = (1u << depth) - 1;
    if (n == 0)
        return;

    // One detection probability per region and brightness level.
    const size_t classes = sceneModel.regions().size() * Scene::brightnessLevels;
    std::vector<double> probability(classes);
    for (size_t r = 0; r < sceneModel.regions().size(); ++r) {
        for (int level = 0; level < Scene::brightnessLevels; ++level) {
            const double shading = static_cast<double>(level + 1) / Scene::brightnessLevels;
            const double lambda =
                photonsPerMicroFrame(exposure, sceneModel.regions()[r], shading, sceneModel.darkCountsPerSecond());
            probability[r * Scene::brightnessLevels + level] = -std::expm1(-lambda);
        }
    }

    Random random{seed * 0x2545F4914F6CDD1DULL ^ (frameNumber + 1) * 0x9E3779B97F4A7C15ULL};
    std::vector<std::shared_ptr<const BinomialTable>> tables(classes);
    std::mt19937_64 engine(random.next());
    std::vector<std::binomial_distribution<uint32_t>> large;
    if (n > tableLimit) {
        for (double p : probability)
            large.emplace_back(n, p);
    } else {
        for (size_t c = 0; c < classes; ++c)
            if (probability[c] > 0 && probability[c] < 1)
                tables[c] = cachedTable(n, probability[c]);
    }

    for (int i = 0; i < sensorPixels; ++i) {
        const size_t c = size_t(pixelRegion[i]) * Scene::brightnessLevels + pixelLevel[i];
        const double p = probability[c];
        uint32_t count;
        if (p <= 0) {
            count = 0;
        } else if (p >= 1) {
            count = n;
        } else if (n > tableLimit) {
            count = large[c](engine);
        } else {
            const std::vector<double> &cdf = tables[c]->cdf;
            const double u = random.uniform();
            count = static_cast<uint32_t>(std::upper_bound(cdf.begin(), cdf.end() - 1, u) - cdf.begin());
        }
        pixels[i] = static_cast<uint16_t>(std::min(count, maxValue));
    }
}

} // namespace virtualcamera
