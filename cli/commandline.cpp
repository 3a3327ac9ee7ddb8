/*
 * Turns the program's arguments into one call of a command's run function. Each command has an
 * options struct and a few plain locals that the parser fills by reference; rules that span
 * several options are checked after parsing and thrown as the parser's own error types, so that
 * one handler reports them all. Values that may be left out are then copied over only when their
 * option was given, the virtual camera's mode and sample are settled, and the command runs. Errors
 * of usage end in exitUsage, while a command that runs supplies its own exit code.
 */
#include "commandline.h"

#include "recordingrequest.h"

#include "acquire.h"
#include "analyze.h"
#include "calibrate.h"
#include "exitcodes.h"
#include "firmware.h"
#include "livecommand.h"
#include "mistyped.h"
#include "virtualrig.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef GATECAM_VERSION
// The fallback is a string literal because the --version text is built by joining adjacent
// literals; a definition from the build must be a quoted string too.
#define GATECAM_VERSION "unknown"
#endif

namespace cli {

namespace {

// --virtual and --virtual-as, on every command.
struct VirtualChoice {
    bool on = false;
    std::string as;
    std::string sample; // --virtual-sample

    // What the command runs on, with `usual` as the meaning of a plain --virtual. --virtual-as is
    // looked at first, so it wins over `usual` and works without --virtual: "bootloader" alone
    // gives BootLoader, --virtual alone gives `usual`, and neither gives Off.
    VirtualMode mode(VirtualMode usual) const
    {
        if (as == "camera")
            return VirtualMode::Camera;
        if (as == "bootloader")
            return VirtualMode::BootLoader;
        return on ? usual : VirtualMode::Off;
    }
};

// Binds the options to `choice` by reference. The parser writes there during parse(), so `choice`
// has to outlive that call; nothing is in it yet when this returns. `usual` completes the help
// sentence of --virtual.
void addVirtual(CLI::App *command, VirtualChoice &choice, const char *usual)
{
    command->add_flag("--virtual", choice.on, std::string("The emulated camera inside this program; ") + usual);
    // IsMember turns down other words while parsing, so mode() has just these two names and the
    // empty string to tell apart.
    command->add_option("--virtual-as", choice.as,
                        "The same, its controller running the camera's firmware or its boot loader")
        ->type_name("MODE")
        ->check(CLI::IsMember({"camera", "bootloader"}));
    command
        ->add_option("--virtual-sample", choice.sample,
                     "What the virtual camera looks at: cells (the default), dye (a uniform reference dye of "
                     "2.5 ns) or dark (the shutter closed), as for a FLIM calibration")
        ->type_name("SAMPLE")
        ->check(CLI::IsMember({"cells", "dye", "dark"}));
}

// A command: one line for the list of commands, and what more there is to
// say about it above the exit codes of its own --help.
CLI::App *addCommand(CLI::App &app, const char *name, const char *summary, const char *details = nullptr)
{
    // `app` may itself be a command: fx3 passes its own, which is how load and flash come to sit
    // below it.
    CLI::App *command = app.add_subcommand(name, summary);
    command->footer(details ? std::string(details) + "\n\n" + exitCodesText : std::string(exitCodesText));
    return command;
}

const char *const runningCamera = "it runs its firmware";

// A scan asked for in ns and ps: --one-period or --range-ns START,END, and --step-ps.
settings::FlimRequest flimRequestOf(bool onePeriod, const std::vector<double> &range, double stepPs)
{
    settings::FlimRequest request;
    request.onePeriod = onePeriod;
    // The range holds two numbers when --range-ns was given and none with --one-period. In the
    // second case the start and end keep the values the request is made with, and `onePeriod`
    // tells what to scan.
    if (range.size() == 2) {
        request.startNs = range[0];
        request.endNs = range[1];
    }
    request.stepPs = stepPs;
    return request;
}


} // namespace

// Declares the commands, parses, checks what the parser cannot express, and runs the command asked
// for. The variables the options write to are locals of this function, declared before parse() so
// that they are alive when it fills them. To add an option with a fallback, keep its CLI::Option
// pointer: it is what later tells "not given" from a value.
int runCommandLine(int argc, char **argv)
{
    CLI::App app{"gatecam-cli drives the time-gated SPAD camera (512 x 128 pixels, an FPGA behind an FX3 USB 3\n"
                 "controller) from scripts, without a window, through the same acquisition engine as gatecam.\n"
                 "Every command has --help.",
                 "gatecam-cli"};
    app.footer(exitCodesText);
    app.set_version_flag("--version", "gatecam-cli " GATECAM_VERSION);
    // Subcommands take over the app's formatter, so this width holds for the help of every
    // command.
    app.get_formatter()->column_width(34);

    // ---- status ------------------------------------------------------------
    StatusOptions status;
    VirtualChoice statusVirtual;
    CLI::App *statusCommand =
        addCommand(app, "status", "Identification, clock state and phase average of the camera",
                   "Reads the FX3 and FPGA firmware ids, the clock status word, the external reference\n"
                   "frequency, the data-capture state and the phase average, and changes nothing.");
    statusCommand->add_flag("--json", status.json, "One JSON object on standard output, for scripts");
    addVirtual(statusCommand, statusVirtual, runningCamera);

    // ---- record ------------------------------------------------------------
    RecordOptions record;
    VirtualChoice recordVirtual;
    CLI::App *recordCommand = addCommand(
        app, "record", "One recording with a settings file's values",
        "The files are named by the time the recording starts: DIR/<yyMMdd_hhmmsszzz>_sequence.bin,\n"
        "_headers.csv, _settings.txt and .ome.tif, as the settings ask; the same files the window writes for\n"
        "the same settings. The base name goes to standard output as soon as the recording has one, before\n"
        "its first frame. Progress goes to standard error: one line redrawn in place on a terminal, a line a\n"
        "second otherwise; --quiet leaves standard output to the base name and standard error to errors.\n"
        "Ctrl-C stops like the Stop button: the whole frames received are written, and the exit code is 130;\n"
        "SIGTERM and SIGHUP stop the same way, with exit codes 143 and 129.\n"
        "The frames pass through memory on their way to disk: as much as the system can give and the\n"
        "disk's write rate call for, or --ring-mb. A recording that fills it stops with the whole frames\n"
        "so far written (\"the disk could not keep up\") and exit code 4.");
    recordCommand->add_option("--settings", record.settingsFile, "Settings file as the window writes it (config.txt, "
                                                                  "<base>_settings.txt)")
        ->required()
        ->type_name("FILE");
    // Parsed into a plain int and copied into the options only if recordFramesOption was given.
    // The 0 here therefore never reaches runRecord as a frame count, and leaving the option out
    // lets the settings file decide. The other commands treat their optional numbers the same way.
    int recordFrames = 0;
    CLI::Option *recordFramesOption =
        recordCommand->add_option("--frames", recordFrames, "Frames to record (1 to 1000000); the settings file's "
                                                            "otherwise")
            ->type_name("N")
            ->check(CLI::Range(engine::minFramesPerRecording, engine::maxFramesPerRecording));
    recordCommand->add_option("--out", record.out, "Output folder, made when missing")->required()->type_name("DIR");
    recordCommand->add_flag("--ome-tiff", record.omeTiff,
                            "Also write the frames as OME-TIFF (<base>.ome.tif), whatever the settings say");
    // Both bounds are uint64_t so that they agree in type with each other and with the value. The
    // upper one is 1048576 MB, which is 2^40 bytes. The 0 that stands for an automatic size is
    // inside the range, so it can also be asked for by name.
    recordCommand->add_option("--ring-mb", record.ringMegabytes,
                              "Memory in MB (2^20 bytes) for frames on their way to disk, never grown; 0 (the "
                              "default): from the memory free and the disk")
        ->type_name("N")
        ->check(CLI::Range(uint64_t(0), uint64_t(1) << 20));
    recordCommand->add_flag("-q,--quiet", record.quiet,
                            "Only the base name on standard output and what went wrong on standard error");
    addVirtual(recordCommand, recordVirtual, runningCamera);

    // ---- flim --------------------------------------------------------------
    FlimOptions flim;
    VirtualChoice flimVirtual;
    int flimFrames = 0;
    // The scan can be asked for in two forms, so none of the options that describe it is marked
    // required here. Which of them must come together is checked after parsing, where the whole
    // combination is known.
    CLI::App *flimCommand = addCommand(
        app, "flim", "A FLIM scan: one recording per gate position",
        "One recording per step with the settings file's values, the gate moved by S fine phase steps\n"
        "between recordings (C fine steps to a coarse step of the gate pattern); files as for record.\n"
        "Or in ns and ps: --range-ns or --one-period with --step-ps, planned from the settings and their\n"
        "fine steps per coarse step; the plan is said on standard error before the scan, and one the\n"
        "settings cannot run is refused with exit code 2 and what fixes it. A scan whose fine steps per\n"
        "coarse step were never measured, differ from those measured, or were measured more than 4 hours\n"
        "ago is warned of (see calibrate-phase).\n"
        "Ctrl-C stops the scan: the step under way keeps its whole frames, and the exit code is 130;\n"
        "SIGTERM and SIGHUP stop it the same way, with exit codes 143 and 129.");
    flimCommand->add_option("--settings", flim.settingsFile, "Settings file as the window writes it")
        ->required()
        ->type_name("FILE");
    int flimFinePerCoarse = 0;
    // This option belongs to both forms of the scan: needed with --step and --steps, a replacement
    // for the settings file's figure with ns and ps. That is why it is kept out of the lists that
    // tell the two forms apart.
    CLI::Option *flimFinePerCoarseOption =
        flimCommand
            ->add_option("--fine-per-coarse", flimFinePerCoarse,
                         "Fine phase steps to one coarse step (1 to 512); with --step and --steps, required; "
                         "with ns and ps, the settings file's otherwise")
            ->type_name("C")
            ->check(CLI::Range(1, 512));
    // --step and --steps write straight into the options, without a local in between: they have no
    // fallback to preserve, since the form that uses them is refused unless both are given.
    CLI::Option *flimStepOption =
        flimCommand->add_option("--step", flim.stepSize, "Fine phase steps between recordings (1 to 10000)")
            ->type_name("S")
            ->check(CLI::Range(1, 10000));
    CLI::Option *flimStepsOption = flimCommand->add_option("--steps", flim.steps, "Recordings in the scan (1 to 10000)")
                                       ->type_name("N")
                                       ->check(CLI::Range(1, 10000));
    std::vector<double> flimRange;
    // The delimiter splits one word such as 0,12.5 into two values, and expected(2) refuses any
    // other number of them. flimRequestOf relies on this when it takes a vector of two as "a range
    // was given".
    CLI::Option *flimRangeOption =
        flimCommand
            ->add_option("--range-ns", flimRange,
                         "Gate delays after the laser pulse to scan, in ns: the earliest and the latest")
            ->type_name("START,END")
            ->delimiter(',')
            ->expected(2);
    bool flimOnePeriod = false;
    // The exclusion needs the range option to exist already, so it is declared second. The parser
    // refuses the pair itself, and the checks after parsing can take it that at most one of the
    // two is set.
    CLI::Option *flimOnePeriodOption =
        flimCommand->add_flag("--one-period", flimOnePeriod, "Gate delays over one period of the laser, from 0")
            ->excludes(flimRangeOption);
    double flimStepPs = 0;
    CLI::Option *flimStepPsOption =
        flimCommand->add_option("--step-ps", flimStepPs, "Delay between recordings in ps; made a whole number of "
                                                         "fine steps")
            ->type_name("PS");
    // Stays a string for the parser's sake and becomes a yes or no just before the scan runs. With
    // no --preset it is empty, which compares unequal to "flim" and leaves the preset off.
    std::string flimPreset;
    flimCommand
        ->add_option("--preset", flimPreset,
                     "flim: the FLIM gate on top of the settings file (Pattern mode at 20 MHz, a 2.5 ns gate, "
                     "8000 micro-frames of 16 bits)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"flim"}));
    CLI::Option *flimFramesOption =
        flimCommand->add_option("--frames", flimFrames, "Frames per recording (1 to 1000000); the settings file's "
                                                        "otherwise")
            ->type_name("N")
            ->check(CLI::Range(engine::minFramesPerRecording, engine::maxFramesPerRecording));
    flimCommand->add_option("--out", flim.out, "Output folder, made when missing")->required()->type_name("DIR");
    flimCommand->add_flag("-q,--quiet", flim.quiet,
                          "Only the steps' base names on standard output and what went wrong on standard error");
    addVirtual(flimCommand, flimVirtual, runningCamera);

    // ---- preview -----------------------------------------------------------
    PreviewOptions preview;
    VirtualChoice previewVirtual;
    // Held apart from `preview` and copied only when --settings was given, so that runPreview can
    // tell a missing option from a file name.
    std::string previewSettings;
    CLI::App *previewCommand = addCommand(
        app, "preview", "One preview frame as a PNG or TIFF image of its raw counts",
        "One 8-bit preview frame of the whole sensor, as the window's live view takes it, written as a\n"
        "512 x 128 grey image of its raw counts (one byte a pixel, no contrast applied).");
    previewCommand->add_option("--out", preview.out, "Image file: .png, .tif or .tiff")->required()->type_name("FILE");
    CLI::Option *previewSettingsOption =
        previewCommand->add_option("--settings", previewSettings, "Settings file; the program's defaults otherwise")
            ->type_name("FILE");
    addVirtual(previewCommand, previewVirtual, runningCamera);

    // ---- calibrate-phase ---------------------------------------------------
    CalibrateOptions calibrate;
    VirtualChoice calibrateVirtual;
    std::string calibrateSettings;
    CLI::App *calibrateCommand = addCommand(
        app, "calibrate-phase", "Measure the fine phase steps to one coarse step of the gate",
        "Programs the reference clock from the settings, steps the clock manager's phase one fine step at a\n"
        "time until its phase reading wraps, and moves it back to where it was. The fine step changes with\n"
        "the camera's temperature: a FLIM scan warns when the figure is more than 4 hours old. A phase that\n"
        "cannot be measured is said on standard error, with exit code 4.");
    // Only the name given is handed on. Which file stands in when there is none depends on --save,
    // and that choice is left to runCalibratePhase.
    CLI::Option *calibrateSettingsOption =
        calibrateCommand
            ->add_option("--settings", calibrateSettings,
                         "Settings file; with --save, config.txt when there is one, the program's defaults otherwise")
            ->type_name("FILE");
    calibrateCommand->add_flag("--json", calibrate.json, "One JSON object on standard output, for scripts");
    calibrateCommand->add_flag("--save", calibrate.save,
                               "Write the measurement into the settings file (config.txt without --settings): its "
                               "fine steps per coarse step, and when they were measured");
    addVirtual(calibrateCommand, calibrateVirtual, runningCamera);

    // ---- live-lifetime -----------------------------------------------------
    LiveLifetimeOptions live;
    VirtualChoice liveVirtual;
    // Locals for what has a fallback: without --settings or --fine-per-coarse the matching fields
    // of `live` are left as they were made, and an empty preset means none.
    std::string liveSettings, livePreset;
    int liveFinePerCoarse = 0;
    CLI::App *liveCommand = addCommand(
        app, "live-lifetime", "Lifetime and intensity maps from two gate delays, as the live view shows them",
        "The gate alternates between two delays after the laser pulse, frame by frame, for --seconds; each\n"
        "pixel's lifetime is tau = (second - first) / ln(N1 / N2) from its photons N1 and N2 at the two\n"
        "delays (dark counts taken away and hot pixels left out with a calibration). Without --delays the\n"
        "first gate opens just after the pulse and the second 2.5 expected lifetimes later, the expected\n"
        "lifetime being the middle of --lifetimes-ns. Needs Pattern mode (--preset flim) and the fine steps\n"
        "per coarse step (calibrate-phase). Writes FILE (ns, 32-bit float, NaN where a pixel has too few\n"
        "photons) and FILE_intensity.tif beside it (photons); each --region's lifetime on standard output.\n"
        "Ctrl-C ends it early: the maps of what was summed are written, and the exit code is 130.");
    CLI::Option *liveSettingsOption =
        liveCommand->add_option("--settings", liveSettings, "Settings file; the program's defaults otherwise")
            ->type_name("FILE");
    liveCommand
        ->add_option("--preset", livePreset, "flim: the FLIM gate on top of the settings (Pattern mode at 20 MHz, a "
                                             "2.5 ns gate, 8000 micro-frames of 16 bits)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"flim"}));
    CLI::Option *liveFinePerCoarseOption =
        liveCommand
            ->add_option("--fine-per-coarse", liveFinePerCoarse,
                         "Fine phase steps to one coarse step (1 to 512); the settings file's otherwise")
            ->type_name("C")
            ->check(CLI::Range(1, 512));
    // The bounds are written as doubles because an integer range would turn down fractions such as
    // 2.5. Without the option, `live.seconds` keeps the value its struct starts with.
    liveCommand->add_option("--seconds", live.seconds, "How long it sums, in s (0.1 to 3600; 2 by default)")
        ->type_name("S")
        ->check(CLI::Range(0.1, 3600.0));
    // The range check is applied to each of the two numbers in turn. Its lower bound is negative,
    // so a delay before the pulse passes here. The option is kept in a variable because
    // --lifetimes-ns has to exclude it.
    CLI::Option *liveDelaysOption =
        liveCommand
            ->add_option("--delays", live.delaysNs, "The two gate delays after the laser pulse, in ns")
            ->type_name("FIRST,SECOND")
            ->delimiter(',')
            ->expected(2)
            ->check(CLI::Range(-1000.0, 1000.0));
    // Expected lifetimes serve only to choose the two delays, so giving them along with --delays
    // would have no effect; the parser refuses the pair instead of ignoring one.
    liveCommand
        ->add_option("--lifetimes-ns", live.lifetimesNs,
                     "The lifetimes expected, shortest and longest, for the delays' choice (0.5,5 by default)")
        ->type_name("SHORT,LONG")
        ->delimiter(',')
        ->expected(2)
        ->check(CLI::Range(0.001, 1000.0))
        ->excludes(liveDelaysOption);
    liveCommand->add_option("--out", live.out, "The lifetime map's TIFF file")->required()->type_name("FILE");
    // Each --region takes one whole word, commas included, since no delimiter is set: 10,20,30,40
    // arrives as a single string. TakeAll then collects the repeats in the order given instead of
    // refusing a second one.
    liveCommand
        ->add_option("--region", live.regions, "A region whose lifetime is said, in pixels; again for more")
        ->type_name("X,Y,W,H")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    liveCommand
        ->add_option("--calibration", live.calibration,
                     "A FLIM calibration file (gatecam-cli calibrate); the one the settings name otherwise. One "
                     "made with other settings is refused")
        ->type_name("FILE");
    liveCommand->add_flag("-q,--quiet", live.quiet, "Only what went wrong on standard error");
    addVirtual(liveCommand, liveVirtual, runningCamera);

    // ---- analyze -----------------------------------------------------------
    AnalyzeOptions analyze;
    int analyzeMinTailPhotons = 0;
    CLI::App *analyzeCommand = addCommand(
        app, "analyze", "The FLIM results of a scan on disk: lifetime map, intensity and fits, as files",
        "Reads a scan from its manifest (or the folder that holds its one *_flim.json) and analyses it as\n"
        "the FLIM results window opens on it, with the same figures: pixels with fewer photons in their\n"
        "tail than the threshold the scan's photons give (or --min-tail-photons) have no lifetime, and each\n"
        "region's decay is fitted over its tail. Writes <scan>_lifetime.tif (ns, 32-bit float, NaN where\n"
        "masked), <scan>_intensity.tif (photons, 32-bit float) and <scan>_results.json (per region tau and\n"
        "its error in ns, chi-squared, photons, pixels) into DIR, the manifest's folder by default, and says\n"
        "what it found on standard output. A manifest that cannot be used is exit code 2, with the reason.");
    // A name without dashes makes this a positional argument, so the scan is given as a bare word.
    analyzeCommand->add_option("SCAN", analyze.scan, "A scan's manifest (<base>_flim.json), or its folder")
        ->required();
    analyzeCommand->add_option("--out", analyze.out, "Folder for the files, made when missing; the manifest's "
                                                     "otherwise")
        ->type_name("DIR");
    // expected(1) matters here because SCAN is positional. A vector option would otherwise go on
    // taking words, and in "--region 0,0,64,64 scan_folder" the folder would be read as a second
    // region.
    analyzeCommand
        ->add_option("--region", analyze.regions,
                     "A region to fit, in pixels, clipped to the 512 x 128 image; again for more; the whole "
                     "image without")
        ->type_name("X,Y,W,H")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // INT_MAX as the upper bound leaves 1 as the only limit that matters, and numbers too large
    // for an int are refused as well.
    CLI::Option *analyzeMinTailPhotonsOption =
        analyzeCommand
            ->add_option("--min-tail-photons", analyzeMinTailPhotons,
                         "Fewest photons in a pixel's tail for a lifetime (1 or more); from the scan's photons "
                         "otherwise")
            ->type_name("N")
            ->check(CLI::Range(1, INT_MAX));
    analyzeCommand->add_flag("--json", analyze.json, "The JSON table on standard output instead of the summary");
    analyzeCommand
        ->add_option("--calibration", analyze.calibration,
                     "A calibration file (gatecam-cli calibrate) for the scan; the one the scan names otherwise. "
                     "One that is not for this scan is refused")
        ->type_name("FILE");

    // ---- calibrate -----------------------------------------------------------
    FlimCalibrateOptions flimCalibrate;
    // Works from two scans on disk or records them itself. Neither --dark nor --reference is
    // marked required, because what is needed depends on which of the two ways was chosen; the
    // checks after parsing sort that out.
    CLI::App *flimCalibrateCommand = addCommand(
        app, "calibrate", "A FLIM calibration from a dark scan and a scan of a reference dye",
        "Both scans are made with the settings of the scans the calibration is for (gatecam-cli flim, the\n"
        "same plan): one with the shutter closed, one of a uniform dye of known lifetime (with --virtual,\n"
        "--virtual-sample dark and dye). Given --settings and a plan instead of --dark and --reference, it\n"
        "records them itself into FILE's folder (<name>_dark/, <name>_reference/), asking on the terminal\n"
        "for the shutter and the dye before each (with --virtual the sample changes by itself). From them: each pixel's dark counts and the hot pixels, the gate's\n"
        "response, each pixel's time-zero (the gate's skew across the array) and gate width, and each\n"
        "pixel's phasor calibration, written to FILE (JSON, version 1). analyze --calibration FILE uses it;\n"
        "with --save SETTINGS the settings name it and the scans made with them record it, and analyze\n"
        "and the results window use it. Scans that cannot calibrate (too dim a reference, other settings)\n"
        "are refused with exit code 2 and the reason; nothing is written then.");
    CLI::Option *calibrateDarkOption =
        flimCalibrateCommand->add_option("--dark", flimCalibrate.dark, "The dark scan's manifest, or its folder")
            ->type_name("SCAN");
    CLI::Option *calibrateReferenceOption =
        flimCalibrateCommand->add_option("--reference", flimCalibrate.reference, "The reference dye's scan")
            ->type_name("SCAN");
    // Or it records the two scans itself, with flim's plan in ns and ps.
    FlimOptions &calibrateScan = flimCalibrate.scan;
    // Written through `calibrateScan` straight into the options that both recordings are made
    // from, so one --settings serves the dark and the reference scan alike.
    CLI::Option *calibrateSettingsFileOption =
        flimCalibrateCommand
            ->add_option("--settings", calibrateScan.settingsFile,
                         "Without --dark and --reference: record both scans with these settings and the plan below")
            ->type_name("FILE");
    std::vector<double> calibrateRange;
    CLI::Option *calibrateRangeOption = flimCalibrateCommand
                                            ->add_option("--range-ns", calibrateRange,
                                                         "As for flim: the earliest and the latest gate delay, in ns")
                                            ->type_name("START,END")
                                            ->delimiter(',')
                                            ->expected(2);
    bool calibrateOnePeriod = false;
    // Declared after --range-ns so that it can exclude it, as for flim.
    CLI::Option *calibrateOnePeriodOption =
        flimCalibrateCommand->add_flag("--one-period", calibrateOnePeriod, "As for flim: one period of the laser")
            ->excludes(calibrateRangeOption);
    double calibrateStepPs = 0;
    CLI::Option *calibrateStepPsOption =
        flimCalibrateCommand->add_option("--step-ps", calibrateStepPs, "As for flim: the delay between recordings")
            ->type_name("PS");
    std::string calibratePreset;
    flimCalibrateCommand->add_option("--preset", calibratePreset, "As for flim: flim, the FLIM gate")
        ->type_name("NAME")
        ->check(CLI::IsMember({"flim"}));
    int calibrateFrames = 0, calibrateDarkFrames = 0;
    CLI::Option *calibrateFramesOption =
        flimCalibrateCommand
            ->add_option("--frames", calibrateFrames, "Frames per step of the reference scan; the settings' otherwise")
            ->type_name("N")
            ->check(CLI::Range(engine::minFramesPerRecording, engine::maxFramesPerRecording));
    // Has its own option pointer so that a missing --dark-frames stays unset in the options.
    // runFlimCalibrate then falls back on --frames: 1000 with --frames 1000 alone, but 200 for the
    // dark scan once --dark-frames 200 is added.
    CLI::Option *calibrateDarkFramesOption =
        flimCalibrateCommand
            ->add_option("--dark-frames", calibrateDarkFrames, "Frames per step of the dark scan; as the reference's "
                                                               "otherwise")
            ->type_name("N")
            ->check(CLI::Range(engine::minFramesPerRecording, engine::maxFramesPerRecording));
    // Stored in the scan's options, so it quiets the recordings only; the line that sums up the
    // calibration is printed regardless.
    flimCalibrateCommand->add_flag("-q,--quiet", calibrateScan.quiet,
                                   "While recording: only the steps' base names and what went wrong");
    VirtualChoice flimCalibrateVirtual;
    addVirtual(flimCalibrateCommand, flimCalibrateVirtual,
               "it runs its firmware; the sample is changed for each scan without asking");
    // Required in both ways of working, because the dye's true lifetime is the known quantity of
    // the calibration. The lower bound keeps zero and negative lifetimes out.
    flimCalibrateCommand
        ->add_option("--lifetime-ns", flimCalibrate.referenceLifetimeNs,
                     "The reference dye's lifetime in ns (e.g. 2.5 for Coumarin 6 in ethanol)")
        ->required()
        ->type_name("NS")
        ->check(CLI::Range(0.001, 1000.0));
    flimCalibrateCommand->add_option("--out", flimCalibrate.out, "The calibration file to write")
        ->required()
        ->type_name("FILE");
    // Left empty when not given, which runFlimCalibrate reads as "name it in no settings file".
    flimCalibrateCommand
        ->add_option("--save", flimCalibrate.saveTo,
                     "Name the calibration in this settings file (e.g. config.txt), made when missing")
        ->type_name("SETTINGS");

    // ---- fx3 ---------------------------------------------------------------
    Fx3Options fx3;
    // load and flash share this choice and the `fx3` options, as both take the same arguments.
    // Which of the two was asked for is read from the parsed commands at the end.
    VirtualChoice fx3Virtual;
    CLI::App *fx3Command =
        addCommand(app, "fx3", "Load or flash the FX3 USB controller's firmware",
                   "Only on a controller that runs its boot loader (USB 04b4:00f3); a camera that runs its\n"
                   "firmware already is left alone. The image is checked whole before anything is sent.");
    const char *const bootLoader = "its controller runs its boot loader";
    // Added below fx3, so it is called as "fx3 load IMAGE". The image's path goes to the same
    // field that flash uses.
    CLI::App *loadCommand = addCommand(*fx3Command, "load", "Load an FX3 boot image into the controller's RAM and start it",
                                       "The image's signature, type, sections and checksum are checked first; a\n"
                                       "refused image sends nothing.");
    loadCommand->add_option("IMAGE", fx3.image, "FX3 boot image (.img)")->required();
    addVirtual(loadCommand, fx3Virtual, bootLoader);
    CLI::App *flashCommand =
        addCommand(*fx3Command, "flash", "Write an FX3 boot image to the SPI flash the controller boots from",
                   "The image is checked as for load; the flash sectors it takes are erased and it is\n"
                   "written there. The camera starts it at its next power-up.");
    flashCommand->add_option("IMAGE", fx3.image, "FX3 boot image (.img)")->required();
    addVirtual(flashCommand, fx3Virtual, bootLoader);

    // The checks after parse() throw the parser's exception types on purpose: a broken rule among
    // several options is then printed, and turned into an exit code, just like an error the parser
    // found.
    try {
        // --help and --version also leave by an exception here, so none of the checks below runs
        // for them. They are told from real errors in the handler, by the exit code 0.
        app.parse(argc, argv);
        // Checked after parsing, so that a word that is no command is
        // reported as such rather than as a missing command.
        if (app.get_subcommands().empty())
            throw CLI::RequiredError(
                "A command (status, record, flim, preview, calibrate-phase, calibrate, live-lifetime, analyze, fx3)");
        // A command converts to true when it was on the command line. The parser accepts a bare
        // "fx3", so the missing action is looked for here.
        if (*fx3Command && fx3Command->get_subcommands().empty())
            throw CLI::RequiredError("An fx3 action (load, flash)");
        if (*flimCommand) {
            // Two forms of the same scan: mixed, one would silently override the other.
            std::string raw, physical;
            // An option converts to true when it was given. The names found are joined for the
            // message, so both together read "--step and --steps"; an empty string means that this
            // form was not used at all.
            for (const CLI::Option *o : {flimStepOption, flimStepsOption})
                if (*o)
                    raw += (raw.empty() ? "" : " and ") + o->get_name();
            for (const CLI::Option *o : {flimRangeOption, flimOnePeriodOption, flimStepPsOption})
                if (*o)
                    physical += (physical.empty() ? "" : " and ") + o->get_name();
            // With --step 4 --step-ps 100 the message begins "--step (in fine steps) cannot go
            // with --step-ps (in ns and ps)". It comes before the checks for missing options,
            // which would otherwise ask for more of a mixture that cannot work.
            if (!raw.empty() && !physical.empty())
                throw CLI::ValidationError(raw + " (in fine steps) cannot go with " + physical +
                                           " (in ns and ps): ask for the scan in one form");
            if (raw.empty() && physical.empty())
                throw CLI::RequiredError("A scan (--fine-per-coarse, --step and --steps, or --range-ns or "
                                         "--one-period with --step-ps)");
            // In ns and ps a scan needs its span and its step. Having come this far, at least one
            // of the three options was given, so what is reported is the part still missing.
            if (!physical.empty()) {
                if (!*flimRangeOption && !*flimOnePeriodOption)
                    throw CLI::RequiredError("--range-ns or --one-period");
                if (!*flimStepPsOption)
                    throw CLI::RequiredError("--step-ps");
            } else {
                // The first one missing is named, in the order of this list: --step 4 alone is
                // answered with --fine-per-coarse.
                for (const CLI::Option *o : {flimFinePerCoarseOption, flimStepOption, flimStepsOption})
                    if (!*o)
                        throw CLI::RequiredError(o->get_name());
            }
        }
        if (*flimCalibrateCommand) {
            // Two scans given, or the plan to record them: not both, not half of either.
            const bool given = *calibrateDarkOption || *calibrateReferenceOption;
            // One option of the plan is enough to count, so --frames next to --dark is refused and
            // not silently dropped.
            const bool plan = *calibrateSettingsFileOption || *calibrateRangeOption || *calibrateOnePeriodOption ||
                              *calibrateStepPsOption || *calibrateFramesOption || *calibrateDarkFramesOption;
            if (given && plan)
                throw CLI::ValidationError("--dark and --reference (scans made) cannot go with --settings and a plan "
                                           "(scans to record): give one");
            // Exactly one of the two was given if this throws, so the message names the other.
            if (given && !(*calibrateDarkOption && *calibrateReferenceOption))
                throw CLI::RequiredError(*calibrateDarkOption ? "--reference" : "--dark");
            // With no scans given, the settings file, the span and the step are asked for one
            // after the other. Past this point the recording way is sure to have all three, and
            // frames are left to their fallbacks.
            if (!given) {
                if (!*calibrateSettingsFileOption)
                    throw CLI::RequiredError("--dark and --reference, or --settings with a plan,");
                if (!*calibrateRangeOption && !*calibrateOnePeriodOption)
                    throw CLI::RequiredError("--range-ns or --one-period");
                if (!*calibrateStepPsOption)
                    throw CLI::RequiredError("--step-ps");
            }
        }
        // Looks at `as` too, since --virtual-as selects the emulated camera without --virtual. The
        // choices of commands that were not called are still at their defaults and pass. A command
        // that gains virtual options needs its choice in this list and in the two like it below.
        for (const VirtualChoice *choice :
             {&statusVirtual, &recordVirtual, &flimVirtual, &previewVirtual, &calibrateVirtual, &fx3Virtual,
              &flimCalibrateVirtual, &liveVirtual})
            if ((choice->on || !choice->as.empty()) && !virtualCameraBuilt())
                throw CLI::ValidationError("--virtual", "this gatecam-cli was built without the virtual camera");
        // A sample needs a virtual camera that runs its firmware or a plain --virtual. With
        // --virtual-as bootloader alone it is refused, and with --virtual-as camera alone it is
        // accepted.
        for (const VirtualChoice *choice :
             {&statusVirtual, &recordVirtual, &flimVirtual, &previewVirtual, &calibrateVirtual, &fx3Virtual,
              &flimCalibrateVirtual, &liveVirtual})
            if (!choice->sample.empty() && !choice->on && choice->as != "camera")
                throw CLI::ValidationError("--virtual-sample", "it is what the virtual camera looks at: it needs --virtual");
    } catch (const CLI::ParseError &e) {
        // A mistyped option is no option: the parser would report the
        // option it stands for as missing, or list what it did not expect.
        if (dynamic_cast<const CLI::RequiredError *>(&e) || dynamic_cast<const CLI::ExtrasError *>(&e)) {
            // Looked for only with the two kinds of error that a typing mistake can cause. Others,
            // such as a number out of range, already name the option they are about.
            if (const std::optional<std::string> unexpected = unexpectedText(app)) {
                // Called for the message it prints. Its return value is the parser library's own
                // number, so it is dropped for exitUsage.
                app.exit(CLI::ParseError(*unexpected, CLI::ExitCodes::ExtrasError));
                return exitUsage;
            }
        }
        // The library has many exit codes of its own; they are narrowed to the program's two here.
        // 0 comes from --help and --version, and everything else is a usage error.
        return app.exit(e) == 0 ? exitDone : exitUsage;
    }

    // Done before any command starts, so that the camera's first frame already shows the sample.
    // The calibrate command sets the sample anew before each scan it records, which then replaces
    // what was asked for here.
    for (const VirtualChoice *choice :
         {&statusVirtual, &recordVirtual, &flimVirtual, &previewVirtual, &calibrateVirtual, &fx3Virtual,
          &flimCalibrateVirtual, &liveVirtual})
        if (!choice->sample.empty())
            setVirtualSample(choice->sample);
    if (*flimCalibrateCommand) {
        // The checks have made sure that the scans are given both or not at all, so two empty
        // paths mean that they are to be recorded.
        flimCalibrate.record = !flimCalibrate.dark.size() && !flimCalibrate.reference.size();
        calibrateScan.virtualMode = flimCalibrateVirtual.mode(VirtualMode::Camera);
        // Taken from the mode and not from the --virtual flag, so --virtual-as camera also changes
        // the sample without asking the operator.
        flimCalibrate.virtualCamera = calibrateScan.virtualMode == VirtualMode::Camera;
        if (*calibrateFramesOption)
            calibrateScan.frames = calibrateFrames;
        if (*calibrateDarkFramesOption)
            flimCalibrate.darkFrames = calibrateDarkFrames;
        // With two scans given there is no --step-ps and the request stays unset, which does no
        // harm because nothing is recorded then.
        if (*calibrateStepPsOption)
            calibrateScan.request = flimRequestOf(calibrateOnePeriod, calibrateRange, calibrateStepPs);
        calibrateScan.flimPreset = calibratePreset == "flim";
        return runFlimCalibrate(flimCalibrate);
    }
    // From here on each block finishes the options of its command and returns its exit code, so
    // the blocks do not depend on one another.
    if (*statusCommand) {
        status.virtualMode = statusVirtual.mode(VirtualMode::Camera);
        return runStatus(status);
    }
    if (*recordCommand) {
        record.virtualMode = recordVirtual.mode(VirtualMode::Camera);
        if (*recordFramesOption)
            record.frames = recordFrames;
        return runRecord(record);
    }
    if (*flimCommand) {
        flim.virtualMode = flimVirtual.mode(VirtualMode::Camera);
        if (*flimFramesOption)
            flim.frames = flimFrames;
        // Not given, it stays unset for the settings file's figure to be used. That happens only
        // in the ns and ps form, because the other one was refused without it.
        if (*flimFinePerCoarseOption)
            flim.finePerCoarse = flimFinePerCoarse;
        // Made only for a scan in ns and ps, where the checks have ensured that a span came with
        // the step. For a scan in fine steps it stays unset, and stepSize and steps describe the
        // scan.
        if (*flimStepPsOption)
            flim.request = flimRequestOf(flimOnePeriod, flimRange, flimStepPs);
        flim.flimPreset = flimPreset == "flim";
        return runFlim(flim);
    }
    if (*previewCommand) {
        preview.virtualMode = previewVirtual.mode(VirtualMode::Camera);
        if (*previewSettingsOption)
            preview.settingsFile = previewSettings;
        return runPreview(preview);
    }
    if (*calibrateCommand) {
        calibrate.virtualMode = calibrateVirtual.mode(VirtualMode::Camera);
        if (*calibrateSettingsOption)
            calibrate.settingsFile = calibrateSettings;
        return runCalibratePhase(calibrate);
    }
    // The delays, lifetimes, regions and seconds are already in `live`, written there by the
    // parser; what is left are the values with a fallback, the preset and the camera mode.
    if (*liveCommand) {
        live.virtualMode = liveVirtual.mode(VirtualMode::Camera);
        if (*liveSettingsOption)
            live.settingsFile = liveSettings;
        if (*liveFinePerCoarseOption)
            live.finePerCoarse = liveFinePerCoarse;
        live.flimPreset = livePreset == "flim";
        return runLiveLifetime(live);
    }
    // The one command without a virtual choice: it works on files alone, so no camera mode is
    // settled for it.
    if (*analyzeCommand) {
        if (*analyzeMinTailPhotonsOption)
            analyze.minTailPhotons = analyzeMinTailPhotons;
        return runAnalyze(analyze);
    }
    // With the other commands returned above and a missing command refused earlier, this is fx3.
    // Here a plain --virtual means a controller in its boot loader, the state in which an image
    // can be loaded.
    fx3.virtualMode = fx3Virtual.mode(VirtualMode::BootLoader);
    // One of load and flash is known to have been given, so false stands for load.
    fx3.flash = bool(*flashCommand);
    return runFx3(fx3);
}

} // namespace cli
