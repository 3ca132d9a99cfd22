/*
 * Checks the platform window layer as other threads see it: a window snapshot read while the GUI
 * thread is blocked, bringWindowToFront, and the SignWindowPopupper watcher that looks for PIN
 * windows by title. runWhileGuiBlocked is the common tool. It runs a check on a worker thread
 * while the GUI thread waits on a semaphore and handles no events, so anything that passes there
 * cannot depend on the GUI thread. ClickTarget counts the clicks that bringing a window forward
 * produces, and the CapturingLogger, cleared before each case, lets cases check which log lines
 * were written. snapshotIsKeptFromTheStart depends on running before any other case.
 */
#include "CapturingLogger.h"
#include "platform/base/WinError.h"
#include "platform/desktop/WindowLayer.h"
#include "signing/SignWindowPopupper.h"
#include "ui/SignPromptDialogs.h"
#include "ui/WindowFront.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QSemaphore>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

using platform::WindowHandle;
using platform::WindowInfo;

namespace {

// The PIN-window watcher raises windows through the prompt of the real dialogs.
SignWindowPopupper::WindowRaiser raiseThroughDialogs()
{
    // Shared so that every copy of the returned raiser keeps the same dialogs object alive for as
    // long as the watcher holds it.
    auto dialogs = std::make_shared<SignPromptDialogs>();
    return [dialogs](platform::WindowHandle window) { return dialogs->bringToFront(window); };
}

// A top-level widget that counts the mouse presses it receives.
class ClickTarget : public QWidget
{
public:
    // Top-level by default; the flags let a case choose another kind of window.
    explicit ClickTarget(const QString &title, Qt::WindowFlags flags = Qt::Window)
        : QWidget(nullptr, flags)
    {
        setWindowTitle(title);
        resize(200, 120);
    }
    int presses = 0;
    int releases = 0;
    // Position in widget coordinates; the cases expect the click from bringWindowToFront to land
    // at (50, 50).
    QPoint lastPress;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        ++presses;
        lastPress = event->pos();
    }
    void mouseReleaseEvent(QMouseEvent *) override { ++releases; }
};

// Runs `work` on another thread while this (the GUI) thread is blocked and handles no events:
// fails when the work needs the GUI thread to get on.
bool runWhileGuiBlocked(const std::function<void()> &work, int limitMs = 5000)
{
    // The GUI thread waits here without an event loop, unlike QTest::qWait, so queued GUI work
    // stays queued until this returns.
    QSemaphore done;
    std::unique_ptr<QThread> thread(QThread::create([&]() {
        work();
        done.release();
    }));
    thread->start();
    // False when the work did not finish within limitMs.
    const bool finished = done.tryAcquire(1, limitMs);
    // The thread must end before the QThread is destroyed, because the lambda refers to this
    // frame's locals. After a finished run it waits up to 5 s, and up to 30 s when the work was
    // still running.
    thread->wait(finished ? 5000 : 30000);
    return finished;
}

WindowInfo infoFromOtherThread(WindowHandle handle, bool *found)
{
    // Stays default-constructed, with *found false, when no entry matches or the work does not
    // finish.
    WindowInfo result;
    *found = false;
    runWhileGuiBlocked([&]() {
        for (const WindowInfo &info : platform::windowSnapshot()) {
            if (info.handle == handle) {
                result = info;
                *found = true;
            }
        }
    });
    return result;
}

} // namespace

class TestWindowLayer : public QObject
{
    Q_OBJECT
private slots:
    // Lines from earlier cases would otherwise satisfy or break this case's log checks.
    void init() { logger.reset(); }

    // Runs first: no window function has been called on the GUI thread yet, and another thread
    // already sees the windows the application shows.
    void snapshotIsKeptFromTheStart()
    {
        QWidget widget;
        widget.setWindowTitle(QStringLiteral("Shown before any window call"));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QStringList titles;
        // The snapshot is read while the GUI thread is blocked, so the window must already be in
        // it without help from the event loop.
        QVERIFY(runWhileGuiBlocked([&]() {
            for (const WindowInfo &info : platform::windowSnapshot())
                titles.append(info.title);
        }));
        QVERIFY2(
            titles.contains(QStringLiteral("Shown before any window call")), qPrintable(titles.join(',')));
    }

