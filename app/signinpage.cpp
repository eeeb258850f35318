#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::makeAuth()
{
    pages->addWidget(new QWidget);
}

void MainWindow::authRequest(const QString&, const QJsonObject&, const QString&, bool)
{
}

void MainWindow::startGoogleSignIn()
{
}

void MainWindow::logout()
{
}
