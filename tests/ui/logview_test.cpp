// The Log tab: the line tee alone (bytes in, the same bytes on, whole lines
// out, from several threads at once), and the whole window on the virtual
// camera, where the engine's messages reach the `log` view with their time
// while the standard streams keep exactly their bytes.
#include "windowfixture.h"

#include "logview.h"
#include "qtestapp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ui::logview::LineTee;

// ---- the tee alone ----------------------------------------------------------

// The original buffer, counting the flushes that reach it.
class CountingBuffer : public std::stringbuf {
public:
    int syncs = 0;

protected:
    int sync() override
    {
        ++syncs;
        return std::stringbuf::sync();
    }
};

struct TeeCase {
    const char *name;
    std::vector<std::string> writes; // one write each
    std::vector<std::string> lines;  // handed over whole, in order
};

void PrintTo(const TeeCase &c, std::ostream *out) { *out << c.name; }

// How the bytes are written: a block at a time, or byte by byte as the
// formatted output of numbers does.
enum class Writing { Blocks, Bytes };

class TeeLines : public testing::TestWithParam<std::tuple<TeeCase, Writing>> {};

TEST_P(TeeLines, OriginalGetsTheBytesAndTheHandlerTheLines)
{
    const TeeCase c = std::get<0>(GetParam());
    CountingBuffer original;
    LineTee tee(&original);
    std::vector<std::string> lines;
    tee.addHandler([&](const std::string &line) { lines.push_back(line); });
    std::ostream out(&tee);
    std::string all;
    for (const std::string &w : c.writes) {
        if (std::get<1>(GetParam()) == Writing::Blocks)
            out << w;
        else
            for (char b : w)
                out.put(b);
        all += w;
    }
    EXPECT_TRUE(out.good());
    EXPECT_EQ(original.str(), all);
    EXPECT_EQ(lines, c.lines);
}

const std::string longLine(LineTee::maxLineBytes + 10, 'x');

INSTANTIATE_TEST_SUITE_P(
    Writes, TeeLines,
    testing::Combine(
        testing::Values(
            TeeCase{"oneLine", {"Read status error.\n"}, {"Read status error."}},
            TeeCase{"lineInPieces", {"Read ", "status", " error.", "\n"}, {"Read status error."}},
            TeeCase{"severalLinesInOneWrite",
                    {"Status: 0x0000008f\nExternal: yes\nLocked: yes\n"},
                    {"Status: 0x0000008f", "External: yes", "Locked: yes"}},
            TeeCase{"carriageReturnNewline", {"one\r\n", "two\r", "\n"}, {"one", "two"}},
            TeeCase{"carriageReturnInsideALineStays", {"a\rb\n"}, {"a\rb"}},
            TeeCase{"emptyLines", {"\n\n"}, {"", ""}},
            TeeCase{"lastLineWaitsForItsNewline", {"done\nhalf"}, {"done"}},
            TeeCase{"unendedLineIsCutAtTheLimit",
                    {longLine, "\n"},
                    {std::string(LineTee::maxLineBytes, 'x'), std::string(10, 'x')}},
            TeeCase{"nothing", {}, {}}),
        testing::Values(Writing::Blocks, Writing::Bytes)),
    [](const testing::TestParamInfo<std::tuple<TeeCase, Writing>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Writing::Blocks ? "_blocks" : "_bytes");
    });

TEST(Tee, FlushesReachTheOriginal)
{
    CountingBuffer original;
    LineTee tee(&original);
    std::ostream out(&tee);
    out << "a" << std::flush;
    EXPECT_EQ(original.syncs, 1);
    out << "b" << std::endl;
    EXPECT_EQ(original.syncs, 2);
    EXPECT_EQ(original.str(), "ab\n");
}

