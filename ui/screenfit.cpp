#include "screenfit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QLayout>
#include <QStyle>
#include <QTabWidget>
#include <QVariant>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace ui::screenfit {

namespace {

// A derived figure such as "0.0625038" or "1.23457e+06" is up to about nine
// characters wide in digits.
const QString widestNumber = QStringLiteral("0.0000000");

int neededWidth(QWidget *widget)
{
    if (qobject_cast<QLabel *>(widget) || qobject_cast<QCheckBox *>(widget) || qobject_cast<QComboBox *>(widget))
        return widget->sizeHint().width();
    auto *edit = qobject_cast<QLineEdit *>(widget);
    if (!edit || !edit->isReadOnly())
        return 0;
    const QFontMetrics metrics = edit->fontMetrics();
    const int text = std::max(metrics.horizontalAdvance(widestNumber), metrics.horizontalAdvance(edit->text()));
    const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
    const QMargins margins = edit->textMargins();
    // The frame, two pixels each side of the text inside it, and one for the cursor.
    return text + 2 * frame + 4 + 1 + margins.left() + margins.right();
}

} // namespace

void fitFields(const QWidget *container)
{
    struct Placed {
        QWidget *widget;
        QRect before;
        QRect after;
    };
    std::vector<Placed> placed;
    for (QObject *child : container->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (!widget || widget->isWindow())
            continue;
        QRect after = widget->geometry();
        after.setWidth(std::max(after.width(), neededWidth(widget)));
        placed.push_back({widget, widget->geometry(), after});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed &a, const Placed &b) { return a.before.left() < b.before.left(); });

    int right = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        Placed &c = placed[i];
        int left = c.before.left();
        for (size_t j = 0; j < i; ++j) {
            const Placed &p = placed[j];
            const bool sameLine = p.before.top() <= c.before.bottom() && c.before.top() <= p.before.bottom();
            if (!sameLine || p.before.right() >= c.before.left())
                continue;
            // Moved only as far as it must, to stay 4 pixels clear.
            left = std::max(left, p.after.right() + 1 + 4);
        }
        c.after.moveLeft(left);
        right = std::max(right, c.after.right());
    }
    for (const Placed &p : placed)
        if (p.after != p.before)
            p.widget->setGeometry(p.after);
    auto *grown = const_cast<QWidget *>(container);
    if (right + 2 > grown->width())
        grown->setMinimumWidth(right + 2);
}

namespace {

// The size at which no page scrolls, kept on the window.
constexpr const char *wholeSize = "screenfitWholeSize";

} // namespace

void fitWindow(QMainWindow *window, const QRect &screenArea)
{
    // Without the frame the window system puts around it, where it is known by now.
    QMargins frame;
    if (window->windowHandle())
        frame = window->windowHandle()->frameMargins();
    const QRect available = screenArea.marginsRemoved(frame);
    window->setMinimumSize(std::min(480, available.width()), std::min(360, available.height()));
    // Where the screen has room, large enough for every page.
    QRect wanted = window->geometry();
    wanted.setSize(wanted.size().expandedTo(window->property(wholeSize).toSize()));
    const QRect fitted = fittedGeometry(wanted, available);
    if (fitted.size() != window->size())
        window->resize(fitted.size());
    if (fitted.topLeft() != window->geometry().topLeft())
        window->move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
}

namespace {

// Fits the window into the screen it is shown on, once, when it is first
// shown: only then are its screen and its place final.
class FirstShow : public QObject {
public:
    FirstShow(QMainWindow *window, QSize whole)
        : QObject(window)
        , window(window)
    {
        window->setProperty(wholeSize, whole);
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show) {
            window->removeEventFilter(this);
            fit();
            deleteLater();
        }
        return false;
    }

private:
    void fit()
    {
        QScreen *screen = QGuiApplication::screenAt(window->geometry().center());
        if (!screen)
            screen = window->screen();
        if (!screen)
            return;
        fitWindow(window, screen->availableGeometry());
    }

    QMainWindow *window;
};

// A page's own size policy, kept while it is hidden behind another; and the
// size of a page whose widgets were placed by hand.
constexpr const char *ownPolicy = "screenfitOwnPolicy";
constexpr const char *placedSize = "screenfitPlacedSize";
// The narrowest a widget that follows its page's width may become.
constexpr const char *followWidth = "screenfitFollowWidth";

