#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::verification()
{
}

void MainWindow::recovery()
{
}
