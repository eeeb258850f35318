/*
 * Builds the sign-in page and carries out the account requests behind it. makeAuth() creates one
 * form that serves both signing in and creating an account; its handlers share a SignInForm whose
 * mode flag decides what a submit does. Password requests go through authRequest(), while the
 * Google way runs from startGoogleSignIn() over the signals of googleLogin to a request of its
 * own. Both ways need a device description for signing in, refuse to start while a VPN is running,
 * and lock the form column until the reply arrives. A reply that the session accepts leads to a
 * profile check, and logout() ends the session again.
 */
#include "mainwindow.h"

#include "themestyle.h"

#include "dashboard.h"
#include "deployment.h"
#include "deviceidentity.h"
#include "uiicons.h"
#include "worldmap.h"

#include <QAction>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

const QString SignInTitle = QStringLiteral("Welcome back.");
const QString SignInSubtitle = QStringLiteral("Sign in to connect to the nearest fast server.");
const QString CreateTitle = QStringLiteral("Create your account.");
const QString CreateSubtitle = QStringLiteral("Confirm your email address before you connect for the first time.");
// Shared by both ways of signing in, so that password and Google sign-in refuse with the same
// words.
const QString PreviousVpnRunning = QStringLiteral("Disconnect the previous account's VPN first.");
// Shown after every successful registration request; the last sentence covers an address that
// already has an account.
const QString RegisteredText =
    QStringLiteral("Check your inbox for a verification link. Confirm your email, then return here and sign in. "
                   "If you already have an account, sign in or reset your password.");
constexpr int MaxEmailLength = 254;
// The bounds 12 and 128 are also written out in the password hint and in the error message of the
// submit handler, so a change here has to be made in those two texts as well.
constexpr int MinPasswordLength = 12;
constexpr int MaxPasswordLength = 128;

// The field is created without a parent; the layout it is added to hands it to the form column,
// which then owns it.
QLineEdit* passwordField(const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// clear() keeps the old text in the undo history, where Ctrl+Z with the eye
// open would show it; a new text drops the history.
void emptySecretField(QLineEdit* field)
{
    field->setText(QString());
}

bool validNewEmail(const QString& email)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)"));
    return email.size() <= MaxEmailLength && pattern.match(email).hasMatch();
}

// The widgets of the sign-in form that are no window members, shared by its
// handlers.
struct SignInForm
{
    // Starts as false to match the sign-in title and button text that makeAuth() sets; only the
    // mode link flips it.
    bool createMode = false;
    QLineEdit* confirm = nullptr;
    QLabel* passwordHint = nullptr;
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QPushButton* submit = nullptr;
    QPushButton* google = nullptr;
    QLabel* browserHint = nullptr;
    QPushButton* modeLink = nullptr;
};

} // namespace

