#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::refreshProtocolCatalog()
{
}
