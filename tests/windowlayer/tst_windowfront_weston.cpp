// The sign dialog coming to the front under a Wayland compositor (weston), as a native Wayland client
// and as an X client of XWayland, whichever QT_QPA_PLATFORM names. A second process plays the
// browser the user works in; keys are typed into the compositor's own window (INPUT_DISPLAY), so
// they reach whichever client the compositor gave the keyboard.
#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "TestSupport.h"

#include "platform/desktop/WindowLayer.h"
#include "signing/SignPrompt.h"
#include "ui/SignPromptDialogs.h"
#include "ui/WindowFront.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QSocketNotifier>
#include <QTest>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

// The browser: a window with a text field that reports on standard output when the compositor
// activates it ("active") or takes that away ("inactive"). "take" on standard input shows its window
// anew, the way a user's click would bring it forward.
int runBrowser(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLineEdit window;
    window.setWindowTitle(QStringLiteral("Web terminal"));
    window.resize(420, 120);
    bool active = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow *focus) {
        const bool now = focus && focus == window.windowHandle();
        if (now != active) {
            active = now;
            std::printf("%s\n", active ? "active" : "inactive");
            std::fflush(stdout);
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t got = read(STDIN_FILENO, line, sizeof line - 1);
        if (got <= 0 || QByteArray(line).startsWith("quit")) {
            app.quit();
        } else if (QByteArray(line).startsWith("take")) {
            window.hide();
            window.show();
        }
    });
    window.show();
    return app.exec();
}

// Types text on the compositor's input display, as a person at its keyboard.
bool typeText(const QString &text)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("INPUT_DISPLAY"));
    xdotool.setProcessEnvironment(environment);
    xdotool.start(
        QStringLiteral("xdotool"), { QStringLiteral("type"), QStringLiteral("--delay"), "60", text });
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}

} // namespace

class TestWindowFrontWeston : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void newSignDialogTakesTheKeyboard();
    void broughtBackAfterTheBrowserTookIt();

private:
    // Waits until the browser reports `state`; false after `ms`.
    bool browserReports(const QByteArray &state, int ms = 5000);
    bool dialogActive(QWidget *dialog) const;
    // Runs the sign dialog as the service does and hands it to `step` while it is open.
    void withSignDialog(const std::function<void(QWidget *)> &step);

    CapturingLogger *logger = nullptr;
    QProcess browser;
    QByteArray browserState;
    QStringList summary;
};

void TestWindowFrontWeston::initTestCase()
{
    const QString platform = QGuiApplication::platformName();
    QVERIFY2(platform == QLatin1String("wayland") || platform == QLatin1String("xcb"), qPrintable(platform));
    QVERIFY(!qEnvironmentVariableIsEmpty("INPUT_DISPLAY"));
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QSettings().clear();
    logger = new CapturingLogger(true);

    browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&browser, &QProcess::readyReadStandardOutput, this, [this] {
        while (browser.canReadLine())
            browserState = browser.readLine().trimmed();
    });
    browser.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--browser") });
    QVERIFY(browser.waitForStarted());
    // XWayland starts with its first client: allow for that.
    QVERIFY2(browserReports("active", 20000), "the browser never got the keyboard");
}

void TestWindowFrontWeston::cleanupTestCase()
{
    if (browser.state() != QProcess::NotRunning) {
        browser.write("quit\n");
        if (!browser.waitForFinished(5000)) {
            browser.kill();
            browser.waitForFinished();
        }
    }
    // What each case did on this platform, for whoever reads the test's output.
    for (const QString &line : qAsConst(summary))
        std::printf("%s: %s\n", qPrintable(QGuiApplication::platformName()), qPrintable(line));
    // Raising windows leaves no X error behind (on XWayland).
    QCOMPARE(logger->texts().filter(QStringLiteral("BadWindow")), QStringList());
}

bool TestWindowFrontWeston::browserReports(const QByteArray &state, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (browserState != state && clock.elapsed() < ms)
        QTest::qWait(20);
    return browserState == state;
}