// Builds the page once and connects its handlers. The order of the calls on the column is the
// order on the screen, except for the confirm field, which is inserted at an index.
void MainWindow::makeAuth()
{
    // The handlers outlive this function, so each one that needs the form holds a shared pointer
    // to it, and the struct goes away with the last of them.
    auto form = std::make_shared<SignInForm>();

    auto* page = new QWidget;
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(44, 40, 0, 40);
    pageLayout->setSpacing(44);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(300);
    scroll->setMaximumWidth(380);
    pageLayout->addWidget(scroll);
    signInMap = new WorldMap;
    // The stretch of 1 gives the map all spare width, while the form keeps between 300 and 380
    // pixels.
    pageLayout->addWidget(signInMap, 1);

    signInColumn = new QWidget;
    signInColumn->setMaximumWidth(360);
    scroll->setWidget(signInColumn);
    // The window's background shows through the form, in both looks.
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget() turns this property on, so it has to be turned off after that call
    // and not before.
    signInColumn->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(signInColumn);
    column->setSpacing(16);
    column->setContentsMargins(0, 0, 0, 0);

    label(QStringLiteral("DWEX VPN"), column, QStringLiteral("brand"));

    quickGuideCard = new QFrame(signInColumn);
    quickGuideCard->setObjectName(QStringLiteral("card"));
    auto* guide = new QVBoxLayout(quickGuideCard);
    guide->setContentsMargins(14, 12, 14, 12);
    guide->setSpacing(6);
    auto* guideHead = new QHBoxLayout;
    guide->addLayout(guideHead);
    label(QStringLiteral("New to Dwex VPN?"), guideHead, QStringLiteral("section"));
    guideHead->addStretch();
    // Dismissing stores the same flag that the program's start looks at, so the first-run guide is
    // not scheduled at the next start either.
    QPushButton* dismiss = button(
        QStringLiteral("\u00d7"), guideHead, this,
        [this] {
            QSettings().setValue(QStringLiteral("guidedTourSeen"), true);
            tourPending = false;
            quickGuideCard->hide();
        },
        QStringLiteral("link"));
    dismiss->setFixedSize(28, 28);
    dismiss->setAccessibleName(QStringLiteral("Dismiss quick guide"));
    label(QStringLiteral("Take a short tour of the app controls."), guide, QStringLiteral("muted"));
    button(QStringLiteral("Take the tour"), guide, this, [this] { showWelcomeGuide(); }, QStringLiteral("primary"));
    column->addWidget(quickGuideCard);
    // The card starts hidden, and nothing in this function shows it.
    quickGuideCard->hide();

    column->addStretch();
    form->title = label(SignInTitle, column, QStringLiteral("title"));
    form->subtitle = label(SignInSubtitle, column, QStringLiteral("muted"));
    column->addSpacing(16);

    emailEdit = new QLineEdit;
    emailEdit->setPlaceholderText(QStringLiteral("Email"));
    column->addWidget(emailEdit);
    passwordEdit = passwordField(QStringLiteral("Password"));
    column->addWidget(passwordEdit);

    passwordEyeAction = new QAction(passwordEdit);
    passwordEyeAction->setIcon(uiIcon(QStringLiteral("eye"), QColor(QStringLiteral("#99a7c1")), 20));
    passwordEyeAction->setCheckable(true);
    passwordEyeAction->setText(QStringLiteral("Show password"));
    passwordEyeAction->setToolTip(QStringLiteral("Show password"));
    // applyTheme() finds the action through these two properties: the first names the icon to
    // redraw in the new tint, the second marks the field that needs a text margin beside the eye.
    passwordEyeAction->setProperty("dwexvpnIcon", QStringLiteral("eye"));
    passwordEyeAction->setProperty("dwexvpnPasswordEye", true);
    passwordEdit->addAction(passwordEyeAction, QLineEdit::TrailingPosition);
    // The one place that changes the echo mode. Handlers that call setChecked(false) rely on it to
    // turn the field back to dots and to restore the icon and texts together.
    connect(passwordEyeAction, &QAction::toggled, this, [this](bool shown) {
        passwordEdit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        const QString iconName = shown ? QStringLiteral("eye-off") : QStringLiteral("eye");
        const QString text = shown ? QStringLiteral("Hide password") : QStringLiteral("Show password");
        passwordEyeAction->setText(text);
        passwordEyeAction->setToolTip(text);
        // Kept in step with the state, or a theme change while the password is shown would redraw
        // the wrong eye.
        passwordEyeAction->setProperty("dwexvpnIcon", iconName);
        // Toggling does not run applyTheme(), so the tint for the current look is picked here.
        const QColor tint(storedThemeIsLight() ? QStringLiteral("#65747a") : QStringLiteral("#9aacae"));
        passwordEyeAction->setIcon(uiIcon(iconName, tint, 20));
    });

    signInError = label(QString(), column, QStringLiteral("error"));
    signInError->hide();
    form->confirm = passwordField(QStringLiteral("Confirm password"));
    // Longer input is cut off in this field. The main password field has no such limit, so a new
    // password of 130 characters reaches the length check on submit and is reported instead of
    // being shortened unnoticed.
    form->confirm->setMaxLength(MaxPasswordLength);
    form->confirm->hide();
    // Taking the index of the error label puts this field right below the password and moves the
    // label down by one: with the label at index 9, the field becomes 9 and the label 10.
    column->insertWidget(column->indexOf(signInError), form->confirm);
    form->passwordHint = label(QStringLiteral("Use 12\u2013128 characters for your password."), column,
                               QStringLiteral("muted"));
    form->passwordHint->hide();

    // Runs for the button and for Return in either password field. The mode is read at the time of
    // the call, so the same connections serve both modes.
    const auto submit = [this, form] {
        if (!form->createMode) {
            // Only the email is trimmed; spaces in a password may be meant. authRequest() adds the
            // device and does the checks for this case.
            authRequest(QStringLiteral("/auth/login"),
                        {{QStringLiteral("email"), emailEdit->text().trimmed()},
                         {QStringLiteral("password"), passwordEdit->text()}},
                        QString(), true);
            return;
        }
        // The checks for a new account stop at the first failure, show one message and move the
        // focus to the field to correct, without a request being sent.
        clearErrors();
        const QString email = emailEdit->text().trimmed();
        if (!validNewEmail(email)) {
            showInlineError(signInError, QStringLiteral("Enter a valid email address."));
            emailEdit->setFocus();
            return;
        }
        const QString password = passwordEdit->text();
        // Both ends are allowed: 12 and 128 characters pass, 11 and 129 do not. size() counts
        // UTF-16 units, so a character outside the basic plane, such as most emoji, counts as two.
        if (password.size() < MinPasswordLength || password.size() > MaxPasswordLength) {
            showInlineError(signInError, QStringLiteral("Your password must contain 12\u2013128 characters."));
            passwordEdit->setFocus();
            return;
        }
        if (form->confirm->text() != password) {
            showInlineError(signInError, QStringLiteral("The passwords do not match."));
            form->confirm->setFocus();
            return;
        }
        // authRequest() knows only the main password field and empties that one on the reply, so
        // the confirmation has to be emptied here. The request uses the local copy of the
        // password.
        emptySecretField(form->confirm);
        authRequest(QStringLiteral("/auth/register"),
                    {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}, RegisteredText,
                    false);
    };
    form->submit = button(QStringLiteral("Sign in"), column, this, submit, QStringLiteral("primary"));
    connect(passwordEdit, &QLineEdit::returnPressed, this, submit);
    connect(form->confirm, &QLineEdit::returnPressed, this, submit);

    form->google = button(QStringLiteral("Continue with Google"), column, this, [this] { startGoogleSignIn(); },
                          QString());
    form->google->setObjectName(QStringLiteral("googleSignIn"));
    form->google->setMinimumHeight(48);
    form->google->setIcon(QIcon(QStringLiteral(":/icons/google.svg")));
    form->google->setIconSize(QSize(18, 18));
    form->browserHint = label(QStringLiteral("Continue in your browser, then return to Dwex VPN."), column,
                              QStringLiteral("muted"));
    form->browserHint->hide();

    form->modeLink = button(
        QStringLiteral("Create account"), column, this,
        [this, form] {
            // A Google sign-in still under way belongs to the mode being left, so it is cancelled
            // and its device description dropped before the form changes.
            googleLogin.cancel();
            pendingGoogleDevice = QJsonObject();
            // Flipped before the lines below, which all read the new value.
            form->createMode = !form->createMode;
            clearErrors();
            // No password is carried from one mode to the other; the email stays, since it is
            // useful in both.
            emptySecretField(passwordEdit);
            emptySecretField(form->confirm);
            passwordEyeAction->setChecked(false);
            form->confirm->setVisible(form->createMode);
            form->passwordHint->setVisible(form->createMode);
            form->title->setText(form->createMode ? CreateTitle : SignInTitle);
            form->subtitle->setText(form->createMode ? CreateSubtitle : SignInSubtitle);
            form->submit->setText(form->createMode ? QStringLiteral("Create account") : QStringLiteral("Sign in"));
            form->modeLink->setText(form->createMode ? QStringLiteral("Already have an account? Sign in")
                                                     : QStringLiteral("Create account"));
            emailEdit->setFocus();
        },
        QStringLiteral("link"));

    auto* accountLinks = new QHBoxLayout;
    column->addLayout(accountLinks);
    button(QStringLiteral("Verify email"), accountLinks, this, [this] { verification(); }, QStringLiteral("link"));
    button(QStringLiteral("Forgot password?"), accountLinks, this, [this] { recovery(); }, QStringLiteral("link"));
    QPushButton* previousVpn = button(QStringLiteral("Disconnect previous VPN"), column, this,
                                      [this] { vpn.disconnectVpn(); }, QStringLiteral("link"));
    previousVpn->hide();
    // Both ways of signing in refuse while a VPN runs, and without a session this link is the way
    // out of that on this page. Its visibility is worked out anew on each change the controller
    // reports. With the button as context, the connection ends when the button is destroyed.
    connect(&vpn, &VpnController::changed, previousVpn,
            [this, previousVpn] { previousVpn->setVisible(!session.active() && vpn.running()); });

    column->addStretch();
    label(Deployment::WebsiteDomain, column, QStringLiteral("micro"));

    // The Google button is left out of the disabled widgets on purpose, because it turns into the
    // cancel button while the browser sign-in is active.
    connect(&googleLogin, &GoogleLogin::activeChanged, this, [this, form](bool active) {
        form->browserHint->setVisible(active);
        form->google->setText(active ? QStringLiteral("Cancel Google sign-in")
                                     : QStringLiteral("Continue with Google"));
        // The casts give the braced list a single element type, which the loop needs to deduce it
        // from mixed widget classes.
        for (QWidget* field : {static_cast<QWidget*>(emailEdit), static_cast<QWidget*>(passwordEdit),
                               static_cast<QWidget*>(form->confirm), static_cast<QWidget*>(form->submit)})
            field->setEnabled(!active);
    });
    connect(&googleLogin, &GoogleLogin::browserRequested, this, [this](const QUrl& url) {
        // A false result means that no browser could be started, so the credentials would never
        // come; the waiting sign-in is ended at once.
        if (QDesktopServices::openUrl(url))
            return;
        googleLogin.cancel();
        showInlineError(signInError, QStringLiteral("Could not open your browser. Please try again."));
    });
    connect(&googleLogin, &GoogleLogin::failed, this, [this](const QString& message) {
        pendingGoogleDevice = QJsonObject();
        showInlineError(signInError, message);
    });
    connect(&googleLogin, &GoogleLogin::credentialsReady, this, [this](const QString& code, const QString& verifier) {
        // Takes the description prepared by startGoogleSignIn() and leaves the member empty, so
        // one description serves one request.
        const QJsonObject device = std::exchange(pendingGoogleDevice, QJsonObject());
        // Locks the form while the request runs, so a second one cannot be started from it.
        signInColumn->setEnabled(false);
        api.request("POST", QStringLiteral("/auth/google"),
                    {{QStringLiteral("code"), code},
                     {QStringLiteral("verifier"), verifier},
                     {QStringLiteral("device"), device}},
                    false, [this](ApiResult result) {
                        // Done before the result is looked at, so a password typed before choosing
                        // Google is gone after success and failure alike.
                        emptySecretField(passwordEdit);
                        passwordEyeAction->setChecked(false);
                        signInColumn->setEnabled(!session.active());
                        if (!result.ok()) {
                            // In this request a 403 means that the email belongs to an account
                            // with a password, which needs other advice than the general sign-in
                            // errors.
                            showInlineError(signInError,
                                            result.status == 403
                                                ? QStringLiteral("An account already uses this email. Sign in "
                                                                 "with your Dwex password.")
                                                : Models::loginError(result.status, result.body));
                            return;
                        }
                        // The profile is checked only when the session could take over the reply's
                        // content.
                        if (session.accept(result.body))
                            session.checkProfile();
                    });
    });

    // The stack takes ownership of the page and with it of the widgets built above.
    pages->addWidget(page);
}

