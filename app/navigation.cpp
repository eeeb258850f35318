#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::transitionToPage(int index)
{
    pages->setCurrentIndex(index);
}

void MainWindow::updateNavigation(int)
{
}
