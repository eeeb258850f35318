#include "mainwindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>

MainWindow::MainWindow()
    : session(api, this)
    , tunnel(this)
    , vpn(api, tunnel, this)
    , googleLogin(this)
{
    setWindowTitle(QStringLiteral("Dwex VPN"));
    resize(1180, 780);
    auto* shell = new QWidget;
    shell->setObjectName(QStringLiteral("shell"));
    auto* shellLayout = new QHBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);
    setCentralWidget(shell);
    pages = new QStackedWidget;
    shellLayout->addWidget(pages, 1);
    makeAuth();
    makeProfile();
    makeAccountPanel();
    makeSettingsPanel();
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
}

void MainWindow::requestQuit()
{
    quitRequested = true;
}

void MainWindow::showInlineError(QLabel* label, const QString& text)
{
    if (!label)
        return;
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void MainWindow::showError(const QString& text)
{
    showInlineError(connectionError, text);
}

void MainWindow::clearErrors()
{
    for (QLabel* label : {signInError, connectionError, accountError, settingsError})
        showInlineError(label, QString());
}