// Sends a password sign-in or a registration. signIn decides three things: whether the checks and
// the device are added, how a failure is worded, and whether a good reply opens a session or just
// shows successText.
void MainWindow::authRequest(const QString& path, const QJsonObject& body, const QString& successText, bool signIn)
{
    if (googleLogin.active())
        return;
    QJsonObject request = body;
    if (signIn) {
        clearErrors();
        // A VPN that is still changing state gives no clear answer to the next check, so the click
        // is ignored without a message.
        if (vpn.busy())
            return;
        if (vpn.running()) {
            showError(PreviousVpnRunning);
            return;
        }
        // An empty field cannot be right, so it gets the wrong-credentials message without asking
        // the server.
        if (emailEdit->text().trimmed().isEmpty() || passwordEdit->text().isEmpty()) {
            showInlineError(signInError, QStringLiteral("Incorrect email or password."));
            return;
        }
        QString error;
        const QJsonObject device = DeviceIdentity::loginDevice(&error);
        // An empty object is the sign of failure here, with the reason in error.
        if (device.isEmpty()) {
            showInlineError(signInError, error);
            return;
        }
        request.insert(QStringLiteral("device"), device);
    }
    // Removes the message of the previous attempt, so that it does not stand there while the new
    // request runs.
    showInlineError(signInError, QString());
    signInColumn->setEnabled(false);
    // successText is captured by value, because the reply comes after this function has returned
    // and its reference parameters are gone.
    api.request("POST", path, request, false, [this, successText, signIn](ApiResult result) {
        emptySecretField(passwordEdit);
        passwordEyeAction->setChecked(false);
        signInColumn->setEnabled(!session.active());
        if (!result.ok()) {
            // Only the first line of a registration error fits the inline label: "Too many
            // requests\nTry later" becomes "Too many requests".
            const QString text = signIn ? Models::loginError(result.status, result.body)
                                        : Models::apiError(result.status, result.body, result.cancelled)
                                              .section(QLatin1Char('\n'), 0, 0);
            showInlineError(signInError, text);
            return;
        }
        showInlineError(signInError, signIn ? QString() : successText);
        // For a registration the left side is false, so its reply is never offered to the session;
        // the user signs in after confirming the email.
        if (signIn && session.accept(result.body)) {
            // Locked again, so the form cannot be used while the profile check is running.
            signInColumn->setEnabled(false);
            session.checkProfile();
        }
    });
}

