#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::makeProfile()
{
    pages->addWidget(new QWidget);
}
