#include "calibrate.h"

#include "analyze.h"
#include "calibration.h"
#include "calibrationfile.h"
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

namespace cli {

namespace {

void say(const std::string &text)
{
    std::fprintf(stderr, "gatecam-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

std::optional<flim::LoadedScan> scanOf(const std::string &path, const char *what)
{
    std::string why;
    const std::optional<std::string> manifest = manifestOf(path, why);
    if (!manifest) {
        say(std::string("the ") + what + " " + why + ".");
        return std::nullopt;
    }
    std::optional<flim::LoadedScan> scan = flim::loadScan(*manifest, why);
    if (!scan)
        say(std::string("the ") + what + " cannot be used: " + why + ".");
    return scan;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

int runFlimCalibrate(const FlimCalibrateOptions &options)
{
    const std::optional<flim::LoadedScan> dark = scanOf(options.dark, "dark scan");
    if (!dark)
        return exitUsage;
    const std::optional<flim::LoadedScan> reference = scanOf(options.reference, "reference scan");
    if (!reference)
        return exitUsage;

    // The settings file to name it in is read first: one that cannot take
    // it stops the command before anything is written.
    settings::Settings updated;
    if (!options.saveTo.empty()) {
        // A file that is there must read as settings: a calibration line
        // added to anything else would make a settings file of it.
        std::error_code exists;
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

    flim::CalibrationInput in;
    in.dark = &dark->stack;
    in.reference = &reference->stack;
    in.referenceLifetimeNs = options.referenceLifetimeNs;
    in.darkSettings = dark->settings;
    in.referenceSettings = reference->settings;
    std::string error;
    std::optional<flim::Calibration> c = flim::calibrate(in, error);
    if (!c) {
        say("no calibration: " + error + ". Nothing written.");
        return exitUsage;
    }
    c->madeAt = utcNow();
    if (!flim::saveCalibration(*c, options.out, error)) {
        say("could not write " + options.out + ": " + error + ".");
        return exitOutput;
    }
    // Scans record the calibration's path as the settings name it: whole,
    // so that it holds from any folder.
    std::error_code absoluteError;
    const std::string absolute = std::filesystem::absolute(options.out, absoluteError).lexically_normal().string();
    bool savedSettings = false;
    if (!options.saveTo.empty()) {
        updated.flimCalibration = absoluteError ? options.out : absolute;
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
