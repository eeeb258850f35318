#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::makeAccountPanel()
{
    accountPanel = new QWidget;
    pages->addWidget(accountPanel);
}

void MainWindow::openProfile()
{
}

void MainWindow::loadDevices(int, quint64)
{
}

void MainWindow::renderDevices()
{
}

void MainWindow::removeDevice(const QString&)
{
}
