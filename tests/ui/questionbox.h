// Answering the window's questions as the operator does: the next message
// box with the given objectName that opens gets the button with the given
// objectName (or, for a standard button, that button) clicked. The answer
// waits for the box in the event loop the box runs.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

inline void answerNextQuestion(QObject *owner, const QString &boxName, const QString &buttonName,
                               bool *asked = nullptr, QString *text = nullptr)
{
    auto *poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, boxName, buttonName, asked, text] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(top);
            if (!box || !box->isVisible() || box->objectName() != boxName)
                continue;
            auto *button = box->findChild<QPushButton *>(buttonName);
            if (!button)
                continue;
            poll->stop();
            poll->deleteLater();
            if (asked)
                *asked = true;
            if (text)
                *text = box->text();
            button->click();
            return;
        }
    });
    poll->start();
}
