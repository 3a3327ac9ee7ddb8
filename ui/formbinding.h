// The one table that ties the form to the settings: each widget that holds a
// setting, by its objectName, and the field of settings::Settings it shows.
// Reading the form, filling it, and connecting its change signals all walk
// this table; the pattern editor, the window's place and the remembered
// repetitions are the window's own business.
#pragma once

#include "settings.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

class QObject;
class QWidget;

namespace ui::formbinding {

// A QSpinBox value or QComboBox index (int), a QCheckBox state (bool), or a
// QLineEdit text (std::string, UTF-8).
using Field = std::variant<int settings::Settings::*, bool settings::Settings::*,
                           std::string settings::Settings::*>;

struct Binding {
    const char *objectName;
    Field field;
    // A change updates the derived displays and limits. The reference
    // frequency and the external reference have slots of their own that
    // also talk to the camera.
    bool updatesDisplays;
};

const std::vector<Binding> &bindings();

// The bound widgets under `form` into `s`; other fields stay as they are.
void readForm(const QWidget *form, settings::Settings &s);
// The bound fields of `s` into the widgets, through their setters (ranges
// clamp); signals are not blocked here.
void fillForm(QWidget *form, const settings::Settings &s);
// The bound widgets, for blocking their signals while the form is filled.
std::vector<QObject *> boundWidgets(QWidget *form);
// Connects the change signal of every widget that updates displays.
void connectChanges(QWidget *form, QObject *receiver, const std::function<void()> &changed);

} // namespace ui::formbinding
