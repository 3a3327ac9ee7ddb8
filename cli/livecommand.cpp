/*
 * Carries one live-lifetime command from its options to two TIFF maps. Settings, regions,
 * calibration, gate delays and the output folder are checked in turn before the camera is opened.
 * The engine then sends gate sums, which the event loop in session.run hands to a single
 * LiveAverage until the timer, a stop signal or an error ends the job. What was summed by then
 * becomes the maps and a line per region, and the exit code tells how the run went.
 */
#include "livecommand.h"

#include "acquire.h"
#include "acquisitionvalues.h"
#include "analyze.h"
#include "calibrationfile.h"
#include "console.h"
#include "exitcodes.h"
#include "exports.h"
#include "flimrequest.h"
#include "livelifetime.h"
#include "session.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace cli {

namespace {

std::string nsText(double ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ns);
    return text;
}

// An empty text means the run ended as asked; the caller then says nothing of an early end. The
// switch has no default, so a compiler can warn when End gains a value not handled here.
std::string endText(const engine::LiveLifetimeReport &r)
{
    using End = engine::LiveLifetimeReport::End;
    switch (r.end) {
    case End::Stopped:
        return {};
    case End::Replaced:
        return "another job took the camera";
    case End::Refused:
    case End::LinkError:
    case End::PhaseLost:
        return r.why;
    }
    return r.why;
}

// The calibration to use: the one given, which must hold for the settings;
// otherwise the one the settings name, if it holds. `note` says which, or
// why none.
struct LiveCalibration {
    std::optional<analysis::Calibration> calibration;
    std::string note;
    bool refused = false;
};

LiveCalibration calibrationFor(const settings::Settings &s, const std::string &given)
{
    LiveCalibration c;
    const std::string path = given.empty() ? s.flimCalibration : given;
    if (path.empty()) {
        c.note = "Uncalibrated: no calibration named.";
        return c;
    }
    std::string why;
    std::optional<analysis::Calibration> loaded = analysis::loadCalibration(path, why);
    if (loaded) {
        // An empty text means the calibration fits. The gate placement stays at its default: the
        // delays are not chosen yet, and the proposal for them may start from this calibration.
        why = analysis::liveCalibrationMismatch(*loaded, settings::acquisitionValues(s, settings::GatePlacement{}));
        if (why.empty()) {
            c.calibration = std::move(loaded);
            c.note = "Calibrated with " + path + ".";
            return c;
        }
    }
    // A file given by the caller fails the command; one named by the settings leaves the run
    // uncalibrated, and the note, "Uncalibrated (x.cal cannot be used: ...).", is printed with the
    // results.
    c.refused = !given.empty();
    c.note = (c.refused ? "the calibration " : "Uncalibrated (") + path + " cannot be used: " + why +
             (c.refused ? "." : ").");
    return c;
}

} // namespace

std::string liveIntensityPath(const std::string &lifetimePath)
{
    // A dot counts as the start of a suffix only inside the file name and not as its first
    // character after a slash: "run.1/map" gives "run.1/map_intensity.tif", and "out/.map" gives
    // "out/.map_intensity.tif". Another suffix is kept, so "map.tiff" gives "map_intensity.tiff".
    const size_t slash = lifetimePath.find_last_of('/');
    const size_t dot = lifetimePath.find_last_of('.');
    const bool suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (suffix ? lifetimePath.substr(0, dot) : lifetimePath) + "_intensity" +
           (suffix ? lifetimePath.substr(dot) : std::string(".tif"));
}