bool TestWindowFrontWeston::dialogActive(QWidget *dialog) const
{
    // The display's word: on XWayland the X server's input focus (Qt may take a focus request of its
    // own for granted), on Wayland the window the compositor activated.
    return platform::hasInputFocus(platform::windowHandle(dialog));
}

void TestWindowFrontWeston::withSignDialog(const std::function<void(QWidget *)> &step)
{
    ModalAnswerer answerer([&](QWidget *w) {
        if (!w->findChild<QLineEdit *>(QStringLiteral("lineEditPassword")))
            return false;
        step(w);
        w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        return true;
    });
    Ternvik::SignPromptRequest request;
    request.site = Ternvik::RequestSite::local();
    const Ternvik::PasswordAnswer answer = SignPromptDialogs().askPassword(request);
    QVERIFY(!answer.accepted);
}

// A sign dialog that opens while the user works in the browser: the compositor activates the new
// window, and what the user types goes into its password field.
void TestWindowFrontWeston::newSignDialogTakesTheKeyboard()
{
    QVERIFY(browserReports("active"));
    bool active = false;
    bool browserLeft = false;
    QString typed;
    withSignDialog([&](QWidget *dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(dialogActive(dialog), 5000);
        active = dialogActive(dialog);
        browserLeft = browserReports("inactive");
        QTest::qWait(300);
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("lineEditPassword"));
        if (typeText(QStringLiteral("secret")))
            QTRY_COMPARE_WITH_TIMEOUT(password->text(), QStringLiteral("secret"), 5000);
        typed = password->text();
    });
    summary << QStringLiteral("a new sign dialog: %1, typing reaches it: %2")
                   .arg(active ? "gets the focus" : "does not get the focus",
                       typed == "secret" ? "yes" : "no");
    QVERIFY(active);
    QVERIFY(browserLeft);
    QCOMPARE(typed, QStringLiteral("secret"));
}

// The user goes back to the browser while the dialog waits, and the dialog is brought to the front
// again: the compositor decides whether it may take the keyboard; when it does not, the user's
// attention is asked for where the display has a way to carry that.
void TestWindowFrontWeston::broughtBackAfterTheBrowserTookIt()
{
    bool refocused = false;
    bool typedThere = false;
    bool attention = false;
    bool browserTookIt = false;
    withSignDialog([&](QWidget *dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(dialogActive(dialog), 5000);
        logger->reset();
        browser.write("take\n");
        browserTookIt = browserReports("active");
        QTRY_VERIFY_WITH_TIMEOUT(!dialogActive(dialog), 5000);
        QVERIFY(bringWindowToFront(dialog));
        // Past the time the attention request waits for: a compositor that refuses the focus may
        // grant a focus request at first and take it back a moment later.
        QTest::qWait(2000);
        refocused = dialogActive(dialog);
        attention = !logger->linesStartingWith(QStringLiteral("Attention requested")).isEmpty();
        if (refocused) {
            auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("lineEditPassword"));
            password->clear();
            if (typeText(QStringLiteral("again")))
                QTRY_COMPARE_WITH_TIMEOUT(password->text(), QStringLiteral("again"), 5000);
            typedThere = password->text() == QLatin1String("again");
        }
    });
    const QStringList attentionLines = logger->texts().filter(QStringLiteral("ttention"));
    summary << QStringLiteral("brought back after the browser took the focus: %1, %2")
                   .arg(refocused ? QStringLiteral("gets the focus")
                                  : QStringLiteral("does not get the focus"),
                       attention ? QStringLiteral("attention requested")
                                 : attentionLines.value(0, QStringLiteral("no attention request")));
    QVERIFY(browserTookIt);
    // Either the dialog has the keyboard, or the user was asked to look (where the display can).
    if (refocused)
        QVERIFY(typedThere);
    else
        QVERIFY2(!attentionLines.isEmpty(), "neither the focus nor a word about attention");
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--browser") == 0)
        return runBrowser(argc, argv);
    QApplication app(argc, argv);
    TestWindowFrontWeston test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowfront_weston.moc"
