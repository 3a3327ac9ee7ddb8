/*
 * Carries values between the widgets of a form and a Settings object, in both directions, and
 * reports edits to chosen widgets. One table pairs a widget's object name with a pointer to a
 * Settings member. Reading, filling and connecting walk that table, look each widget up by name
 * and hand it to visit, which picks the call that suits the field's type and the widget's class.
 * The three differ only in the small local struct they pass as visitor, so a setting gets all of
 * them from its single row.
 */
#include "formbinding.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

namespace ui::formbinding {

using settings::Settings;

const std::vector<Binding> &bindings()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good. Names are matched as text at run time: a widget renamed in the form still compiles,
    // but its row is then passed over without a word. The name need not equal the member's, as
    // folderDisp and basePath show. The last value decides whether connectChanges watches the
    // widget.
    static const std::vector<Binding> table = {
        // Gating tab
        {"intFreq", &Settings::intFreq, false},
        {"useExt", &Settings::useExt, false},
        {"gateMode", &Settings::gateMode, true},
        {"rolling", &Settings::rolling, true},
        {"repetitions", &Settings::repetitions, true},
        {"gateLength", &Settings::gateLength, true},
        {"numPeriods", &Settings::numPeriods, true},
        {"spadoffIdle", &Settings::spadoffIdle, true},
        {"spadoffOn", &Settings::spadoffOn, true},
        {"spadoffOff", &Settings::spadoffOff, true},
        {"rechargeIdle", &Settings::rechargeIdle, true},
        {"rechargeOn", &Settings::rechargeOn, true},
        {"rechargeOff", &Settings::rechargeOff, true},
        {"gateIdle", &Settings::gateIdle, true},
        {"gateOn", &Settings::gateOn, true},
        {"gateOff", &Settings::gateOff, true},
        {"holdoff", &Settings::holdoff, true},
        {"autoHoldoff", &Settings::autoHoldoff, true},
        {"readoutLatency", &Settings::readoutLatency, false},
        {"readoutPattern", &Settings::readoutPattern, false},
        // Readout tab
        {"bitsPerPixel", &Settings::bitsPerPixel, true},
        {"uFrameCount", &Settings::uFrameCount, true},
        {"frameCount", &Settings::frameCount, true},
        {"uFrameDelay", &Settings::uFrameDelay, true},
        {"frameDelay", &Settings::frameDelay, true},
        {"resetBeforeFrame", &Settings::resetBeforeFrame, true},
        {"softRate", &Settings::softRate, true},
        {"shiftMode", &Settings::shiftMode, true},
        {"writeSequence", &Settings::writeSequence, true},
        {"stripHeader", &Settings::stripHeader, false},
        {"padBytes", &Settings::padBytes, false},
        {"writeHeader", &Settings::writeHeader, false},
        {"writeSettings", &Settings::writeSettings, false},
        {"writeOmeTiff", &Settings::writeOmeTiff, false},
        {"folderDisp", &Settings::basePath, false},
        // FLIM tab
        {"coarseStart", &Settings::coarseStart, false},
        {"finePerCoarse", &Settings::finePerCoarse, true},
        {"stepSize", &Settings::stepSize, true},
        {"totalSteps", &Settings::totalSteps, true},
    };
    return table;
}

namespace {

QWidget *find(const QWidget *form, const char *name)
{
    // Searches nested children too, so widgets inside tabs are found; null when no widget has the
    // name, which the callers test for.
    return form->findChild<QWidget *>(QString::fromLatin1(name));
}

// Every int field is a spin box or a combo box, every bool a check box,
// every text a line edit.
template <class Visit>
void visit(QWidget *widget, const Field &field, Visit &&v)
{
    // The variant holds one kind of member pointer, so one branch at most runs. A widget of
    // another class fails its cast and is skipped: a QDoubleSpinBox, for instance, is not a
    // QSpinBox. The visitor needs all four methods, since the template compiles every branch.
    if (auto intField = std::get_if<int Settings::*>(&field)) {
        if (auto *box = qobject_cast<QSpinBox *>(widget))
            v.spin(box, *intField);
        else if (auto *combo = qobject_cast<QComboBox *>(widget))
            v.combo(combo, *intField);
    } else if (auto boolField = std::get_if<bool Settings::*>(&field)) {
        if (auto *box = qobject_cast<QCheckBox *>(widget))
            v.check(box, *boolField);
    } else if (auto textField = std::get_if<std::string Settings::*>(&field)) {
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            v.text(edit, *textField);
    }
}

} // namespace

