// gatecam-virtual's "Virtual camera" menu: which sample the emulated camera
// looks at (the cells, the reference dye, nothing with the shutter closed),
// one of them checked at a time, and the sample changer that lets the FLIM
// calibration with a reference put the right one in place itself. The
// window on a real camera has no such menu; the emulated camera itself is
// the program's (main_virtual.cpp), which says how a choice reaches it.
#pragma once

#include "mainwindow.h"

#include <QMenu>

#include <functional>

class QAction;

class VirtualSampleMenu : public QMenu {
    Q_OBJECT
public:
    enum class Sample { Cells, ReferenceDye, ShutterClosed };
    using Select = std::function<void(Sample)>;

    // On `window`'s menu bar, before Help, with the cells checked; `select`
    // puts a chosen sample in place. `referenceLifetimeNs` names the dye.
    VirtualSampleMenu(MainWindow *window, double referenceLifetimeNs, Select select);

    // The sample checked and put in place, as if chosen from the menu.
    void choose(Sample sample);
    Sample chosen() const;
    QAction *action(Sample sample) const;

    // For MainWindow::setSampleChanger: the shutter closed for the dark
    // scan, the dye for the reference scan, the cells afterwards.
    MainWindow::SampleChanger sampleChanger();

private:
    Select select;
    QAction *actions[3] = {};
};
