/*
 * Produces a FLIM calibration file from a dark scan and a reference dye scan, recording the two
 * scans first when none are given. The recording path takes the dark scan before the reference and
 * leaves each manifest's path in the options, so both ways in meet at the same loading step. From
 * there the loaded scans go into the calibration input, the result is stamped and saved, and only
 * then is a settings file rewritten to name it. A step that fails prints its reason and returns an
 * exit code at once, so later steps rely on earlier ones having worked.
 */
#include "calibrate.h"

#include "analyze.h"
#include "calibration.h"
#include "calibrationfile.h"
#include "flimscanfiles.h"
#include "console.h"
#include "exitcodes.h"
#include "scanfile.h"
#include "settingsfile.h"

#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace cli {

namespace {

// Goes from `path` to its manifest and from there to the loaded scan. The reason for a failure is
// already printed when nullopt comes back, with `what` naming the scan in it, so callers just
// return an exit code.
std::optional<analysis::LoadedScan> scanOf(const std::string &path, const char *what)
{
    std::string why;
    const std::optional<std::string> manifest = manifestOf(path, why);
    if (!manifest) {
        say(std::string("the ") + what + " " + why + ".");
        return std::nullopt;
    }
    std::optional<analysis::LoadedScan> scan = analysis::loadScan(*manifest, why);
    if (!scan)
        say(std::string("the ") + what + " cannot be used: " + why + ".");
    return scan;
}

// Asks the operator on the terminal to change the sample, and waits for
// Enter: exitDone, or exitUsage when nobody can answer (no terminal) and
// exitStopped at the end of the input (Ctrl-D).
int askFor(const std::string &what)
{
    if (!isatty(STDIN_FILENO)) {
        say("before each scan the operator is asked to change the sample (" + what +
            "), and standard input is no terminal to ask on: record the scans with gatecam-cli flim and give them "
            "with --dark and --reference.");
        return exitUsage;
    }
    std::fprintf(stderr, "%s, then press Enter (Ctrl-D: stop). ", what.c_str());
    std::fflush(stderr);
    // `c` is an int so that EOF stays distinct from every byte. Text typed before Enter is read
    // and dropped, so none of that line is left over to answer the next question.
    for (int c; (c = std::getchar()) != EOF;)
        if (c == '\n')
            return exitDone;
    say("no answer: nothing recorded further.");
    return exitStopped;
}

// Records one of the calibration's scans into `folder`, which must not hold
// a scan already (the manifest found afterwards is this scan's).
int recordScan(const FlimCalibrateOptions &options, const std::string &folder, const char *sample,
               std::optional<int> frames, std::string &manifest)
{
    std::string why;
    std::error_code error;
    // With the error_code overload a folder that does not exist yet is simply false, not an
    // exception.
    if (std::filesystem::is_directory(folder, error) && manifestOf(folder, why)) {
        say("the folder " + folder + " holds a scan already; give --out another name, or the scans with --dark and "
            "--reference.");
        return exitUsage;
    }
    // A copy, since both scans share one plan and differ only in their folder and frame count.
    FlimOptions scan = options.scan;
    scan.out = folder;
    scan.frames = frames;
    if (options.virtualCamera)
        setVirtualSample(sample);
    // The scan's own exit code is passed on, so one that was stopped or refused ends the whole
    // calibration with that code.
    const int code = runFlim(scan);
    if (code != exitDone)
        return code;
    const std::optional<std::string> found = manifestOf(folder, why);
    if (!found) {
        say("the scan in " + folder + " left no manifest: " + why + ".");
        return exitOutput;
    }
    // `manifest` refers to a member of the same object as `options`, so it is assigned last and
    // only on success.
    manifest = *found;
    return exitDone;
}

std::string utcNow() { return acquisition::utcTimeText(int64_t(std::time(nullptr))); }

} // namespace

