/*
 * Runs the two modal dialogs that finish account work by email: confirming an address and
 * resetting a password. Both block in exec() and pass what was typed to authRequest as a service
 * path, a JSON body and a success message. Each button handler closes its dialog before it sends
 * the request. The email address is not asked for here but read from the sign-in field, so it must
 * be filled in there first.
 */
#include "mainwindow.h"

#include "windowwidgets.h"

#include <QDialog>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QLineEdit* secretField(const QString& placeholder, QLayout* layout)
{
    // The field has no parent until addWidget gives it to the widget that carries the layout; from
    // then on the dialog deletes it.
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    return field;
}

} // namespace

void MainWindow::verification()
{
    // On the stack: exec() returns only once the dialog is closed, so the handlers can hold
    // references to it.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Verify your email"));
    dialog.setMinimumWidth(390);
    auto* layout = new QVBoxLayout(&dialog);
    textLabel(QStringLiteral("Use the verification link in your email, or paste the verification token below."),
              layout, QStringLiteral("muted"));
    QLineEdit* token = secretField(QStringLiteral("Verification token"), layout);
    action(
        QStringLiteral("Verify"), layout, &dialog,
        [this, &dialog, token] {
            // Copied before the dialog closes, so the request does not depend on the field any
            // more.
            const QString value = token->text();
            dialog.accept();
            authRequest(QStringLiteral("/auth/verify-email"), {{QStringLiteral("token"), value}},
                        QStringLiteral("Email verified. You can now sign in."), false);
        },
        QStringLiteral("primary"));
    action(
        QStringLiteral("Resend email"), layout, &dialog,
        [this, &dialog] {
            dialog.accept();
            authRequest(QStringLiteral("/auth/resend-verification"),
                        {{QStringLiteral("email"), emailEdit->text().trimmed()}},
                        QStringLiteral("Verification email requested."), false);
        },
        QStringLiteral("link"));
    dialog.exec();
}

void MainWindow::recovery()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Reset password"));
    auto* layout = new QVBoxLayout(&dialog);
    textLabel(QStringLiteral("Request an email for the address entered on the sign-in screen, then enter the "
                             "token and a new password."),
              layout, QStringLiteral("muted"));
    // Stands above the fields because it comes first: the request closes the dialog, and the user
    // opens it again once the token has arrived.
    action(QStringLiteral("Send reset email"), layout, &dialog, [this, &dialog] {
        dialog.accept();
        authRequest(QStringLiteral("/auth/forgot-password"), {{QStringLiteral("email"), emailEdit->text().trimmed()}},
                    QStringLiteral("Check your email, then return here with the reset token."), false);
    });
    QLineEdit* token = secretField(QStringLiteral("Token from your email"), layout);
    QLineEdit* password = secretField(QStringLiteral("New password"), layout);
    action(
        QStringLiteral("Update password"), layout, &dialog,
        [this, &dialog, token, password] {
            // Both texts are taken before accept(), as in verification().
            const QString tokenText = token->text();
            const QString passwordText = password->text();
            dialog.accept();
            authRequest(QStringLiteral("/auth/reset-password"),
                        {{QStringLiteral("token"), tokenText}, {QStringLiteral("password"), passwordText}},
                        QStringLiteral("Password updated. Sign in again."), false);
        },
        QStringLiteral("primary"));
    dialog.exec();
}
