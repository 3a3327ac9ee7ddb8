// The Log tab: what the program writes to its standard output and standard
// error, from any thread, shown line by line with the time it was written.
// The streams themselves keep every byte, in the order it was written, as
// if nobody looked on.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTime>

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ui::logview {

using LineHandler = std::function<void(const std::string &line)>;

// A stream buffer in front of another. Every byte goes on to the original at
// once and unchanged, flushes included; each complete line is also handed to
// the handlers, without its "\n" or "\r\n". Lines are gathered per writing
// thread, so that two threads writing at once never mix within a line. A
// line still waiting for its end is handed over once it grows past
// `maxLineBytes`, so a stream without newlines cannot grow it for good.
//
// Handlers run on the writing thread with the buffer's lock held: they must
// not write to a stream that goes through this buffer.
class LineTee : public std::streambuf {
public:
    static constexpr size_t maxLineBytes = 64 * 1024;

    explicit LineTee(std::streambuf *original);

    std::streambuf *original() const { return target; }

    // From now on, every line also goes to `handler`. The number given back
    // takes it off again.
    int addHandler(LineHandler handler);
    // Once this returns, the handler is not running and never runs again.
    void removeHandler(int id);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    // Called with the lock held.
    void gather(const char *s, size_t n);
    void handOver(const std::string &line);

    std::mutex mutex;
    std::streambuf *const target;
    std::vector<std::pair<int, LineHandler>> handlers;
    int nextId = 1;
    std::unordered_map<std::thread::id, std::string> partial;
};

// The line as the log shows it: the time it was written (local time, to the
// millisecond) and its text, "12:34:56.789 Read status error.".
QString stampedLine(const QTime &time, const std::string &line);

// The Log tab's view, fed with the lines of std::cout, std::cerr and
// std::clog from its construction to its destruction. It keeps the last
// `maxLines` lines. Destroyed before the view; lines written while it goes
// away stop at its destruction and never reach the view after that.
class LogView : public QObject {
    Q_OBJECT
public:
    static constexpr int maxLines = 10000;

    explicit LogView(QPlainTextEdit *view);
    ~LogView() override;

private:
    // Read on the view's thread only.
    QPointer<QPlainTextEdit> view;
    std::vector<std::pair<LineTee *, int>> attached;
};

// The buffer in front of the stream's original one, put there on the first
// call for that stream. It stays for the rest of the process: a thread may be
// writing through it at any moment, and a stream's buffer cannot be swapped
// safely under a writer.
LineTee &teeOf(std::ostream &stream);

} // namespace ui::logview
