#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::previewProfileForSmoke()
{
}

void MainWindow::previewWebsiteShot(const QString&, const QString&)
{
}
