#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::sessionChanged(bool)
{
}

void MainWindow::updateConnection()
{
}

void MainWindow::updateConnectionDuration()
{
}

void MainWindow::advancedSettings()
{
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    return QMainWindow::eventFilter(watched, event);
}