int runLiveLifetime(const LiveLifetimeOptions &options)
{
    std::optional<CommandSettings> cs = loadFlimSettings(options.settingsFile, options.flimPreset, options.finePerCoarse);
    if (!cs)
        return exitUsage;
    settings::Settings &s = cs->s;
    if (s.finePerCoarse < 1) {
        say("the settings give no fine steps per coarse step (" + std::to_string(s.finePerCoarse) +
            "): give --fine-per-coarse, or measure them with gatecam-cli calibrate-phase --save.");
        return exitUsage;
    }
    warnOfFineStep(s, options.quiet);
    std::vector<analysis::PixelRect> regions;
    for (const std::string &text : options.regions) {
        std::string why;
        const std::optional<analysis::PixelRect> r = regionOf(text, why);
        if (!r) {
            say("--region " + text + ": " + why + ".");
            return exitUsage;
        }
        regions.push_back(*r);
    }
    const LiveCalibration used = calibrationFor(s, options.calibration);
    if (used.refused) {
        say(used.note);
        return exitUsage;
    }
    // Points into `used`, which must therefore live until the last region is worked out; null
    // means uncalibrated.
    const analysis::Calibration *calibration = used.calibration ? &*used.calibration : nullptr;

    engine::LiveLifetimeRequest request;
    // Two given delays are taken as they are. Otherwise they are proposed from the expected
    // lifetimes, the reference period and the gate width, with the first gate's place taken from
    // the calibration if there is one.
    if (options.delaysNs.size() == 2) {
        request.firstDelayNs = options.delaysNs[0];
        request.secondDelayNs = options.delaysNs[1];
    } else {
        const double shortest = options.lifetimesNs.size() == 2 ? options.lifetimesNs[0] : analysis::liveShortestNs;
        const double longest = options.lifetimesNs.size() == 2 ? options.lifetimesNs[1] : analysis::liveLongestNs;
        const analysis::LiveDelays d = analysis::proposedLiveDelays(
            shortest, longest, settings::referencePeriodNs(s.intFreq), settings::patternGateNs(s),
            calibration ? analysis::calibratedFirstGateNs(*calibration) : analysis::liveFirstGateNs);
        request.firstDelayNs = d.firstNs;
        request.secondDelayNs = d.secondNs;
    }
    // The engine refuses only once the camera is open: a script hears of
    // settings it cannot run with before anything is touched.
    for (const double delay : {request.firstDelayNs, request.secondDelayNs}) {
        // This is a trial: the position found is dropped, and the engine gets the delays in
        // nanoseconds.
        const settings::GatePositionOutcome placed = settings::gatePositionFor(s, delay);
        if (!placed.position) {
            say(placed.refusal + (placed.fix == settings::FlimFix::FlimPreset ? " Use --preset flim." : ""));
            return exitUsage;
        }
    }

    // The maps' folder before the camera runs: a run whose maps cannot be
    // written is lost.
    const std::filesystem::path folder = std::filesystem::path(options.out).parent_path();
    // A bare file name such as "map.tif" has an empty parent path, so there is no folder to
    // prepare.
    if (!folder.empty() && !prepareFolder(folder.string()))
        return exitOutput;

    // Declared before the session, the rig is destroyed after it.
    VirtualRig rig(options.virtualMode);
    EngineSession session(options.quiet);
    if (!connectOrExplain(session))
        return exitNoCamera;
    programReference(session, *cs);

    analysis::LiveAverage average(1e12); // everything of the run
    std::optional<engine::LiveLifetimeReport> report;
    // With the session as context, these calls are delivered on its thread while session.run
    // loops, so `average` and `report` need no lock. The sums come by value, which lets the counts
    // be moved out.
    QObject::connect(&session.engine(), &engine::Engine::liveGateSums, &session, [&](engine::LiveGateSums g) {
        analysis::LiveBlock b =
            analysis::liveBlock(g.delayNs, std::move(g.counts), g.frames, g.microFrames, g.cameraSeconds);
        // The block's time on a clock made of summed camera seconds: after 0.4 s, a block of 0.1 s
        // is added at 0.5. This and `first` must be read before add, which takes the block and
        // ends the empty state.
        const double at = average.sums().seconds + b.seconds;
        const bool first = average.sums().empty();
        average.add(std::move(b), at);
        if (first && !options.quiet)
            say("summing at " + nsText(g.delayNs[0]) + " and " + nsText(g.delayNs[1]) + " ns for " +
                nsText(options.seconds) + " s; Ctrl-C ends it.");
    });
    QObject::connect(&session.engine(), &engine::Engine::liveLifetimeEnded, &session,
                     [&](const engine::LiveLifetimeReport &r) { report = r; });
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &session, [&session] { session.engine().stop(); });
    if (!session.interrupted())
        session.run([&] {
            // Started as the job is posted, so connecting does not use up the summing time; 2 s
            // becomes 2000 ms. The timeout is delivered by the loop that session.run enters next.
            timer.start(int(std::lround(options.seconds * 1000)));
            return session.engine().liveLifetime(s, request);
        });
    const double seconds = double(clock.elapsed()) / 1000;

    if (!report || report->end == engine::LiveLifetimeReport::End::Refused) {
        say("no live lifetime: " + (report ? report->why : std::string("the engine did not run it")) + ".");
        return exitUsage;
    }
    const analysis::LiveSums &sums = average.sums();
    // An early end does not return here: what was summed before it is still written, and the exit
    // code at the end reports a lost link or phase.
    const std::string ended = endText(*report);
    if (!ended.empty())
        say("the live lifetime ended early: " + ended + ".");
    if (sums.empty()) {
        say("no frames arrived: nothing written.");
        return session.interrupted() ? stoppedExitCode(session.stopSignal()) : exitIncomplete;
    }

    const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(sums, calibration);
    std::string out;
    char line[256];
    // The strings from nsText are temporaries that live until the end of this statement, so their
    // c_str pointers hold for the call. The two times differ: the first is the wall clock around
    // the whole job, the second the camera's own.
    std::snprintf(line, sizeof line,
                  "Live lifetime: %llu frames at %s and %s ns in %.1f s (%.2f s of the camera's time).\n",
                  static_cast<unsigned long long>(sums.frames[0] + sums.frames[1]), nsText(sums.delayNs[0]).c_str(),
                  nsText(sums.delayNs[1]).c_str(), seconds, sums.seconds);
    out += line;
    out += used.note + "\n";
    for (const analysis::PixelRect &r : regions) {
        const analysis::LiveRegion region = analysis::liveRegion(sums, image, r, calibration);
        std::snprintf(line, sizeof line,
                      "Region %d,%d,%d,%d: tau %s ns, pixels %s +- %s ns (%zu of %zu with a lifetime), %.0f "
                      "photons\n",
                      r.x, r.y, r.width, r.height, nsText(region.lifetimeNs).c_str(), nsText(region.meanNs).c_str(),
                      nsText(region.spreadNs).c_str(), region.withLifetime, region.pixels, region.photons);
        out += line;
    }

    const std::string source = ", live from gates at " + nsText(sums.delayNs[0]) + " and " +
                               nsText(sums.delayNs[1]) + " ns";
    bool written = true;
    std::string error;
    const std::string intensityPath = liveIntensityPath(options.out);
    // Each map is tried whatever became of the other, so one failure does not cost both. A "Wrote"
    // line is added just for a map that succeeded.
    if (analysis::writeFloatTiff(options.out, image.lifetimeNs, "gatecam FLIM lifetime map in ns (NaN: masked)" + source,
                             error)) {
        out += "Wrote " + options.out + "\n";
    } else {
        say("could not write " + options.out + ": " + error + ".");
        written = false;
    }
    if (analysis::writeFloatTiff(intensityPath, image.photons, "gatecam FLIM intensity in photons of both gates" + source,
                             error)) {
        out += "Wrote " + intensityPath + "\n";
    } else {
        say("could not write " + intensityPath + ": " + error + ".");
        written = false;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    // The order sets which exit code wins: a map not written comes before a stop signal, and that
    // before a lost link or phase.
    if (!written)
        return exitOutput;
    if (session.interrupted())
        return stoppedExitCode(session.stopSignal());
    using End = engine::LiveLifetimeReport::End;
    return report->end == End::LinkError || report->end == End::PhaseLost ? exitIncomplete : exitDone;
}

} // namespace cli
