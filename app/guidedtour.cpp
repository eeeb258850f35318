#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::prepareFirstRunGuide()
{
}

void MainWindow::showWelcomeGuide()
{
}

void MainWindow::displayGuidedTourStep()
{
}

void MainWindow::advanceGuidedTour()
{
}

void MainWindow::finishGuidedTour()
{
}
