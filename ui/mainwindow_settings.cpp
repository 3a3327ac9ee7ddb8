// The window's settings: derived displays and inter-widget limits, the
// translation of the widgets into camera commands, and the settings file.
#include "mainwindow.h"

#include "mainwindowform.h"
#include "patterninput.h"

#include <istream>
#include <ostream>

void MainWindow::settingsChanged()
{
}

void MainWindow::applySettings(uint32_t)
{
}

void MainWindow::saveSettings(std::ostream &)
{
}

void MainWindow::readSettings(const std::string &)
{
}

void MainWindow::on_loadSettingsButton_clicked()
{
}
