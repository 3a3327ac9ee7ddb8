// The window on screens of any size and scale. The form places most of its
// widgets by hand, for compact fonts at scale 1; here the placed fields grow
// to hold their text, the tabs scroll when the window is smaller than their
// pages, and the window stays within the screen it opens on.
#pragma once

#include <QRect>

class QMainWindow;
class QTabWidget;
class QWidget;

namespace ui::screenfit {

// The widgets placed by hand in `container` (labels, check boxes, combo
// boxes, read-only number fields) are made wide enough for their text, a
// number field for nine characters ("0.0625038"); the widgets to their right
// on the same line move right as far as needed, and the container widens to
// hold them.
void fitFields(const QWidget *container);

// A widget placed by hand on a tab page of its own (no layout) that takes
// the page's width, from its place to the page's margin, between `narrowest`
// and the width it was placed with; fitToScreen counts it at its narrowest.
void followPageWidth(QWidget *widget, int narrowest);

// The tab widget in a scroll area; when the window is first shown, no
// minimum size beyond what its screen has, and its place and size within
// the screen's available area: as large as it was asked to be, or as every
// page needs without scrolling, where the screen has room for that.
void fitToScreen(QMainWindow *window, QTabWidget *tabs);

// The window fitted into `available` (a screen's available area) as
// fitToScreen does when it is first shown; fitToScreen must have run.
void fitWindow(QMainWindow *window, const QRect &available);

// A window's geometry `wanted`, shrunk to the available area and moved into
// it where it sticks out.
QRect fittedGeometry(const QRect &wanted, const QRect &available);

} // namespace ui::screenfit
