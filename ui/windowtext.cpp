/*
 * Turns numbers into short display text. Both size functions share one helper that picks the
 * binary unit, while times pick theirs by magnitude and, from 1 µs up, pass the scaled figure
 * through the three-digit rounding.
 */
#include "windowtext.h"

#include <cmath>

namespace ui::windowtext {

QString count(uint64_t n, const QString &singular, const QString &plural)
{
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? singular : plural);
}

QString rounded(double value)
{
    // NaN and infinities stop here, before log10 and the int conversion could meet them.
    if (!std::isfinite(value))
        return QStringLiteral("\u2013");
    const double magnitude = std::fabs(value);
    int decimals = 0;
    // Zero needs its own case because its log10 is minus infinity.
    if (magnitude == 0 || magnitude >= 100)
        decimals = 0;
    else if (magnitude >= 10)
        decimals = 1;
    else if (magnitude >= 1)
        decimals = 2;
    else
        // Three significant digits below 1: 0.0625038 -> 0.0625.
        decimals = std::min(9, 2 - int(std::floor(std::log10(magnitude))));
    QString text = QString::number(value, 'f', decimals);
    // 12.0 -> 12, 0.500 -> 0.5: no zeros that say nothing.
    if (text.contains(QLatin1Char('.'))) {
        // Only reached with a decimal point present; otherwise 100 would shrink to 1.
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

namespace {

QString binary(double count, const char *suffix)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (std::fabs(count) < 1024)
        return QStringLiteral("%1 bytes%2").arg(qRound64(count)).arg(QLatin1String(suffix));
    double value = count / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside units, so larger sizes stay in TiB: "2048 TiB".
    while (std::fabs(value) >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // Zeros are kept here, unlike in rounded(): 1536 gives "1.50 KiB".
    const int decimals = std::fabs(value) >= 100 ? 0 : std::fabs(value) >= 10 ? 1 : 2;
    return QStringLiteral("%1 %2%3").arg(value, 0, 'f', decimals).arg(QLatin1String(units[unit]), QLatin1String(suffix));
}

} // namespace

QString bytes(double count)
{
    return binary(count, "");
}

QString bytesPerSecond(double count)
{
    return binary(count, "/s");
}

QString duration(double ns)
{
    const double magnitude = std::fabs(ns);
    if (magnitude < 1000) {
        // Gate and pattern times are exact to the 10 ps: "11.25 ns".
        QString text = QString::number(ns, 'f', 2);
        // Two decimals are always present, so stripping stops at the point: 850.00 becomes 850.
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        return QStringLiteral("%1 ns").arg(text);
    }
    if (magnitude < 1e6)
        return QStringLiteral("%1 \u00b5s").arg(rounded(ns / 1e3));
    if (magnitude < 1e9)
        return QStringLiteral("%1 ms").arg(rounded(ns / 1e6));
    // NaN and infinity fail the comparisons above and end here as "– s".
    return QStringLiteral("%1 s").arg(rounded(ns / 1e9));
}

} // namespace ui::windowtext