// Overwrites only the members whose widget is found and fits; the others keep what the caller put
// in `s`. A combo box gives its index, which is -1 when nothing is selected.
void readForm(const QWidget *form, Settings &s)
{
    struct Reader {
        Settings &s;
        void spin(QSpinBox *box, int Settings::*f) { s.*f = box->value(); }
        void combo(QComboBox *combo, int Settings::*f) { s.*f = combo->currentIndex(); }
        void check(QCheckBox *box, bool Settings::*f) { s.*f = box->isChecked(); }
        void text(QLineEdit *edit, std::string Settings::*f) { s.*f = edit->text().toStdString(); }
    };
    Reader reader{s};
    for (const Binding &b : bindings())
        if (QWidget *widget = find(form, b.objectName))
            visit(widget, b.field, reader);
}

// The setters emit change signals when a value really changes, so a callback connected earlier can
// run midway, while widgets of later rows still show old values. A spin box clamps to its range:
// 300 put into one that ends at 255 shows 255, and readForm then returns 255.
void fillForm(QWidget *form, const Settings &s)
{
    struct Writer {
        const Settings &s;
        void spin(QSpinBox *box, int Settings::*f) { box->setValue(s.*f); }
        void combo(QComboBox *combo, int Settings::*f) { combo->setCurrentIndex(s.*f); }
        void check(QCheckBox *box, bool Settings::*f) { box->setChecked(s.*f); }
        void text(QLineEdit *edit, std::string Settings::*f) { edit->setText(QString::fromStdString(s.*f)); }
    };
    Writer writer{s};
    for (const Binding &b : bindings())
        if (QWidget *widget = find(form, b.objectName))
            visit(widget, b.field, writer);
}

// Takes in the rows that connectChanges leaves out as well, in table order; the form's widgets are
// not handed over, only pointed to.
std::vector<QObject *> boundWidgets(QWidget *form)
{
    std::vector<QObject *> widgets;
    for (const Binding &b : bindings())
        if (QWidget *widget = find(form, b.objectName))
            widgets.push_back(widget);
    return widgets;
}

// `receiver` is the context of each connection, so the callback stops when it is destroyed.
// Calling this twice for one form connects twice, and an edit then runs the callback twice.
void connectChanges(QWidget *form, QObject *receiver, const std::function<void()> &changed)
{
    struct Connector {
        QObject *receiver;
        // A reference is enough here, because QObject::connect stores its own copy of the
        // callable.
        const std::function<void()> &changed;
        void spin(QSpinBox *box, int Settings::*)
        {
            QObject::connect(box, qOverload<int>(&QSpinBox::valueChanged), receiver, changed);
        }
        void combo(QComboBox *combo, int Settings::*)
        {
            QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), receiver, changed);
        }
        void check(QCheckBox *box, bool Settings::*)
        {
            QObject::connect(box, &QCheckBox::stateChanged, receiver, changed);
        }
        void text(QLineEdit *edit, std::string Settings::*)
        {
            // textChanged also fires for setText, so filling the form from code reports a change
            // just as typing does.
            QObject::connect(edit, &QLineEdit::textChanged, receiver, changed);
        }
    };
    Connector connector{receiver, changed};
    for (const Binding &b : bindings())
        if (b.updatesDisplays)
            if (QWidget *widget = find(form, b.objectName))
                visit(widget, b.field, connector);
}

} // namespace ui::formbinding
