/*
 * Checks frame numbers run by run, carrying the last number and the running totals from one run to
 * the next; the one-shot check feeds its sequence through the same watch.
 */
#include "framenumbers.h"

namespace acquisition {

void FrameNumberWatch::add(const FrameSequence &run)
{
    for (size_t i = 0; i < run.count(); ++i, ++seen) {
        const uint32_t next = run.frame(i).frameNumber();
        // The cast wraps the successor at 32 bits, so 4294967295 followed by 0 is no break; the
        // first frame has no predecessor to compare.
        if (seen > 0 && next != uint32_t(last + 1)) {
            ++breaks;
            if (!first)
                first = FrameNumberBreak{seen, last, next, 0};
        }
        // Moves on even after a break, so 5, 9, 10 counts one break, not two.
        last = next;
    }
}

std::optional<FrameNumberBreak> FrameNumberWatch::result() const
{
    std::optional<FrameNumberBreak> b = first;
    if (b)
        b->breaks = breaks;
    return b;
}

std::optional<FrameNumberBreak> frameNumberBreak(const FrameSequence &sequence)
{
    FrameNumberWatch watch;
    watch.add(sequence);
    return watch.result();
}

std::string frameNumberBreakText(const FrameNumberBreak &b)
{
    const char *how = b.next == b.number ? "repeat" : b.next < b.number ? "go back" : "jump";
    std::string text = std::string("frame numbers ") + how + " after frame " + std::to_string(b.after) + " (" +
                       std::to_string(b.number) + ", then " + std::to_string(b.next) + ")";
    if (b.breaks > 1)
        text += ", " + std::to_string(b.breaks) + " places in all";
    return text;
}

} // namespace acquisition
