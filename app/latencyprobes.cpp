#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::measureServerLatencies()
{
}

void MainWindow::startLatencyProbes()
{
}

void MainWindow::updateLatencyRows()
{
}
