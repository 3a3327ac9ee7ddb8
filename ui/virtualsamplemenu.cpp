/*
 * Builds a menu of three mutually exclusive samples and reports the chosen one through a callback.
 * A click and a programmatic choice both end in that callback, and the function handed to the
 * window turns the role it asks for into such a choice.
 */
#include "virtualsamplemenu.h"

#include <QAction>
#include <QActionGroup>
#include <QMenuBar>

VirtualSampleMenu::VirtualSampleMenu(MainWindow *window, double referenceLifetimeNs, Select select)
    : QMenu(tr("Virtual camera"), window), select(std::move(select))
{
    setObjectName(QStringLiteral("menuVirtualCamera"));
    addSection(tr("Sample"));
    auto *group = new QActionGroup(this);
    group->setExclusive(true);
    const std::pair<QString, const char *> entries[] = {
        {tr("Cells"), "actionSampleCells"},
        {tr("Reference dye (%1 ns)").arg(referenceLifetimeNs), "actionSampleReferenceDye"},
        {tr("Shutter closed"), "actionSampleShutterClosed"},
    };
    const QString tips[] = {
        tr("Cells of four lifetimes (0.5, 1.5, 3 and 5 ns) on a dim background."),
        tr("A uniform dye of known lifetime over the whole field: the reference of a FLIM calibration."),
        tr("No light: the dark counts and hot pixels alone."),
    };
    // The index ties text, tip, action and enum value together, so both arrays must follow the
    // order of Sample.
    for (int i = 0; i < 3; ++i) {
        QAction *a = addAction(entries[i].first);
        a->setObjectName(QString::fromLatin1(entries[i].second));
        a->setToolTip(tips[i]);
        a->setStatusTip(tips[i]);
        a->setCheckable(true);
        group->addAction(a);
        actions[i] = a;
        const Sample sample = Sample(i);
        connect(a, &QAction::triggered, this, [this, sample] {
            // The constructor's parameter hides the member here and has been moved from, hence the
            // explicit this.
            if (this->select)
                this->select(sample);
        });
    }
    // Checking does not emit triggered, so the callback is not told of this initial choice.
    actions[0]->setChecked(true);
    QMenuBar *bar = window->menuBar();
    auto *help = window->findChild<QMenu *>(QStringLiteral("menuHelp"));
    if (help)
        bar->insertMenu(help->menuAction(), this);
    else
        bar->addMenu(this);
}

void VirtualSampleMenu::choose(Sample sample)
{
    // setChecked emits no triggered signal, so the callback runs once, from the call below, even
    // if the sample was already chosen.
    action(sample)->setChecked(true);
    if (select)
        select(sample);
}

VirtualSampleMenu::Sample VirtualSampleMenu::chosen() const
{
    for (int i = 0; i < 3; ++i)
        if (actions[i]->isChecked())
            return Sample(i);
    return Sample::Cells;
}

QAction *VirtualSampleMenu::action(Sample sample) const
{
    return actions[int(sample)];
}

MainWindow::SampleChanger VirtualSampleMenu::sampleChanger()
{
    // The function captures this, so the menu must outlive it.
    return [this](MainWindow::SampleRole role) {
        switch (role) {
        case MainWindow::SampleRole::Dark:
            choose(Sample::ShutterClosed);
            break;
        case MainWindow::SampleRole::Reference:
            choose(Sample::ReferenceDye);
            break;
        case MainWindow::SampleRole::Sample:
            choose(Sample::Cells);
            break;
        }
        return true;
    };
}
