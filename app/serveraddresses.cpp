#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::resolveServerLocations()
{
}

void MainWindow::resolveServerHost(const QString&, const QString&, quint64)
{
}

void MainWindow::resolveServerIp(const QString&, const QString&, quint64)
{
}

void MainWindow::applyServerGeo(const QString&, const QJsonObject&, bool)
{
}

void MainWindow::startGeoLookups()
{
}

void MainWindow::resolveMyLocation()
{
}
