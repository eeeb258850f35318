// The sign-in page against the loopback fake service: sign-in, account
// creation, the account dialogs, Google sign-in and sign-out.

#include "shellrig.h"

#include "deviceidentity.h"
#include "jsonfixture.h"

#include <QDesktopServices>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrlQuery>

// Drives real main windows through the sign-in page and checks what the form shows, what the fake
// service received, and which page and session result. Tests build their own ShellRig, prepare the
// service's replies, act through widgets, the window or the probe, and then let the event loop run
// until the outcome appears. Cases with several inputs come from _data slots, and FakeReply is
// registered as a metatype so that it can travel in such a table. Steps for a modal dialog are
// scheduled before the click that opens it, because that click returns only once the dialog has
// closed.
Q_DECLARE_METATYPE(FakeReply)

namespace {

const QString IncorrectText = QStringLiteral("Incorrect email or password.");
const QString RegisteredText =
    QStringLiteral("Check your inbox for a verification link. Confirm your email, then return here and sign in. "
                   "If you already have an account, sign in or reset your password.");
const QString PreviousVpnText = QStringLiteral("Disconnect the previous account's VPN first.");

// Takes the browser hand-off instead of a browser.
class BrowserStandIn : public QObject
{
    Q_OBJECT
public:
    // URLs in the order they were handed over; a test waits for the size to reach 1 before it
    // reads the first.
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by its name, given as the string "open", so it must stay a slot
    // taking one QUrl, and a rename has to reach those strings too.
    void open(const QUrl& url) { opened << url; }
};

// Finds hidden fields as well as visible ones, so the confirm field can be fetched while the form
// is still in sign-in mode. Returns null when no placeholder matches exactly.
QLineEdit* fieldWithPlaceholder(QWidget* under, const QString& placeholder)
{
    for (QLineEdit* field : under->findChildren<QLineEdit*>()) {
        if (field->placeholderText() == placeholder)
            return field;
    }
    return nullptr;
}

// The dialog's field and button actions, run once the dialog is up.
void inDialog(std::function<void(QDialog*)> steps, QString* title = nullptr)
{
    // The steps are copied into the timer's handler, but title is only a pointer, so the caller's
    // string must live until the dialog has been handled.
    ShellRig::whenModal([steps, title](QWidget* modal) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog)
            return;
        if (title)
            *title = dialog->windowTitle();
        // Runs inside the dialog's own event loop. If the modal widget was no QDialog, this is
        // never reached, so callers set a flag in their steps and check it afterwards.
        steps(dialog);
    });
}

} // namespace

class SignInPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // ShellRig and some tests create QSettings without arguments, which takes its file from
        // these names, so they are set before any rig exists.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SignInPageTest"));
        QCoreApplication::setApplicationVersion(QStringLiteral("0.10.0"));
    }

    void signInSendsTheDeviceAndLandsOnTheLocations()
    {
        ShellRig rig;
        rig.build();
        // Replies can be prepared after build() because a window without a stored session sends no
        // request on its own.
        rig.service.enqueue("POST", QStringLiteral("/auth/login"), FakeReply::json(200, ShellRig::tokens()));
        rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(200, ShellRig::me()));
        rig.probe->emailEdit()->setText(QStringLiteral("  user@example.com "));
        rig.probe->passwordEdit()->setText(QStringLiteral(" secret "));
        rig.signInButton(QStringLiteral("Sign in"))->click();
        // The form is locked within the click itself, before any reply, so a second submit cannot
        // start.
        QVERIFY(!rig.probe->signInColumn()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations), 10000);
        QVERIFY(rig.probe->session().active());
        // A successful sign-in leaves the form locked. It is unlocked again on sign-out, which
        // signOut() checks.
        QVERIFY(!rig.probe->signInColumn()->isEnabled());
        QVERIFY(rig.probe->passwordEdit()->text().isEmpty());

        const QJsonObject body = rig.service.requests("POST", QStringLiteral("/auth/login")).first().json();
        QCOMPARE(body.value("email").toString(), QStringLiteral("user@example.com"));
        QCOMPARE(body.value("password").toString(), QStringLiteral(" secret "));
        // Asks for the identity again and expects the object the window sent, so it must not
        // change between calls. The emptiness check comes first because two empty objects would
        // also compare equal.
        const QJsonObject device = DeviceIdentity::loginDevice(nullptr);
        QVERIFY(!device.isEmpty());
        QCOMPARE(body.value("device").toObject(), device);
        // No token exists before sign-in, so the request must not carry an authorization header.
        QVERIFY(!rig.service.requests("POST", QStringLiteral("/auth/login")).first().hasHeader("authorization"));
    }

    void signInFailures_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("text");
        QTest::newRow("401") << FakeReply::json(401, QJsonObject()) << IncorrectText;
        QTest::newRow("403") << FakeReply::json(403, QJsonObject())
                             << "Sign-in is not allowed for this account. Verify your email or contact support.";
        // The error code selects this text; the reply is a 409 whose body names the device limit.
        QTest::newRow("device limit") << FakeReply::error(409, QStringLiteral("DEVICE_LIMIT_REACHED"))
                                      << "All 3 device slots are in use. Remove a device from another signed-in "
                                         "device, then try again.";
        QTest::newRow("429") << FakeReply::json(429, QJsonObject()) << "Too many attempts. Please try again later.";
        QTest::newRow("500") << FakeReply::json(500, QJsonObject()) << "Could not sign in. Please try again later.";
        // The connection ends without a reply, so there is no status to go by and the text speaks
        // of reaching the server.
        QTest::newRow("no answer") << FakeReply::drop() << "Could not reach the server. Please try again.";
        // A 200 alone is not a sign-in: with no tokens in its data, it must end like any other
        // failure, without a session.
        QTest::newRow("no tokens") << FakeReply::json(200, QJsonObject{{"data", QJsonObject()}})
                                   << "The response is missing session tokens.";
    }

    void signInFailures()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, text);
        ShellRig rig;
        rig.build();
        // The reply is permanent rather than queued, so a repeated request would meet the same
        // failure instead of an unprepared path.
        rig.service.always("POST", QStringLiteral("/auth/login"), reply);
        rig.probe->emailEdit()->setText(QStringLiteral("user@example.com"));
        rig.probe->passwordEdit()->setText(QStringLiteral("secret"));
        // Submits with the Return key, so this test also covers the way in that does not use the
        // button.
        QTest::keyClick(rig.probe->passwordEdit(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), text, 15000);
        // The window is never shown here, so isVisible() would be false for everything in it.
        // isVisibleTo() asks whether the label would be visible if the window were.
        QVERIFY(rig.probe->signInError()->isVisibleTo(rig.window.get()));
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        // A refused password is not kept in the form; the user has to type it again.
        QVERIFY(rig.probe->passwordEdit()->text().isEmpty());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QVERIFY(!rig.probe->session().active());
    }

    void emptyFieldsSendNothing_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("no email") << QString() << "secret";
        // Three spaces count as no email because the address is trimmed before it is tested for
        // being empty.
        QTest::newRow("blank email") << "   " << "secret";
        QTest::newRow("no password") << "user@example.com" << QString();
    }

    void emptyFieldsSendNothing()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        ShellRig rig;
        rig.build();
        rig.probe->emailEdit()->setText(email);
        rig.probe->passwordEdit()->setText(password);
        rig.signInButton(QStringLiteral("Sign in"))->click();
        // Compared without waiting: the refusal is local and finished when click() returns. It
        // uses the same text as a 401 from the service.
        QCOMPARE(rig.probe->signInError()->text(), IncorrectText);
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        // Requests leave through the event loop, so it runs for 100 ms to let one sent by mistake
        // arrive before the count.
        QTest::qWait(100);
        QCOMPARE(rig.service.requests().size(), 0);
    }

    void returnInTheEmailFieldSendsNothing()
    {
        ShellRig rig;
        rig.build();
        // A reply stands ready for both key presses, so a submit from the email field would show
        // up as a real request.
        rig.service.always("POST", QStringLiteral("/auth/login"), FakeReply::json(401, QJsonObject()));
        rig.probe->emailEdit()->setText(QStringLiteral("user@example.com"));
        rig.probe->passwordEdit()->setText(QStringLiteral("secret"));
        QTest::keyClick(rig.probe->emailEdit(), Qt::Key_Return);
        // A submit locks the form at once, so a form still enabled right after the key press shows
        // that nothing was started.
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        QTest::keyClick(rig.probe->passwordEdit(), Qt::Key_Return);
        QVERIFY(rig.service.waitForRequests(1));
        QCOMPARE(rig.service.count("POST", QStringLiteral("/auth/login")), 1);
    }

    void createAccountChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("error"); // empty: the request is sent

        const QString valid = QStringLiteral("user@example.com");
        const QString twelve(12, QLatin1Char('p'));
        // Builds an address at the upper limit: 242 letters plus the 12 characters of
        // "@example.com" make 254. The row after it puts one more letter in front, giving 255,
        // which is refused.
        const QString at254 = QString(254 - 12, QLatin1Char('a')) + QStringLiteral("@example.com");
        const QString badEmail = QStringLiteral("Enter a valid email address.");
        // Compared character for character, so the en dash between the two numbers has to be the
        // same one the window uses.
        const QString badLength = QStringLiteral("Your password must contain 12\u2013128 characters.");
        QTest::newRow("fine") << valid << twelve << twelve << QString();
        QTest::newRow("254 characters") << at254 << twelve << twelve << QString();
        QTest::newRow("255 characters") << QLatin1Char('a') + at254 << twelve << twelve << badEmail;
        QTest::newRow("spaces are trimmed") << "  " + valid + " " << twelve << twelve << QString();
        QTest::newRow("no dot after the at sign") << "user@example" << twelve << twelve << badEmail;
        QTest::newRow("two at signs") << "a@b@c.de" << twelve << twelve << badEmail;
        QTest::newRow("space inside") << "us er@example.com" << twelve << twelve << badEmail;
        // The length limits are tested from both sides: 11 and 129 characters are refused, while
        // 12, in the rows above, and 128 are sent.
        QTest::newRow("11 characters") << valid << QString(11, 'p') << QString(11, 'p') << badLength;
        QTest::newRow("128 characters") << valid << QString(128, 'p') << QString(128, 'p') << QString();
        QTest::newRow("129 characters") << valid << QString(129, 'p') << QString(129, 'p') << badLength;
        // The password passes the length check by itself, so the refusal can only come from the
        // confirmation, which has one character more.
        QTest::newRow("mismatch") << valid << twelve << twelve + "x" << QStringLiteral("The passwords do not match.");
    }

    void createAccountChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(QString, error);
        ShellRig rig;
        rig.build();
        rig.service.always("POST", QStringLiteral("/auth/register"), FakeReply::json(201, QJsonObject()));
        rig.signInButton(QStringLiteral("Create account"))->click();
        // Looked up by placeholder because the probe offers no accessor for this field.
        QLineEdit* confirm = fieldWithPlaceholder(rig.probe->signInColumn(), QStringLiteral("Confirm password"));
        QVERIFY(confirm);
        rig.probe->emailEdit()->setText(email);
        rig.probe->passwordEdit()->setText(password);
        confirm->setText(confirmation);
        QTest::keyClick(confirm, Qt::Key_Return);
        // Local checks answer before keyClick() returns, so the text is compared directly. The
        // short wait then confirms that no path at all was requested.
        if (!error.isEmpty()) {
            QCOMPARE(rig.probe->signInError()->text(), error);
            QTest::qWait(100);
            QCOMPARE(rig.service.requests().size(), 0);
            return;
        }
        // The confirmation is emptied as the request goes out, not when the reply comes.
        QVERIFY(confirm->text().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), RegisteredText, 10000);
        const QJsonObject body = rig.service.requests("POST", QStringLiteral("/auth/register")).first().json();
        // The whole body is compared, so it holds the email and password and nothing else; the
        // confirmation is used only for the local check.
        QCOMPARE(body, (QJsonObject{{"email", email.trimmed()}, {"password", password}}));
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        QVERIFY(rig.probe->passwordEdit()->text().isEmpty());
    }

    void modeToggleResetsTheForm()
    {
        ShellRig rig;
        rig.build();
        QWidget* column = rig.probe->signInColumn();
        QLineEdit* confirm = fieldWithPlaceholder(column, QStringLiteral("Confirm password"));
        // Four kinds of leftover state are set up here: a typed password, an open eye, a visible
        // error and a pending Google device. One mode switch has to clear them all.
        rig.probe->passwordEdit()->setText(QStringLiteral("typed"));
        rig.probe->passwordEye()->setChecked(true);
        rig.window->showError(QStringLiteral("old"));
        rig.probe->pendingGoogleDevice() = QJsonObject{{"x", 1}};

        // In sign-in mode this text belongs to the button that switches mode. Afterwards the
        // submit button carries it, so the same lookup has a different meaning before and after
        // the click.
        rig.signInButton(QStringLiteral("Create account"))->click();
        QVERIFY(rig.probe->signInError()->isHidden());
        QVERIFY(rig.probe->passwordEdit()->text().isEmpty());
        QVERIFY(!rig.probe->passwordEye()->isChecked());
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
        QVERIFY(!confirm->isHidden());
        QVERIFY(ShellRig::buttonNamed(column, QStringLiteral("Already have an account? Sign in")));
        QVERIFY(ShellRig::buttonNamed(column, QStringLiteral("Create account")));
        // buttonNamed() does not look at visibility, so finding nothing means that no button has
        // this text any more, not that one was merely hidden.
        QVERIFY(!ShellRig::buttonNamed(column, QStringLiteral("Sign in")));
        QVERIFY(column->findChildren<QLabel*>().size() > 0);
        QCOMPARE(labelText(column, QStringLiteral("title")), QStringLiteral("Create your account."));

        // Switching back must also empty the confirm field; being hidden is not enough, as its
        // text would return with the next switch.
        confirm->setText(QStringLiteral("typed"));
        ShellRig::buttonNamed(column, QStringLiteral("Already have an account? Sign in"))->click();
        QVERIFY(confirm->isHidden());
        QVERIFY(confirm->text().isEmpty());
        QCOMPARE(labelText(column, QStringLiteral("title")), QStringLiteral("Welcome back."));
        QVERIFY(ShellRig::buttonNamed(column, QStringLiteral("Sign in")));
    }

    // After each way the form empties its secret fields, the eye is closed
    // again, and opening it and undoing brings back nothing.
    void emptiedSecretsCannotBeUndone_data()
    {
        // The flow name selects the branch in the test below. "modeSwitch" has no comparison in
        // that chain and takes the final else, as would a misspelt name.
        QTest::addColumn<QString>("flow");
        QTest::newRow("sign-in refused") << "refused";
        QTest::newRow("signed in, then out") << "signedOut";
        QTest::newRow("Google reply refused") << "google";
        QTest::newRow("account creation refused") << "register";
        QTest::newRow("mode switch") << "modeSwitch";
    }

    void emptiedSecretsCannotBeUndone()
    {
        QFETCH(QString, flow);
        ShellRig rig;
        rig.build();
        QWidget* column = rig.probe->signInColumn();
        QLineEdit* password = rig.probe->passwordEdit();
        QLineEdit* confirm = fieldWithPlaceholder(column, QStringLiteral("Confirm password"));
        QAction* eye = rig.probe->passwordEye();
        const QString secret = QStringLiteral("correct horse battery");
        // Only these two flows start in account creation, where the confirm field is in use; the
        // others leave it empty throughout.
        const bool createMode = flow == "register" || flow == "modeSwitch";
        if (createMode)
            rig.signInButton(QStringLiteral("Create account"))->click();
        rig.probe->emailEdit()->setText(QStringLiteral("user@example.com"));
        // Typed key by key on purpose. setText() clears a line edit's undo history, so a password
        // set that way could not come back and the test would prove nothing.
        QTest::keyClicks(password, secret);
        if (createMode)
            QTest::keyClicks(confirm, secret);
        // The user looks at what was typed; whatever comes next hides it.
        eye->setChecked(true);
        QCOMPARE(password->text(), secret);

        if (flow == "refused") {
            rig.service.always("POST", QStringLiteral("/auth/login"), FakeReply::json(401, QJsonObject()));
            QTest::keyClick(password, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), IncorrectText, 10000);
        } else if (flow == "signedOut") {
            rig.service.enqueue("POST", QStringLiteral("/auth/login"), FakeReply::json(200, ShellRig::tokens()));
            rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(200, ShellRig::me()));
            // Signing in and then out empties the form by another route than a refusal: the
            // request succeeds and the page is left and entered again.
            rig.service.always("POST", QStringLiteral("/auth/logout"), FakeReply::json(204, QJsonObject()));
            QTest::keyClick(password, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations), 10000);
            rig.window->logout();
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn), 10000);
        } else if (flow == "google") {
            rig.service.enqueue("POST", QStringLiteral("/auth/google"), FakeReply::json(401, QJsonObject()));
            // No browser flow has run, so the device it would have remembered is put in by hand,
            // and emitting the signal below acts as the end of that flow.
            rig.probe->pendingGoogleDevice() = QJsonObject{{"installationId", "i"}};
            emit rig.probe->google().credentialsReady(QStringLiteral("c"), QStringLiteral("v"));
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), IncorrectText, 10000);
        } else if (flow == "register") {
            rig.service.always("POST", QStringLiteral("/auth/register"),
                               FakeReply::error(409, QStringLiteral("EMAIL_TAKEN")));
            QTest::keyClick(confirm, Qt::Key_Return);
            // Waits for the unlocked form and some error text together; the wording is not this
            // test's concern.
            QTRY_VERIFY_WITH_TIMEOUT(rig.probe->signInColumn()->isEnabled()
                                         && !rig.probe->signInError()->text().isEmpty(), 10000);
        } else {
            ShellRig::buttonNamed(column, QStringLiteral("Already have an account? Sign in"))->click();
        }

        // From here on the checks are the same for every flow: eye closed, echo hidden, both
        // fields empty, and nothing to undo.
        QVERIFY(!eye->isChecked());
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QVERIFY(password->text().isEmpty());
        QVERIFY(confirm->text().isEmpty());
        // The eye is opened again because in a hidden echo mode a line edit's undo only clears the
        // line. Ctrl+Z is a real attempt only while the text is shown plainly.
        eye->setChecked(true);
        password->setFocus();
        QTest::keyClick(password, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(password->text(), QString());
        // The confirm field has no eye; shown as plain text it holds nothing either.
        confirm->setEchoMode(QLineEdit::Normal);
        // An empty result is required in the confirm field too, including the flows that typed the
        // secret there.
        QTest::keyClick(confirm, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(confirm->text(), QString());
    }

    void passwordEyeShowsAndHides()
    {
        ShellRig rig;
        rig.build();
        QAction* eye = rig.probe->passwordEye();
        // The eye's text and tooltip name what a click will do, not the present state: "Show
        // password" while the text is hidden, "Hide password" while it is shown. The icon name in
        // its property changes along with them.
        QCOMPARE(eye->toolTip(), QStringLiteral("Show password"));
        QVERIFY(eye->property("dwexvpnPasswordEye").toBool());
        eye->setChecked(true);
        QCOMPARE(rig.probe->passwordEdit()->echoMode(), QLineEdit::Normal);
        QCOMPARE(eye->text(), QStringLiteral("Hide password"));
        QCOMPARE(eye->property("dwexvpnIcon").toString(), QStringLiteral("eye-off"));
        eye->setChecked(false);
        QCOMPARE(rig.probe->passwordEdit()->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->toolTip(), QStringLiteral("Show password"));
        QCOMPARE(eye->property("dwexvpnIcon").toString(), QStringLiteral("eye"));
    }

    void accountDialogs_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("fields"); // placeholder=value, in order
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("success");

        // Tokens are sent exactly as typed: " tok en " keeps its outer spaces and the inner one.
        QTest::newRow("verify") << "Verify email" << "Verify your email"
                                << QStringList{"Verification token= tok en "} << "Verify"
                                << "/auth/verify-email" << QJsonObject{{"token", " tok en "}}
                                << "Email verified. You can now sign in.";
        // No fields are filled in here; the address comes from the sign-in form behind the dialog,
        // trimmed of the spaces the test puts around it.
        QTest::newRow("resend") << "Verify email" << "Verify your email" << QStringList() << "Resend email"
                                << "/auth/resend-verification" << QJsonObject{{"email", "user@example.com"}}
                                << "Verification email requested.";
        QTest::newRow("send reset") << "Forgot password?" << "Reset password" << QStringList()
                                    << "Send reset email" << "/auth/forgot-password"
                                    << QJsonObject{{"email", "user@example.com"}}
                                    << "Check your email, then return here with the reset token.";
        // The new password goes out as typed. "short" has 5 characters, which account creation
        // would refuse locally, yet here the request is sent and the service decides.
        QTest::newRow("update password")
            << "Forgot password?" << "Reset password"
            << QStringList{"Token from your email=t-1 ", "New password=short"} << "Update password"
            << "/auth/reset-password" << QJsonObject{{"token", "t-1 "}, {"password", "short"}}
            << "Password updated. Sign in again.";
    }

    void accountDialogs()
    {
        QFETCH(QString, link);
        QFETCH(QString, title);
        QFETCH(QStringList, fields);
        QFETCH(QString, press);
        QFETCH(QString, path);
        QFETCH(QJsonObject, body);
        QFETCH(QString, success);

        ShellRig rig;
        rig.build();
        // Queued replies are used up in order, so the first round gets the 200 and the second the
        // 404.
        rig.service.enqueue("POST", path, FakeReply::json(200, QJsonObject()));
        rig.service.enqueue("POST", path, FakeReply::json(404, QJsonObject()));
        rig.probe->emailEdit()->setText(QStringLiteral(" user@example.com  "));

        // The same window goes through the dialog twice, which also shows that a finished request
        // leaves the page ready for another.
        for (int round = 0; round < 2; ++round) {
            QString shownTitle;
            bool pressed = false;
            // Has to be scheduled before the click below. The steps run while that click is still
            // waiting for the dialog, so capturing locals by reference is fine.
            inDialog(
                [&](QDialog* dialog) {
                    for (const QString& field : fields) {
                        // The part before the first equals sign is the placeholder and all that
                        // follows is the value, so "New password=short" fills "New password" with
                        // "short". A value could itself contain an equals sign.
                        QLineEdit* edit = fieldWithPlaceholder(dialog, field.section('=', 0, 0));
                        QVERIFY(edit);
                        // Tokens are hidden like passwords, so neither can be read off the screen.
                        QCOMPARE(edit->echoMode(), QLineEdit::Password);
                        edit->setText(field.section('=', 1));
                    }
                    QPushButton* target = ShellRig::buttonNamed(dialog, press);
                    QVERIFY(target);
                    target->click();
                    // A failed check above leaves only this lambda, not the test, so the flag
                    // tells the caller whether the steps got to the end.
                    pressed = true;
                },
                &shownTitle);
            ShellRig::buttonNamed(rig.probe->signInColumn(), link)->click();
            QVERIFY(pressed);
            QCOMPARE(shownTitle, title);
            // The dialog is closed before its request goes out.
            QVERIFY(!QApplication::activeModalWidget());
            const QString expected = round == 0
                ? success
                : QStringLiteral("We could not find what you requested. Refresh and try again.");
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), expected, 10000);
        }
        const QList<FakeRequest> sent = rig.service.requests("POST", path);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.first().json(), body);
        QVERIFY(!sent.first().hasHeader("authorization"));
        // Counts requests on all paths: two rounds, two requests, and nothing sent besides.
        QCOMPARE(rig.service.requests().size(), 2);
    }

    void googleSignInWithTheTestAsBrowser()
    {
        ShellRig rig;
        rig.build();
        BrowserStandIn browser;
        // The handler is global to the process and refers to a local object, so it is removed
        // again once the URL has arrived.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        rig.service.enqueue("POST", QStringLiteral("/auth/google"), FakeReply::json(200, ShellRig::tokens()));
        rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(200, ShellRig::me()));

        QPushButton* google = rig.signInButton(QStringLiteral("Continue with Google"));
        QVERIFY(google);
        google->click();
        QTRY_COMPARE(browser.opened.size(), 1);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QVERIFY(rig.probe->google().active());
        QCOMPARE(google->text(), QStringLiteral("Cancel Google sign-in"));
        // While the browser is out the fields are locked, but the Google button stays usable,
        // since it is now the way to cancel.
        QVERIFY(!rig.probe->emailEdit()->isEnabled());
        QVERIFY(google->isEnabled());
        // The device is remembered when the flow starts and used when the code comes back, so the
        // window has to hold it in between.
        QVERIFY(!rig.probe->pendingGoogleDevice().isEmpty());

        // Account requests wait while the browser is out.
        rig.probe->emailEdit()->setText(QStringLiteral("user@example.com"));
        // Called directly on the window, since the point is that the request itself is refused and
        // not just its button. The count of 0 further down confirms that it never went out.
        rig.window->authRequest(QStringLiteral("/auth/forgot-password"), {}, QStringLiteral("sent"), false);

        // The URL meant for the browser carries the local port to return to and a state value; the
        // callback has to use that port and repeat that state.
        const QUrlQuery query(browser.opened.first());
        const QString verifier(43, QLatin1Char('v'));
        QUrl callback(QStringLiteral("http://127.0.0.1:%1/oauth/google/callback")
                          .arg(query.queryItemValue(QStringLiteral("desktopPort"))));
        callback.setQuery(QStringLiteral("state=%1&code=the-code&verifier=%2")
                              .arg(query.queryItemValue(QStringLiteral("desktopState")), verifier));
        // The test's own network manager plays the returning browser by fetching the local
        // callback address.
        QNetworkAccessManager network;
        QNetworkReply* page = network.get(QNetworkRequest(callback));
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations), 10000);
        // The browser's request must be answered as well, so that the user is not left with a page
        // that never loads.
        QTRY_VERIFY(page->isFinished());
        page->deleteLater();

        const QList<FakeRequest> sent = rig.service.requests("POST", QStringLiteral("/auth/google"));
        QCOMPARE(sent.size(), 1);
        const QJsonObject body = sent.first().json();
        QCOMPARE(body.value("code").toString(), QStringLiteral("the-code"));
        // The verifier arrives with the callback and is passed on to the service unchanged, next
        // to the code.
        QCOMPARE(body.value("verifier").toString(), verifier);
        QCOMPARE(body.value("device").toObject(), DeviceIdentity::loginDevice(nullptr));
        QCOMPARE(rig.service.count("POST", QStringLiteral("/auth/forgot-password")), 0);
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
        QVERIFY(!rig.probe->google().active());
        QCOMPARE(google->text(), QStringLiteral("Continue with Google"));
    }

    void signInReplyAfterAGoogleStartIsStillHandled()
    {
        ShellRig rig;
        rig.build();
        BrowserStandIn browser;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        // The login reply is held back so that the Google flow starts while the password request
        // is still under way.
        rig.service.enqueue("POST", QStringLiteral("/auth/login"),
                            FakeReply::json(200, ShellRig::tokens()).after(800));
        rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(200, ShellRig::me()));
        rig.probe->emailEdit()->setText(QStringLiteral("user@example.com"));
        rig.probe->passwordEdit()->setText(QStringLiteral("secret"));
        rig.signInButton(QStringLiteral("Sign in"))->click();
        // Called directly because the click above has locked the form, and a disabled button
        // ignores click().
        rig.window->startGoogleSignIn();
        QVERIFY(rig.probe->google().active());
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations), 10000);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // The confirmed session ends the browser flow.
        QVERIFY(!rig.probe->google().active());
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
    }

    void googleReplyFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // For Google a 403 means something else than for a password sign-in: the address already
        // belongs to an account with a password, so the text sends the user there.
        QTest::newRow("403") << 403 << "An account already uses this email. Sign in with your Dwex password.";
        QTest::newRow("401") << 401 << IncorrectText;
        QTest::newRow("500") << 500 << "Could not sign in. Please try again later.";
    }

    void googleReplyFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        ShellRig rig;
        rig.build();
        rig.service.enqueue("POST", QStringLiteral("/auth/google"), FakeReply::json(status, QJsonObject()));
        rig.probe->pendingGoogleDevice() = QJsonObject{{"installationId", "i"}};
        emit rig.probe->google().credentialsReady(QStringLiteral("c"), QStringLiteral("v"));
        QVERIFY(!rig.probe->signInColumn()->isEnabled());
        // The device moves into the request as it is sent, so it is gone from the window before
        // any reply. The last check finds it in the request body.
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.probe->signInError()->text(), text, 10000);
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        QCOMPARE(rig.service.requests().first().json().value("device").toObject(),
                 (QJsonObject{{"installationId", "i"}}));
    }

    void googleWithoutABrowserIsCancelled()
    {
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QSKIP("only the offscreen platform is known to open no browser");
        ShellRig rig;
        rig.build();
        // The attempt to open a browser fails within the click, so the error and the unlocked form
        // can be checked without waiting.
        rig.signInButton(QStringLiteral("Continue with Google"))->click();
        QCOMPARE(rig.probe->signInError()->text(), QStringLiteral("Could not open your browser. Please try again."));
        QVERIFY(!rig.probe->google().active());
        QVERIFY(rig.probe->emailEdit()->isEnabled());

        // A failure the login reports goes under the form and drops the device.
        rig.probe->pendingGoogleDevice() = QJsonObject{{"x", 1}};
        emit rig.probe->google().failed(QStringLiteral("Google sign-in failed."));
        QCOMPARE(rig.probe->signInError()->text(), QStringLiteral("Google sign-in failed."));
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
    }

    void signOut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("signedOut");
        QTest::addColumn<QString>("error");
        QTest::newRow("success") << 204 << true << QString();
        // A 401 also ends in a sign-out: the service no longer accepts the session, so there is
        // nothing left to keep. A 500 leaves the session active, and the user can try again.
        QTest::newRow("401 still signs out") << 401 << true << QString();
        QTest::newRow("500") << 500 << false << "Something went wrong on our side. Please try again later.";
    }

    void signOut()
    {
        QFETCH(int, status);
        QFETCH(bool, signedOut);
        QFETCH(QString, error);
        ShellRig rig;
        // Starts from a stored session instead of the form, so the bearer token checked below is
        // the one read back from the store.
        QVERIFY(rig.buildSignedIn());
        QLabel* standIn = nullptr;
        // The 500 row reads its error from this label. If the page has not made one, the test puts
        // in its own; the window is its parent and deletes it.
        if (!rig.probe->connectionError()) {
            standIn = new QLabel(rig.window.get());
            rig.probe->connectionError() = standIn;
        }
        rig.service.always("POST", QStringLiteral("/auth/logout"), FakeReply::json(status, QJsonObject()));
        // A 401 is answered once more after a token refresh, as the service would.
        rig.service.always("POST", QStringLiteral("/auth/refresh"), FakeReply::json(200, ShellRig::tokens()));
        rig.window->logout();
        if (signedOut) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn), 10000);
            QVERIFY(!rig.probe->session().active());
            QVERIFY(rig.probe->signInColumn()->isEnabled());
            // The stored copy must go too, or the next start would restore the session the user
            // has just ended.
            QVERIFY(SecureStore::read(QStringLiteral("session")).isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rig.probe->connectionError()->text(), error, 10000);
            QVERIFY(rig.probe->session().active());
        }
        const QList<FakeRequest> sent = rig.service.requests("POST", QStringLiteral("/auth/logout"));
        // With a 401 the request is made, the token refreshed and the request made once more,
        // giving 2. The other statuses are final after 1.
        QCOMPARE(sent.size(), status == 401 ? 2 : 1);
        QCOMPARE(sent.first().bearer(), QByteArray("access-1"));
        QCOMPARE(sent.first().json(), QJsonObject());
    }

    void pictures()
    {
        // With the variable unset the folder is empty: the pictures are still taken and checked
        // for content, but no files are written.
        const QString folder = qEnvironmentVariable("DWEX_PICTURES");
        ShellRig rig;
        rig.build();
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        // The checks inside return only from this lambda. A failed picture is recorded as a
        // failure, while the test goes on to the next one.
        const auto save = [&folder](QWidget* widget, const QString& name) {
            const QPixmap picture = widget->grab();
            QVERIFY(!picture.isNull());
            if (!folder.isEmpty())
                QVERIFY(picture.save(QDir(folder).filePath(name)));
        };
        // The rig marks the guide as seen to keep it out of the other tests. Here that is turned
        // back, and the guide is prepared by hand because the window already exists.
        QSettings().setValue(QStringLiteral("guidedTourSeen"), false);
        rig.window->prepareFirstRunGuide();
        QVERIFY(rig.probe->quickGuideCard()->isVisible());
        save(rig.window.get(), QStringLiteral("quick-guide.png"));
        QPushButton* dismiss = nullptr;
        // The button is found by its accessible name, so that name must stay as it is for this
        // test as well as for screen readers.
        for (QPushButton* candidate : rig.probe->quickGuideCard()->findChildren<QPushButton*>()) {
            if (candidate->accessibleName() == QLatin1String("Dismiss quick guide"))
                dismiss = candidate;
        }
        QVERIFY(dismiss);
        dismiss->click();
        QVERIFY(rig.probe->quickGuideCard()->isHidden());
        QVERIFY(!rig.probe->tourPending());
        // Dismissing is remembered in the settings, so the guide does not come back at the next
        // start.
        QVERIFY(QSettings().value(QStringLiteral("guidedTourSeen")).toBool());

        rig.window->showError(QStringLiteral("Incorrect email or password."));
        save(rig.window.get(), QStringLiteral("signin-error.png"));
        rig.signInButton(QStringLiteral("Create account"))->click();
        rig.window->showError(QStringLiteral("The passwords do not match."));
        save(rig.window.get(), QStringLiteral("create-account-error.png"));

        for (const QString& link : {QStringLiteral("Verify email"), QStringLiteral("Forgot password?")}) {
            bool seen = false;
            // Scheduled before the click that opens the dialog. Rejecting it ends the dialog's
            // event loop, and only then does the click return and seen get checked.
            ShellRig::whenModal([&](QWidget* modal) {
                save(modal, link.startsWith('V') ? QStringLiteral("verify-dialog.png")
                                                 : QStringLiteral("reset-dialog.png"));
                seen = true;
                static_cast<QDialog*>(modal)->reject();
            });
            ShellRig::buttonNamed(rig.probe->signInColumn(), link)->click();
            QVERIFY(seen);
        }
        // The first window is gone before the second rig is made, because that rig points the
        // process-wide settings path at its own folder and clears the settings there.
        rig.window.reset();

        ShellRig signedIn;
        QVERIFY(signedIn.buildSignedIn());
        signedIn.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(signedIn.window.get()));
        // Gives the page half a second to settle before its picture is taken.
        QTest::qWait(500);
        save(signedIn.window.get(), QStringLiteral("signed-in.png"));
    }

private:
    // Labels are told apart by object name, and the first match wins. Without a match the result
    // is an empty string, so a comparison fails with a readable message instead of a crash.
    static QString labelText(QWidget* under, const QString& style)
    {
        for (QLabel* candidate : under->findChildren<QLabel*>()) {
            if (candidate->objectName() == style)
                return candidate->text();
        }
        return {};
    }
};

// Creates the full application object that widgets need, then runs the test slots.
QTEST_MAIN(SignInPageTest)
#include "signinpage_test.moc"
