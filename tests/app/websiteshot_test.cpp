// The website picture of the connected home scene, taken at the window's
// smallest size: the connected time under the button keeps clear of the
// location hint, as it does in a real connection.

#include "typography.h"
#include "windowrig.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

namespace {

// What the hint and the time looked like the last time the time was drawn:
// the pictures are drawn from the widgets as they stand at that moment.
class DrawnCard : public QObject
{
public:
    DrawnCard(QLabel* time, QLabel* hint)
        : time(time)
        , hint(hint)
    {
        time->installEventFilter(this);
    }

    int paints = 0;
    QRect timeArea;
    QRect hintText;
    bool hintFits = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == time && event->type() == QEvent::Paint && time->isVisible()) {
            ++paints;
            timeArea = inWindow(time);
            hintText = hint->contentsRect().translated(inWindow(hint).topLeft());
            hintFits = hint->heightForWidth(hint->width()) <= hint->height();
        }
        return false;
    }

private:
    QPointer<QLabel> time;
    QPointer<QLabel> hint;
};

} // namespace

class WebsiteShotTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("WebsiteShotTest"));
    }

    void connectedTimeKeepsClearOfTheHintAtTheSmallestSize()
    {
        WindowRig rig;
        rig.window->resize(rig.window->minimumSize());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        DrawnCard drawn(rig.probe->durationLabel(), rig.probe->connectionHint());
        QTemporaryDir capture;
        QVERIFY(capture.isValid());

        rig.window->previewWebsiteShot(QStringLiteral("home-light"), capture.path());
        const QString picture = capture.filePath(QStringLiteral("app-home-light.png"));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(picture); }, 10000));
        QTest::qWait(50);
        const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
        if (!folder.isEmpty()) {
            for (const QString& name : {QStringLiteral("app-home-light.png"), QStringLiteral("detail-connection-light.png")}) {
                const QString kept = QDir(folder).filePath(QStringLiteral("minimum-website-") + name);
                QFile::remove(kept);
                QFile::copy(capture.filePath(name), kept);
            }
        }

        QVERIFY(drawn.paints > 0);
        QCOMPARE(rig.probe->connectionHint()->text(), QStringLiteral("Frankfurt \u00b7 approximate location"));
        QVERIFY2(!drawn.timeArea.intersects(drawn.hintText),
                 qPrintable(QStringLiteral("time %1,%2 %3x%4 over the hint %5,%6 %7x%8")
                                .arg(drawn.timeArea.x()).arg(drawn.timeArea.y())
                                .arg(drawn.timeArea.width()).arg(drawn.timeArea.height())
                                .arg(drawn.hintText.x()).arg(drawn.hintText.y())
                                .arg(drawn.hintText.width()).arg(drawn.hintText.height())));
        QVERIFY(drawn.hintFits);
    }
};

int main(int argc, char** argv)
{
    // The window takes its website pictures only in a smoke-test run; the
    // test runner itself is not given the flag.
    std::vector<char*> programArguments(argv, argv + argc);
    char smokeTest[] = "--smoke-test";
    programArguments.push_back(smokeTest);
    programArguments.push_back(nullptr);
    int programCount = argc + 1;
    QApplication app(programCount, programArguments.data());
    initializeTypography(app);
    WebsiteShotTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "websiteshot_test.moc"
