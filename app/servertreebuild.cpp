#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::rebuildServerTree()
{
}
