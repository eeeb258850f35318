#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::applyTheme()
{
}

void MainWindow::changeTheme(const QString&, QWidget*)
{
}