void sizeByCurrentPage(QTabWidget *tabs)
{
    for (int i = 0; i < tabs->count(); ++i) {
        QWidget *page = tabs->widget(i);
        if (!page->property(ownPolicy).isValid())
            page->setProperty(ownPolicy, QVariant::fromValue(page->sizePolicy()));
        const bool current = i == tabs->currentIndex();
        // A layout gives an ignored widget no minimum size, unless one is set.
        page->setSizePolicy(current ? page->property(ownPolicy).value<QSizePolicy>()
                                    : QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
        const QVariant placed = page->property(placedSize);
        if (placed.isValid())
            page->setMinimumSize(current ? placed.toSize() : QSize(0, 0));
    }
}

} // namespace

namespace {

// Resizes the widgets of a placed page that follow its width: the page's
// width, or the part of it the scroll area shows, whichever is less.
class FollowWidth : public QObject {
public:
    FollowWidth(QWidget *page, QScrollArea *scroll, std::vector<std::pair<QWidget *, int>> followers)
        : QObject(page)
        , page(page)
        , scroll(scroll)
        , followers(std::move(followers))
    {
        page->installEventFilter(this);
        if (scroll)
            scroll->viewport()->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            follow();
        return false;
    }

private:
    void follow()
    {
        int width = page->width();
        if (scroll && scroll->widget())
            width = std::min(width, scroll->viewport()->width() - page->mapTo(scroll->widget(), QPoint(0, 0)).x());
        for (const auto &[widget, widest] : followers) {
            const int least = widget->property(followWidth).toInt();
            widget->resize(std::clamp(width - widget->x() - 11, least, widest), widget->height());
        }
    }

    QWidget *page;
    QScrollArea *scroll;
    std::vector<std::pair<QWidget *, int>> followers;
};

} // namespace

void followPageWidth(QWidget *widget, int narrowest)
{
    widget->setProperty(followWidth, narrowest);
}

void fitToScreen(QMainWindow *window, QTabWidget *tabs)
{
    // A page without a layout is as large as what was placed on it; a
    // widget that follows the page's width counts at its narrowest.
    std::vector<std::pair<QWidget *, std::vector<std::pair<QWidget *, int>>>> pageFollowers;
    for (int i = 0; i < tabs->count(); ++i) {
        QWidget *page = tabs->widget(i);
        if (!page->layout()) {
            QRect used;
            std::vector<std::pair<QWidget *, int>> followers;
            for (QWidget *child : page->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
                QRect place = child->geometry();
                const QVariant narrowest = child->property(followWidth);
                if (narrowest.isValid()) {
                    followers.emplace_back(child, place.width());
                    place.setWidth(std::min(place.width(), narrowest.toInt()));
                }
                used |= place;
            }
            page->setProperty(placedSize, QSize(used.right() + 11, used.bottom() + 11));
            page->setMinimumSize(page->property(placedSize).toSize());
            if (!followers.empty())
                pageFollowers.emplace_back(page, std::move(followers));
        }
    }
    // The size at which no page needs to scroll, while they cannot yet.
    const QSize whole = window->minimumSizeHint();
    // The tabs, bar and pages, scroll as one: each page stays the tab
    // widget's own, where the window and its scripts look for it.
    QWidget *holder = tabs->parentWidget();
    QLayout *layout = holder ? holder->layout() : nullptr;
    if (layout && layout->indexOf(tabs) >= 0) {
        auto *scroll = new QScrollArea(holder);
        scroll->setObjectName(QStringLiteral("tabScroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        delete layout->replaceWidget(tabs, scroll);
        scroll->setWidget(tabs);
        // The window's own background shows through, as before.
        scroll->viewport()->setAutoFillBackground(false);
        // Only the page on show counts for the size of the tabs, so a small
        // page does not scroll because a large one would.
        QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs](int) { sizeByCurrentPage(tabs); });
        sizeByCurrentPage(tabs);
        for (auto &[page, followers] : pageFollowers)
            new FollowWidth(page, scroll, std::move(followers));
        pageFollowers.clear();
    }
    for (auto &[page, followers] : pageFollowers)
        new FollowWidth(page, nullptr, std::move(followers));
    new FirstShow(window, whole);
}

QRect fittedGeometry(const QRect &wanted, const QRect &available)
{
    const int width = std::min(wanted.width(), available.width());
    const int height = std::min(wanted.height(), available.height());
    const int x = std::clamp(wanted.x(), available.left(), available.left() + available.width() - width);
    const int y = std::clamp(wanted.y(), available.top(), available.top() + available.height() - height);
    return {x, y, width, height};
}

} // namespace ui::screenfit
