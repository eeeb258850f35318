#include "mainwindow.h"

#include <QStackedWidget>

void MainWindow::makeSettingsPanel()
{
    settingsPanel = new QWidget;
    pages->addWidget(settingsPanel);
}
