// Answering the window's file dialogs as the operator does: the name typed
// into the dialog's file name field, then accepted.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

// Answers the next file dialog that opens with `path`; `title`, when given,
// gets the dialog's title. The answer waits for the dialog in the event
// loop the dialog runs.
inline void answerNextFileDialog(QObject *owner, const QString &path, QString *title = nullptr)
{
    auto *poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, path, title] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(top);
            if (!dialog || !dialog->isVisible())
                continue;
            poll->stop();
            poll->deleteLater();
            if (title)
                *title = dialog->windowTitle();
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
            return;
        }
    });
    poll->start();
}