// Works as a switch, since the same button starts and cancels. On the way in it fills
// pendingGoogleDevice, which the credentialsReady handler later takes.
void MainWindow::startGoogleSignIn()
{
    if (googleLogin.active()) {
        googleLogin.cancel();
        pendingGoogleDevice = QJsonObject();
        showInlineError(signInError, QString());
        return;
    }
    if (vpn.busy())
        return;
    if (vpn.running()) {
        showInlineError(signInError, PreviousVpnRunning);
        return;
    }
    QString error;
    // Fetched before the browser opens, so that a failure shows up before the user has gone
    // through the Google pages.
    pendingGoogleDevice = DeviceIdentity::loginDevice(&error);
    if (pendingGoogleDevice.isEmpty()) {
        showInlineError(signInError, error);
        return;
    }
    showInlineError(signInError, QString());
    googleLogin.start();
}

// Asks the server to end the session and clears the local one only on its answer.
void MainWindow::logout()
{
    if (vpn.busy() || vpn.running()) {
        showError(QStringLiteral("Disconnect the VPN first."));
        return;
    }
    api.request("POST", QStringLiteral("/auth/logout"), QJsonObject(), true, [this](ApiResult result) {
        // A 401 says that the server no longer accepts this session, so there is nothing left to
        // end there and the local one can go too. On other failures the session stays, and the
        // user can try again.
        if (result.ok() || result.status == 401) {
            session.clear();
            return;
        }
        showError(Models::apiError(result.status, result.body, result.cancelled));
    });
}