int runFlimCalibrate(const FlimCalibrateOptions &given)
{
    FlimCalibrateOptions options = given;
    if (options.record) {
        // Drops the last extension: cal/dye.json gives the folders cal/dye_dark and
        // cal/dye_reference.
        std::filesystem::path stem(options.out);
        stem.replace_extension();
        const std::string darkFolder = stem.string() + "_dark", referenceFolder = stem.string() + "_reference";
        int code = options.virtualCamera ? exitDone : askFor("Close the shutter for the dark scan");
        if (code != exitDone)
            return code;
        code = recordScan(options, darkFolder, "dark", options.darkFrames ? options.darkFrames : options.scan.frames,
                              options.dark);
        if (code != exitDone)
            return code;
        code = options.virtualCamera ? exitDone : askFor("Open the shutter onto the reference dye");
        if (code != exitDone)
            return code;
        code = recordScan(options, referenceFolder, "dye", options.scan.frames, options.reference);
        // Set back before `code` is looked at, so that a reference scan that failed also leaves
        // the virtual camera on its usual sample.
        if (options.virtualCamera)
            setVirtualSample("cells");
        if (code != exitDone)
            return code;
        if (!options.virtualCamera)
            std::fprintf(stderr, "The reference is recorded: put the sample back.\n");
    }

    const std::optional<analysis::LoadedScan> dark = scanOf(options.dark, "dark scan");
    if (!dark)
        return exitUsage;
    const std::optional<analysis::LoadedScan> reference = scanOf(options.reference, "reference scan");
    if (!reference)
        return exitUsage;

    // The settings file to name it in is read first: one that cannot take
    // it stops the command before anything is written.
    settings::Settings updated;
    if (!options.saveTo.empty()) {
        // A file that is there must read as settings: a calibration line
        // added to anything else would make a settings file of it.
        std::error_code exists;
        // A path with no file skips these checks and leaves `updated` at its defaults, which is
        // how a new settings file comes about.
        if (std::filesystem::exists(options.saveTo, exists)) {
            const settings::SettingsFileRead read = settings::readSettingsFile(options.saveTo, settings::Settings{});
            if (!read.loaded) {
                say("the settings file " + options.saveTo + " cannot be used: " + settings::fileProblemText(read) +
                    ". Nothing written.");
                return exitUsage;
            }
            if (read.loaded->end.settingsRead == 0) {
                say(options.saveTo + " holds no gatecam settings and cannot be used. Nothing written.");
                return exitUsage;
            }
            updated = read.loaded->settings;
        }
    }

    analysis::CalibrationInput in;
    // The input holds pointers into `dark` and `reference`, so both must stay alive until
    // calibrate() has returned.
    in.dark = &dark->stack;
    in.reference = &reference->stack;
    in.referenceLifetimeNs = options.referenceLifetimeNs;
    in.darkSettings = dark->settings;
    in.referenceSettings = reference->settings;
    std::string error;
    std::optional<analysis::Calibration> c = analysis::calibrate(in, error);
    if (!c) {
        say("no calibration: " + error + ". Nothing written.");
        return exitUsage;
    }
    c->madeAt = utcNow();
    if (!analysis::saveCalibration(*c, options.out, error)) {
        say("could not write " + options.out + ": " + error + ".");
        return exitOutput;
    }
    // Scans record the calibration's path as the settings name it: whole,
    // so that it holds from any folder.
    std::error_code absoluteError;
    // lexically_normal() works on the text alone: ../cal/a.json given in /data/run becomes
    // /data/cal/a.json.
    const std::string absolute = std::filesystem::absolute(options.out, absoluteError).lexically_normal().string();
    bool savedSettings = false;
    if (!options.saveTo.empty()) {
        updated.flimCalibration = absoluteError ? options.out : absolute;
        // QSaveFile replaces the target only at commit(), so a failed or short write keeps the old
        // settings. The calibration file is already written by then and stays.
        QSaveFile out(QString::fromStdString(options.saveTo));
        const std::string text = settings::settingsText(updated);
        if (out.open(QIODevice::WriteOnly) && out.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
            out.commit()) {
            savedSettings = true;
        } else {
            say("cannot write the settings file " + options.saveTo + ": " + out.errorString().toStdString() + ".");
            return exitOutput;
        }
    }
    const auto [lo, hi] = std::minmax_element(c->timeZeroPs.begin(), c->timeZeroPs.end());
    std::printf("Calibration written to %s: reference %.3g ns, %zu hot pixels left out, gate %.0f ps wide with "
                "edges of %.0f ps (sigma), time-zero from %.0f to %.0f ps across the array.\n",
                options.out.c_str(), c->referenceLifetimeNs, c->hotPixels(), c->response.widthPs,
                c->response.sigmaPs, double(*lo), double(*hi));
    if (savedSettings)
        std::printf("Scans with the settings of %s record it from now on.\n", options.saveTo.c_str());
    std::fflush(stdout);
    return exitDone;
}

} // namespace cli
