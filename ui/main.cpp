#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Must precede the application object: the window then scales on
    // high-DPI screens instead of shrinking to unreadable size.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    MainWindow window;
    window.quitOnStopSignals();
    window.show();
    return app.exec();
}
