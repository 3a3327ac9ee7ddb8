#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace vcam {

namespace {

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
    const double logNFact = std::lgamma(n + 1.0);
    double sum = 0;
    for (uint32_t k = 0; k <= n; ++k) {
        sum += std::exp(logNFact - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * logP + (n - k) * logQ);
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

} // namespace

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

PhotonCounter::PhotonCounter(Scene scene, uint64_t seed_)
    : sceneModel(std::move(scene)), seed(seed_), pixelRegion(sensorPixels), pixelLevel(sensorPixels)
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

} // namespace vcam