    void snapshotDescribesWindows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("show");
        QTest::addColumn<QString>("className");
        QTest::addColumn<quint32>("style");

        // Qt::Window and Qt::Dialog both give popup with caption, a frameless window drops the
        // caption, and only shown windows carry WS_VISIBLE.
        const quint32 popupCaption = platform::win::WS_POPUP | platform::win::WS_CAPTION;
        QTest::newRow("dialog") << "dialog" << true << "QWidget"
                                << (popupCaption | platform::win::WS_VISIBLE);
        QTest::newRow("main window") << "window" << true << "QWidget"
                                     << (popupCaption | platform::win::WS_VISIBLE);
        QTest::newRow("frameless") << "frameless" << true << "QWidget"
                                   << (platform::win::WS_POPUP | platform::win::WS_VISIBLE);
        // A hidden window still has a handle, and the snapshot lists it without WS_VISIBLE.
        QTest::newRow("hidden dialog") << "dialog" << false << "QWidget" << popupCaption;
        QTest::newRow("plain window")
            << "qwindow" << true << "QWindow" << (popupCaption | platform::win::WS_VISIBLE);
    }

    // Another thread sees a window as it is, while the GUI thread is blocked.
    void snapshotDescribesWindows()
    {
        QFETCH(QString, kind);
        QFETCH(bool, show);
        QFETCH(QString, className);
        QFETCH(quint32, style);

        const QString title = QStringLiteral("Window of kind ") + kind;
        std::unique_ptr<QWidget> widget;
        std::unique_ptr<QWindow> window;
        WindowHandle handle = 0;
        // A bare QWindow is shown without waiting for exposure, and its class name is QWindow
        // rather than QWidget.
        if (kind == QLatin1String("qwindow")) {
            window.reset(new QWindow);
            window->setTitle(title);
            window->resize(100, 100);
            if (show)
                window->show();
            handle = platform::windowHandle(window.get());
        } else {
            const Qt::WindowFlags flags = kind == QLatin1String("dialog") ? Qt::Dialog
                : kind == QLatin1String("frameless") ? (Qt::Window | Qt::FramelessWindowHint)
                                                     : Qt::Window;
            widget.reset(new QWidget(nullptr, flags));
            widget->setWindowTitle(title);
            if (show) {
                widget->show();
                QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
            }
            handle = platform::windowHandle(widget.get());
        }
        // windowHandle must give a non-zero handle even for a window never shown.
        QVERIFY(handle != 0);

        bool found = false;
        const WindowInfo info = infoFromOtherThread(handle, &found);
        QVERIFY(found);
        QCOMPARE(info.title, title);
        QCOMPARE(info.className, className);
        QCOMPARE(info.style, style);
        QCOMPARE(info.visible, show);
        QCOMPARE(info.processId, QCoreApplication::applicationPid());
        // Only checked to be set, not compared with a particular thread.
        QVERIFY(info.threadId != nullptr);

        // Starts opposite to the expected value, so a run that never finishes fails the comparison
        // below.
        bool visibleFromThread = !show;
        QString text;
        runWhileGuiBlocked([&]() {
            visibleFromThread = platform::isWindowVisible(handle);
            text = platform::windowText(handle);
        });
        QCOMPARE(visibleFromThread, show);
        QCOMPARE(text, title);
    }

    // Title changes and destruction reach the snapshot by themselves; handles are not reused.
    void snapshotFollowsChanges()
    {
        auto widget = std::make_unique<QWidget>();
        widget->setWindowTitle(QStringLiteral("First title"));
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
        const WindowHandle handle = platform::windowHandle(widget.get());

        // No event is processed between the change and the read, so the new title must be in the
        // snapshot at once.
        widget->setWindowTitle(QStringLiteral("Second title"));
        QString seen;
        QVERIFY(runWhileGuiBlocked([&]() { seen = platform::windowText(handle); }));
        QCOMPARE(seen, QStringLiteral("Second title"));

        widget->hide();
        bool visible = true;
        QVERIFY(runWhileGuiBlocked([&]() { visible = platform::isWindowVisible(handle); }));
        QVERIFY(!visible);

        widget.reset();
        bool exists = true;
        qint64 pid = -1;
        // The non-null and -1 starting values prove that the calls themselves wrote null and 0 for
        // the destroyed handle.
        Qt::HANDLE thread = reinterpret_cast<Qt::HANDLE>(1);
        QVERIFY(runWhileGuiBlocked([&]() {
            exists = platform::isWindow(handle);
            thread = platform::windowThreadProcessId(handle, &pid);
        }));
        QVERIFY(!exists);
        QCOMPARE(thread, Qt::HANDLE(nullptr));
        QCOMPARE(pid, qint64(0));
        // Called on the GUI thread just before lastError, which must report the invalid handle
        // from this call.
        QCOMPARE(platform::windowText(handle), QString());
        QCOMPARE(platform::lastError(), platform::ERROR_INVALID_WINDOW_HANDLE);

        QWidget next;
        next.show();
        QVERIFY(QTest::qWaitForWindowExposed(&next));
        // The next window gets a new handle, not the destroyed one.
        QVERIFY(platform::windowHandle(&next) != handle);
    }

    void bringWindowToFrontOnWidget()
    {
        ClickTarget other(QStringLiteral("Browser stand-in"));
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        // The order is: other is activated, target is shown, other is activated again, so target
        // starts behind and inactive.
        other.activateWindow();
        ClickTarget target(QStringLiteral("Behind"));
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());

        const WindowHandle handle = platform::windowHandle(&target);
        QVERIFY(bringWindowToFront(handle));

        // The press and release arrive through the event loop, hence QTRY; none reaches the window
        // that was active.
        QTRY_COMPARE(target.presses, 1);
        QTRY_COMPARE(target.releases, 1);
        QCOMPARE(target.lastPress, QPoint(50, 50));
        QCOMPARE(other.presses, 0);
        QVERIFY(target.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(target.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(target.isVisible());
        QCOMPARE(platform::foregroundWindow(), handle);
        QTRY_VERIFY(target.isActiveWindow());
        // A successful raise logs neither of these error lines.
        QVERIFY(logger.linesStartingWith(QStringLiteral("Error bringWindowToFront")).isEmpty());
        QVERIFY(logger.linesStartingWith(QStringLiteral("SetForegroundWindow FAILED")).isEmpty());

        bool topMost = false;
        // The stays-on-top state is also visible in the snapshot, read from another thread.
        QVERIFY(runWhileGuiBlocked([&]() {
            for (const WindowInfo &info : platform::windowSnapshot())
                if (info.handle == handle)
                    topMost = info.topMost;
        }));
        QVERIFY(topMost);
    }

    // Callers that hold a widget pass its window id, as they would a native handle.
    void windowIdIsTheHandle()
    {
        ClickTarget box(QStringLiteral("Sign error"));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // winId and the layer's handle are the same value, so callers may pass either one.
        QCOMPARE(platform::windowHandle(&box), WindowHandle(box.winId()));
        QVERIFY(bringWindowToFront(box.winId()));
        QTRY_COMPARE(box.presses, 1);
    }

    // A dialog asked to the front before it is shown (as a message box before exec()) is not
    // shown by that: it keeps its modality, and comes forward when the program shows it.
    void hiddenWindowComesForwardWhenShown()
    {
        ClickTarget other(QStringLiteral("Browser stand-in"));
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());

        QDialog box;
        box.setWindowTitle(QStringLiteral("Sign error"));
        // The box has never been shown; the call still returns true but only logs a ShowWindow
        // warning.
        QVERIFY(bringWindowToFront(box.winId()));
        // Lets any queued work from the call run before checking that the box is still hidden.
        QCoreApplication::processEvents();
        QVERIFY(!box.isVisible());
        QVERIFY(!logger.linesStartingWith(QStringLiteral("ShowWindow FAILED"), QtWarningMsg).isEmpty());

        bool modal = false;
        bool active = false;
        // A zero delay runs this inside exec()'s event loop once the box is shown. A failed QTRY
        // returns from the lambda early, leaving active false for the check after exec().
        QTimer::singleShot(0, &box, [&]() {
            QTRY_VERIFY(box.isActiveWindow());
            active = true;
            modal = QApplication::activeModalWidget() == &box;
            box.accept();
        });
        QCOMPARE(box.exec(), int(QDialog::Accepted));
        QVERIFY(active);
        QVERIFY(modal);
        // The only earlier request for the front came before the box was shown, and the flag is
        // still set.
        QVERIFY(box.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }

    void bringWindowToFrontRefusesNoWindow_data()
    {
        QTest::addColumn<quintptr>("handle");
        QTest::newRow("null") << quintptr(0);
        // A value the layer never handed out as a handle.
        QTest::newRow("never a window") << quintptr(0x7ffe1234);
    }

    void bringWindowToFrontRefusesNoWindow()
    {
        QFETCH(quintptr, handle);
        QVERIFY(!bringWindowToFront(WindowHandle(handle)));
        const QStringList lines
            = logger.linesStartingWith(QStringLiteral("Error bringWindowToFront window"), QtCriticalMsg);
        // Exactly one critical line, with the handle in decimal, as QString::arg formats it.
        QCOMPARE(lines, QStringList { QStringLiteral("Error bringWindowToFront window %1").arg(handle) });
        // No SetWindowPos line: nothing is positioned for a refused handle.
        QVERIFY(logger.linesStartingWith(QStringLiteral("SetWindowPos")).isEmpty());
    }

    // From a thread other than the GUI thread the call returns at once although the GUI thread is
    // blocked; the window is brought forward as soon as the GUI thread handles events again.
    void bringWindowToFrontFromAnotherThread()
    {
        ClickTarget target(QStringLiteral("Token PIN"));
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        const WindowHandle handle = platform::windowHandle(&target);

        bool result = false;
        // Returns within the limit although the GUI thread is blocked the whole time.
        QVERIFY(runWhileGuiBlocked([&]() { result = bringWindowToFront(handle); }));
        QVERIFY(result);
        // Nothing has reached the window yet, because the GUI thread has handled no event since
        // the call.
        QCOMPARE(target.presses, 0);
        QTRY_COMPARE(target.presses, 1);
        QCOMPARE(target.lastPress, QPoint(50, 50));
        QVERIFY(target.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(platform::foregroundWindow(), handle);
    }

    void signWindowTitle_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("matches");
        QTest::newRow("log on") << "Log on to Token" << true;
        QTest::newRow("etoken") << "eToken PKI Client" << true;
        QTest::newRow("rutoken") << "ruToken: enter PIN" << true;
        QTest::newRow("csp in the middle") << "Crypto CSP - PIN" << true;
        QTest::newRow("key in use") << QString::fromUtf8("Приложение: используется ваш закрытый ключ")
                                    << true;
        // The lower-case rows show that matching is case-sensitive; the CSP row shows a key word
        // may sit anywhere in the title.
        QTest::newRow("lower case etoken") << "etoken pin" << false;
        QTest::newRow("lower case log on") << "log on" << false;
        QTest::newRow("lower case csp") << "csp" << false;
        // The application's own dialog title does not match.
        QTest::newRow("our sign dialog") << "Sign" << false;
        QTest::newRow("empty") << "" << false;
    }

    void signWindowTitle()
    {
        QFETCH(QString, title);
        QFETCH(bool, matches);
        QCOMPARE(SignWindowPopupper::isSignWindowTitle(title), matches);
    }

    // The watcher finds the PIN window while the GUI thread is blocked (as during a provider
    // call), brings it forward once, and leaves other windows alone.
    void popupperBringsPinWindowForwardOnce()
    {
        ClickTarget unrelated(QStringLiteral("Ternvik"));
        unrelated.show();
        ClickTarget hidden(QStringLiteral("eToken hidden"));
        // Creates the native window without showing it, so it exists but is invisible.
        hidden.winId();
        ClickTarget pin(QStringLiteral("eToken Logon"));
        pin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pin));
        QVERIFY(QTest::qWaitForWindowExposed(&unrelated));
        const WindowHandle handle = platform::windowHandle(&pin);

        {
            // Scoped so that the watcher is destroyed before the checks that count how often it
            // raised the window.
            SignWindowPopupper popupper(raiseThroughDialogs(), 50);
            QVERIFY(runWhileGuiBlocked(
                [&]() {
                    // Polled on the worker thread, so the watcher must find the window while the
                    // GUI thread handles nothing.
                    while (!popupper.hasFound())
                        QThread::msleep(5);
                },
                5000));
            // The click lands only once the GUI thread runs again.
            QTRY_COMPARE(pin.presses, 1);
            QTest::qWait(300); // several more ticks
        }
        // Still one press after further ticks: a found window is raised once.
        QCOMPARE(pin.presses, 1);
        QCOMPARE(unrelated.presses, 0);
        QCOMPARE(hidden.presses, 0);
        QVERIFY(!hidden.isVisible());
        QVERIFY(pin.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // A window that was not matched keeps its flags.
        QVERIFY(!unrelated.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(platform::foregroundWindow(), handle);

        QVERIFY(!logger.linesStartingWith(QStringLiteral("Enum wnd: eToken Logon"), QtInfoMsg).isEmpty());
        // Other windows of the application are logged as unknown, and none of those lines names an
        // eToken window.
        const QStringList unknown = logger.linesStartingWith(QStringLiteral("MyEnumWindowsProc"), QtInfoMsg);
        QVERIFY(!unknown.isEmpty());
        for (const QString &line : unknown) {
            QVERIFY2(line.contains(QStringLiteral("Unknown our window: ")), qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("eToken")), qPrintable(line));
        }
        // The hidden window is not even logged as enumerated.
        QVERIFY(logger.linesStartingWith(QStringLiteral("Enum wnd: eToken hidden")).isEmpty());
    }

    // A PIN window that opens after the watch began is seen without any call of the window
    // functions on the GUI thread: the snapshot follows new windows by itself.
    void popupperSeesWindowOpenedLater()
    {
        SignWindowPopupper popupper(raiseThroughDialogs(), 20);
        // The watcher is already running before the window exists.
        QTest::qWait(60);
        // This title matches through "CSP".
        ClickTarget pin(QString::fromUtf8("КриптоПро CSP"));
        pin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pin));
        QVERIFY(runWhileGuiBlocked(
            [&]() {
                while (!popupper.hasFound())
                    QThread::msleep(5);
            },
            5000));
        QTRY_COMPARE(pin.presses, 1);
    }

    void popupperIgnoresNonMatchingWindows()
    {
        // Lower case, which the title match rejects.
        ClickTarget lower(QStringLiteral("etoken pin"));
        lower.show();
        QVERIFY(QTest::qWaitForWindowExposed(&lower));
        QElapsedTimer clock;
        clock.start();
        {
            SignWindowPopupper popupper(raiseThroughDialogs(), 20);
            QTest::qWait(200);
            // Nothing found during the 200 ms wait.
            QVERIFY(!popupper.hasFound());
        }
        // Stopping the watcher does not wait for a tick.
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(lower.presses, 0);
        QVERIFY(!lower.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // The window was enumerated and logged, only not matched.
        QVERIFY(!logger.linesStartingWith(QStringLiteral("Enum wnd: etoken pin")).isEmpty());
    }

    // A popupper made and destroyed at once, with no window to find, stops cleanly.
    void popupperStopsAtOnce()
    {
        QElapsedTimer clock;
        clock.start();
        // Twenty watchers, each destroyed right after construction, with the default second
        // argument.
        for (int i = 0; i < 20; ++i)
            SignWindowPopupper popupper(raiseThroughDialogs());
        // Three seconds for all twenty means that destroying a watcher does not wait for its next
        // tick.
        QVERIFY(clock.elapsed() < 3000);
    }

private:
    // Constructing it installs it as the message handler for the whole run; init clears its lines.
    CapturingLogger logger;
};

// A QApplication is needed because the cases create widgets.
QTEST_MAIN(TestWindowLayer)
#include "tst_windowlayer.moc"