TEST(Tee, HandlersComeAndGo)
{
    std::stringbuf original;
    LineTee tee(&original);
    std::ostream out(&tee);
    std::vector<std::string> first;
    std::vector<std::string> second;
    const int firstId = tee.addHandler([&](const std::string &line) { first.push_back(line); });
    out << "before\n";
    const int secondId = tee.addHandler([&](const std::string &line) { second.push_back(line); });
    out << "both\n";
    tee.removeHandler(firstId);
    out << "after\n";
    tee.removeHandler(secondId);
    out << "nobody\n";
    EXPECT_EQ(first, (std::vector<std::string>{"before", "both"}));
    EXPECT_EQ(second, (std::vector<std::string>{"both", "after"}));
    EXPECT_EQ(original.str(), "before\nboth\nafter\nnobody\n");
}

TEST(Tee, ThreadsWritingAtOnceNeverMixWithinALine)
{
    constexpr int threads = 8;
    constexpr int linesEach = 500;
    std::stringbuf original;
    LineTee tee(&original);
    // The handler runs under the tee's lock: no lock of its own.
    std::vector<std::string> lines;
    tee.addHandler([&](const std::string &line) { lines.push_back(line); });

    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            // A stream of its own on the shared buffer; each line in
            // several writes, as a line with numbers in it is.
            std::ostream out(&tee);
            for (int i = 0; i < linesEach; ++i)
                out << "thread " << t << " line " << i << std::endl;
        });
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread &w : writers)
        w.join();

    // Every line whole, once, and each thread's in its order.
    ASSERT_EQ(lines.size(), size_t(threads * linesEach));
    std::vector<int> next(threads, 0);
    for (const std::string &line : lines) {
        int t = -1;
        int i = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d%c", &t, &i, &rest), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[size_t(t)]) << line;
        next[size_t(t)] = i + 1;
    }
    // The original has every byte; how the threads' writes mix there is the
    // stream's own affair.
    size_t bytes = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < linesEach; ++i)
            bytes += ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").size();
    EXPECT_EQ(original.str().size(), bytes);
}

struct StampCase {
    QTime time;
    const char *line;
    const char *shown;
};

class Stamp : public testing::TestWithParam<StampCase> {};

TEST_P(Stamp, TimeToTheMillisecondThenTheLine)
{
    EXPECT_EQ(ui::logview::stampedLine(GetParam().time, GetParam().line).toStdString(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Times, Stamp,
                         testing::Values(StampCase{QTime(12, 34, 56, 789), "Read status error.",
                                                   "12:34:56.789 Read status error."},
                                         StampCase{QTime(1, 2, 3, 4), "", "01:02:03.004 "},
                                         StampCase{QTime(23, 59, 59, 999), "Locked: yes",
                                                   "23:59:59.999 Locked: yes"}));

// ---- the window on the virtual camera --------------------------------------

class LogWindow : public WindowTest {
protected:
    QPlainTextEdit *logView() const
    {
        auto *log = window->findChild<QPlainTextEdit *>(QStringLiteral("log"));
        EXPECT_NE(log, nullptr);
        return log;
    }

    // The lines of the log view, newest last.
    std::vector<QString> shownLines() const
    {
        std::vector<QString> lines;
        for (QTextBlock b = logView()->document()->begin(); b.isValid(); b = b.next())
            if (!b.text().isEmpty())
                lines.push_back(b.text());
        return lines;
    }

    // The log shows `count` lines ending in `text`, once the queued lines
    // have come in.
    bool shows(const QString &text, int count = 1) const
    {
        return QTest::qWaitFor(
            [&] {
                int found = 0;
                for (const QString &line : shownLines())
                    found += line.endsWith(QLatin1Char(' ') + text) ? 1 : 0;
                return found == count;
            },
            30000);
    }

};

// The stamp of a shown line: the time of day, between `before` and `after`.
void expectStampedBetween(const QString &line, const QString &text, const QTime &before, const QTime &after)
{
    const QRegularExpression form(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) (.*)$"));
    const QRegularExpressionMatch match = form.match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    EXPECT_EQ(match.captured(2), text);
    const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss.zzz"));
    ASSERT_TRUE(stamp.isValid()) << line.toStdString();
    if (before <= after) { // not across midnight
        EXPECT_LE(before, stamp) << line.toStdString();
        EXPECT_LE(stamp, after) << line.toStdString();
    }
}

TEST_F(LogWindow, EngineErrorShowsWithItsTimeWhileStandardErrorKeepsItsBytes)
{
    openWindow();
    // Two words of the three of a status reply.
    camera.device().setFpga(nullptr);
    camera.device().clearIn();
    camera.device().queueInWords({12000, 0x80});

    const QTime before = QTime::currentTime();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "updateStatus"));
    settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Read status error.\n");
    // Once: std::cerr and std::clog share their buffer, and with it the tee.
    ASSERT_TRUE(shows(QStringLiteral("Read status error.")));
    const QTime after = QTime::currentTime();
    expectStampedBetween(shownLines().back(), QStringLiteral("Read status error."), before, after);
}

