#include "TestSupport.h"
#include "platform/desktop/WindowLayer.h"
#include "signing/SignWindowPopupper.h"
#include "ui/SignPromptDialogs.h"
#include "ui/WindowFront.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QtTest>

// On a real X display (no window manager): the window that bringWindowToFront or the PIN window
// watcher brings forward gets the X input focus away from the "browser".
namespace {

// The PIN-window watcher raises windows through the prompt of the real dialogs.
SignWindowPopupper::WindowRaiser raiseThroughDialogs()
{
    auto dialogs = std::make_shared<SignPromptDialogs>();
    return [dialogs](platform::WindowHandle window) { return dialogs->bringToFront(window); };
}

class ClickTarget : public QWidget
{
public:
    explicit ClickTarget(const QString &title)
    {
        setWindowTitle(title);
        resize(240, 140);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

quint64 xFocus()
{
    const auto result
        = testsupport::runProcess(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") });
    return result.ok() ? result.out.trimmed().toULongLong() : 0;
}

bool xFocusWindow(const QWidget &widget)
{
    return testsupport::runProcess(QStringLiteral("xdotool"),
        { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(widget.winId()) })
        .ok();
}

} // namespace

class TestWindowFrontX11 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void init()
    {
        browser = std::make_unique<ClickTarget>(QStringLiteral("Web terminal"));
        pin = std::make_unique<ClickTarget>(QStringLiteral("eToken PKI Client - Log on"));
        pin->show();
        browser->show();
        QVERIFY(QTest::qWaitForWindowExposed(pin.get()));
        QVERIFY(QTest::qWaitForWindowExposed(browser.get()));
        QVERIFY(xFocusWindow(*browser));
        QTRY_COMPARE(xFocus(), quint64(browser->winId()));
        QTRY_VERIFY(browser->isActiveWindow());
    }

    void cleanup()
    {
        pin.reset();
        browser.reset();
    }

    void bringWindowToFrontTakesTheFocus()
    {
        QVERIFY(bringWindowToFront(pin->winId()));
        QTRY_COMPARE(xFocus(), quint64(pin->winId()));
        QTRY_VERIFY(pin->isActiveWindow());
        QTRY_COMPARE(pin->presses, 1);
        QCOMPARE(browser->presses, 0);
    }

    // The GUI thread is blocked as during a provider call: the PIN window takes the X input focus
    // all the same, and the layer reports the focus the X server has; the click follows once the
    // GUI thread runs again.
    void watcherBringsPinWindowForward()
    {
        SignWindowPopupper popupper(raiseThroughDialogs(), 50);
        QElapsedTimer clock;
        clock.start();
        while (xFocus() != quint64(pin->winId()) && clock.elapsed() < 5000)
            QThread::msleep(10);
        QVERIFY(popupper.hasFound());
        QCOMPARE(xFocus(), quint64(pin->winId()));
        QCOMPARE(quint64(platform::foregroundWindow()), quint64(pin->winId()));
        QCOMPARE(pin->presses, 0); // the GUI thread has not run
        QTRY_COMPARE(pin->presses, 1);
        QCOMPARE(xFocus(), quint64(pin->winId()));
    }

    // An error box asked to the front before its exec() takes the focus when it appears.
    void messageBoxBeforeExec()
    {
        QDialog box;
        box.setWindowTitle(QStringLiteral("Sign error"));
        box.resize(300, 120);
        QVERIFY(bringWindowToFront(box.winId()));
        quint64 focusInExec = 0;
        QTimer::singleShot(0, &box, [&]() {
            QElapsedTimer clock;
            clock.start();
            while (xFocus() != quint64(box.winId()) && clock.elapsed() < 5000)
                QTest::qWait(20);
            focusInExec = xFocus();
            box.accept();
        });
        const quint64 shownId = box.winId();
        QCOMPARE(box.exec(), int(QDialog::Accepted));
        QCOMPARE(focusInExec, shownId);
        // The window shown is the one the caller named: Qt did not replace it.
        QCOMPARE(quint64(box.windowHandle()->winId()), shownId);
        QVERIFY(box.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    }

private:
    std::unique_ptr<ClickTarget> browser;
    std::unique_ptr<ClickTarget> pin;
};

QTEST_MAIN(TestWindowFrontX11)
#include "tst_windowfront_x11.moc"
