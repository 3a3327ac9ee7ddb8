#include "logview.h"

#include <QMetaObject>
#include <QPlainTextEdit>

#include <iostream>

namespace ui::logview {

LineTee::LineTee(std::streambuf *original)
    : target(original)
{
}

int LineTee::addHandler(LineHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    handlers.emplace_back(nextId, std::move(handler));
    return nextId++;
}

void LineTee::removeHandler(int id)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = handlers.begin(); it != handlers.end(); ++it)
        if (it->first == id) {
            handlers.erase(it);
            return;
        }
}

LineTee::int_type LineTee::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    std::lock_guard<std::mutex> lock(mutex);
    if (traits_type::eq_int_type(target->sputc(traits_type::to_char_type(c)), traits_type::eof()))
        return traits_type::eof();
    const char byte = traits_type::to_char_type(c);
    gather(&byte, 1);
    return c;
}

std::streamsize LineTee::xsputn(const char *s, std::streamsize n)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::streamsize written = target->sputn(s, n);
    if (written > 0)
        gather(s, size_t(written));
    return written;
}

int LineTee::sync()
{
    // A line without its end yet stays where it is: the rest may follow.
    std::lock_guard<std::mutex> lock(mutex);
    return target->pubsync();
}

void LineTee::gather(const char *s, size_t n)
{
    const std::thread::id thread = std::this_thread::get_id();
    auto found = partial.find(thread);
    std::string pending = found != partial.end() ? std::move(found->second) : std::string();
    for (size_t i = 0; i < n; ++i) {
        if (s[i] != '\n') {
            pending.push_back(s[i]);
            if (pending.size() >= maxLineBytes) {
                handOver(pending);
                pending.clear();
            }
            continue;
        }
        if (!pending.empty() && pending.back() == '\r')
            pending.pop_back();
        handOver(pending);
        pending.clear();
    }
    // Threads come and go; only those in the middle of a line are kept.
    if (pending.empty()) {
        if (found != partial.end())
            partial.erase(found);
    } else if (found != partial.end()) {
        found->second = std::move(pending);
    } else {
        partial.emplace(thread, std::move(pending));
    }
}

void LineTee::handOver(const std::string &line)
{
    for (const auto &handler : handlers)
        handler.second(line);
}

QString stampedLine(const QTime &time, const std::string &line)
{
    return time.toString(QStringLiteral("hh:mm:ss.zzz ")) + QString::fromLocal8Bit(line.data(), int(line.size()));
}

LineTee &teeOf(std::ostream &stream)
{
    static std::mutex installing;
    // Never destroyed: the streams write through them until the very end of
    // the process, static destructors included.
    static auto *tees = new std::vector<LineTee *>;
    std::lock_guard<std::mutex> lock(installing);
    std::streambuf *current = stream.rdbuf();
    for (LineTee *tee : *tees)
        if (tee == current)
            return *tee;
    // Streams that share a buffer (std::cerr and std::clog) share its tee too,
    // so that each line is seen once.
    LineTee *tee = nullptr;
    for (LineTee *known : *tees)
        if (known->original() == current)
            tee = known;
    if (!tee) {
        tee = new LineTee(current);
        tees->push_back(tee);
    }
    stream.rdbuf(tee);
    return *tee;
}

LogView::LogView(QPlainTextEdit *view)
    : QObject(view)
    , view(view)
{
    view->setMaximumBlockCount(maxLines);
    for (std::ostream *stream : {&std::cout, &std::cerr, &std::clog}) {
        LineTee *tee = &teeOf(*stream);
        bool seen = false;
        for (const auto &a : attached)
            seen = seen || a.first == tee;
        if (seen)
            continue;
        // On the writing thread: the time is taken as the line ends, and the
        // line goes to the view's thread. Anything still on its way when this
        // object goes is dropped with it.
        const int id = tee->addHandler([this](const std::string &line) {
            const QString text = stampedLine(QTime::currentTime(), line);
            QMetaObject::invokeMethod(
                this,
                [this, text] {
                    if (this->view)
                        this->view->appendPlainText(text);
                },
                Qt::QueuedConnection);
        });
        attached.emplace_back(tee, id);
    }
}

LogView::~LogView()
{
    for (const auto &a : attached)
        a.first->removeHandler(a.second);
}

} // namespace ui::logview