TEST_F(LogWindow, StatusLinesOnStandardOutputShowOneByOne)
{
    fpga.setExternalFrequencyKHz(80000);
    openWindow();
    auto *intFreq = window->findChild<QComboBox *>(QStringLiteral("intFreq"));
    ASSERT_NE(intFreq, nullptr);
    intFreq->setCurrentIndex(intFreq->currentIndex() == 4 ? 3 : 4);
    settle();
    auto *useExt = window->findChild<QCheckBox *>(QStringLiteral("useExt"));
    ASSERT_NE(useExt, nullptr);
    ASSERT_FALSE(useExt->isChecked());

    const QTime before = QTime::currentTime();
    testing::internal::CaptureStdout();
    useExt->click();
    settle();
    settle();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<QString> written = {"External frequency: 8e+07 Hz", "Status: 0x0000008f", "External: yes",
                                          "Locked: yes"};
    std::string expected;
    for (const QString &line : written)
        expected += line.toStdString() + "\n";
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(shows(QStringLiteral("Locked: yes")));
    const QTime after = QTime::currentTime();
    const std::vector<QString> lines = shownLines();
    ASSERT_GE(lines.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i)
        expectStampedBetween(lines[lines.size() - written.size() + i], written[i], before, after);
}

TEST_F(LogWindow, KeepsTheLastTenThousandLines)
{
    openWindow();
    testing::internal::CaptureStdout();
    const int written = ui::logview::LogView::maxLines + 50;
    for (int i = 0; i < written; ++i)
        std::cout << "line " << i << '\n';
    std::cout.flush();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shows(QStringLiteral("line %1").arg(written - 1)));
    const std::vector<QString> lines = shownLines();
    ASSERT_EQ(lines.size(), size_t(ui::logview::LogView::maxLines));
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral(" line %1").arg(written - ui::logview::LogView::maxLines)))
        << lines.front().toStdString();
}

// Windows come and go while another thread writes: each live window shows
// the lines, none reaches a window that is gone, and the standard output
// gets every byte in order.
TEST_F(LogWindow, WindowsComeAndGoWhileAnotherThreadWrites)
{
    constexpr int windows = 4;
    constexpr int linesWhileClosing = 300;
    std::mutex m;
    std::condition_variable cv;
    int granted = 0; // lines the writer may write
    int written = 0;
    bool stop = false;

    testing::internal::CaptureStdout();
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return stop || written < granted; });
            if (written >= granted)
                return;
            const int line = written;
            lock.unlock();
            std::cout << "writer line " << line << std::endl;
            lock.lock();
            written = line + 1;
            cv.notify_all();
        }
    });
    auto grant = [&](int lines) {
        std::lock_guard<std::mutex> lock(m);
        granted += lines;
        cv.notify_all();
    };
    auto waitForWriter = [&] {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return written == granted; });
    };

    bool allShown = true;
    for (int w = 0; w < windows; ++w) {
        openWindow();
        const int line = granted;
        grant(1);
        allShown = allShown && shows(QStringLiteral("writer line %1").arg(line));
        // More lines while the window goes.
        grant(linesWhileClosing);
        window.reset();
        ASSERT_TRUE(waitForWriter());
        QCoreApplication::processEvents();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
    }
    writer.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(allShown);

    std::string expected;
    for (int i = 0; i < granted; ++i)
        expected += "writer line " + std::to_string(i) + "\n";
    EXPECT_EQ(out, expected);
}

} // namespace
