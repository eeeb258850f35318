#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::loadServers(int, quint64)
{
}

void MainWindow::selectServer(const QString&)
{
}

void MainWindow::filterServers()
{
}

void MainWindow::quickConnect()
{
}
