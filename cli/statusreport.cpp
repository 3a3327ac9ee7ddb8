/*
 * Presents one CameraStatus in two forms, JSON for programs and labelled lines for people. Both
 * decode the clock's status word through clockFacts, so they cannot disagree about it. A value
 * that was not read stays visible as such: null under its usual key in the JSON, "not read" in the
 * text.
 */
#include "statusreport.h"

#include <QJsonArray>

#include "clockstatus.h"

#include <QJsonValue>

#include <sstream>

namespace cli {

namespace {

// A word of the camera's as a JSON number: every 32-bit value is exact in
// JSON's doubles. The text form shows the same words in hexadecimal.
QJsonValue number(uint32_t word)
{
    // QJsonValue has no unsigned constructor. Through qint64 the word keeps its value, so
    // 0xffffffff becomes 4294967295 and not -1.
    return QJsonValue(qint64(word));
}

// clockFacts fills this by position. The five flags share a type, so reordering them here without
// reordering them there would swap their meanings and still compile.
struct ClockFacts {
    bool programmed, locked, externalSelected, lockedToExternal, phaseShiftLimit;
    std::optional<std::string> message;
};

ClockFacts clockFacts(uint32_t status)
{
    // The window's status-bar message for this word, with its "Use external
    // reference" box showing the other reference than the camera reports:
    // then a lock is reported whichever reference it is to.
    const std::optional<acquisition::StatusMessage> message = acquisition::clockStatusMessage(status, (status & 0x1) == 0);
    // For example, 0x89 reads as programmed (0x80), locked (0x8) and external reference selected
    // (0x1); 0x88 is the same with the external reference not selected.
    return ClockFacts{(status & 0x80) != 0,
                      (status & 0x8) != 0,
                      (status & 0x1) != 0,
                      acquisition::externalLocked(status),
                      (status & acquisition::phaseLimitBit) != 0,
                      message ? std::optional<std::string>(message->text) : std::nullopt};
}

const char *yesNo(bool b)
{
    return b ? "yes" : "no";
}

} // namespace

// The same top-level keys are set whatever was read, so a reader can look each one up without
// testing for it first.
QJsonObject statusJson(const CameraStatus &status)
{
    QJsonObject json;
    json[QStringLiteral("fx3FirmwareId")] = status.idsRead ? number(status.fx3FirmwareId) : QJsonValue();
    // Needs both flags: the identification can arrive with the FX3's word read but the FPGA's not,
    // and the FPGA word then says nothing.
    json[QStringLiteral("fpgaFirmwareId")] =
        status.idsRead && status.fpgaIdRead ? number(status.fpgaFirmwareId) : QJsonValue();
    if (status.reading) {
        const engine::StatusReading &r = *status.reading;
        const ClockFacts facts = clockFacts(r.status);
        QJsonObject clock;
        clock[QStringLiteral("statusWord")] = number(r.status);
        clock[QStringLiteral("programmed")] = facts.programmed;
        clock[QStringLiteral("locked")] = facts.locked;
        clock[QStringLiteral("externalSelected")] = facts.externalSelected;
        clock[QStringLiteral("lockedToExternal")] = facts.lockedToExternal;
        clock[QStringLiteral("phaseShiftLimit")] = facts.phaseShiftLimit;
        // Null here means the status word calls for no message, not that something was left
        // unread; the text form drops the line instead.
        clock[QStringLiteral("message")] =
            facts.message ? QJsonValue(QString::fromStdString(*facts.message)) : QJsonValue();
        json[QStringLiteral("clock")] = clock;
        // Dividing by 1000.0 keeps the fraction: 40250 kHz becomes 40.25 MHz.
        json[QStringLiteral("externalFrequencyMHz")] = r.extFreqKHz / 1000.0;
        json[QStringLiteral("captureState")] = number(r.captureState);
    } else {
        // One status reading supplies all three values, so they are missing together.
        json[QStringLiteral("clock")] = QJsonValue();
        json[QStringLiteral("externalFrequencyMHz")] = QJsonValue();
        json[QStringLiteral("captureState")] = QJsonValue();
    }
    json[QStringLiteral("phaseAverage")] = status.phaseAverage ? QJsonValue(*status.phaseAverage) : QJsonValue();
    if (status.usbErrors) {
        QJsonArray counts;
        for (uint32_t count : *status.usbErrors)
            counts.append(number(count));
        json[QStringLiteral("usbErrorCounters")] = counts;
    } else {
        json[QStringLiteral("usbErrorCounters")] = QJsonValue();
    }
    return json;
}

// Follows the order of the JSON form, but shows the camera's words in hexadecimal and the error
// counters as decimal numbers on one line.
std::string statusText(const CameraStatus &status)
{
    std::ostringstream s;
    const std::string notRead = "not read";
    s << "FX3 firmware: " << (status.idsRead ? acquisition::hexText(status.fx3FirmwareId) : notRead) << "\n";
    s << "FPGA firmware: " << (status.idsRead && status.fpgaIdRead ? acquisition::hexText(status.fpgaFirmwareId) : notRead)
      << "\n";
    if (status.reading) {
        const engine::StatusReading &r = *status.reading;
        const ClockFacts facts = clockFacts(r.status);
        s << "Clock status word: " << acquisition::hexText(r.status) << "\n";
        s << "Clock programmed: " << yesNo(facts.programmed) << "\n";
        s << "Clock locked: " << yesNo(facts.locked) << "\n";
        s << "External reference selected: " << yesNo(facts.externalSelected) << "\n";
        s << "Locked to the external reference: " << yesNo(facts.lockedToExternal) << "\n";
        s << "Phase shift limit reached: " << yesNo(facts.phaseShiftLimit) << "\n";
        if (facts.message)
            s << "Clock message: " << *facts.message << "\n";
        s << "External frequency: " << acquisition::extFreqText(r.extFreqKHz) << " MHz\n";
        s << "Data capture state: " << acquisition::hexText(r.captureState) << "\n";
    } else {
        // This single line stands for the whole reading: without one, the external frequency and
        // the capture state get no lines of their own.
        s << "Clock status: " << notRead << "\n";
    }
    s << "Phase average: " << (status.phaseAverage ? acquisition::generalText(*status.phaseAverage) : notRead) << "\n";
    s << "USB error counters: ";
    if (status.usbErrors)
        s << (*status.usbErrors)[0] << " " << (*status.usbErrors)[1] << " " << (*status.usbErrors)[2] << "\n";
    else
        s << notRead << "\n";
    return s.str();
}

} // namespace cli
