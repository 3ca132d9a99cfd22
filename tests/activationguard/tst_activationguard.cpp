// The guard of consent dialogs and the site question, with keys and clicks sent to the dialog's
// window (where the window system delivers them), at set times after the dialog is shown.
#include "ui/ActivationGuard.h"
#include "ui/SiteQuestion.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>

namespace {

// A dialog as the consent dialogs are made: a password field with the focus, then Ok (the default)
// and Cancel. Ok only counts its clicks, so the dialog stays open for the whole script.
class ConsentDialog : public QDialog
{
public:
    ConsentDialog()
    {
        auto *layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        layout->addWidget(edit);
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        layout->addWidget(buttons);
        ok = buttons->button(QDialogButtonBox::Ok);
        ok->setDefault(true);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        guard = new ActivationGuard(this);
        edit->setFocus();
    }

    QLineEdit *edit;
    QDialogButtonBox *buttons;
    QPushButton *ok;
    ActivationGuard *guard;
};

QPoint centreIn(QWidget *top, QWidget *widget)
{
    return widget->mapTo(top, widget->rect().center());
}

// Each press is followed at once by its release, both with no modifier. The text goes with the
// events so that a focused line edit inserts it, as the "type" step needs.
void key(QWindow *window, Qt::Key code, const QString &text = QString(), bool autoRepeat = false)
{
    if (!autoRepeat) {
        QTest::sendKeyEvent(QTest::Press, window, code, text, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window, code, text, Qt::NoModifier);
        return;
    }
    // The test library makes no auto-repeated events; the window gets one as the window system
    // delivers it.
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text, true);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text, true);
    QCoreApplication::sendEvent(window, &release);
}

// Waits until `ms` have passed since `clock` started.
void waitUntil(const QElapsedTimer &clock, qint64 ms)
{
    // The target is measured from the clock's start, not from the previous step, so a slow step
    // does not push the later ones back. When the time has already passed, `left` is zero or
    // negative and the step runs at once: at 1130 ms, a step for 1100 ms gives -30 and no wait.
    const qint64 left = ms - clock.elapsed();
    if (left > 0)
        QTest::qWait(int(left));
}

// Return, Enter, Space, Tab and Escape (RepeatReturn: auto-repeated) to the window; false for
// another action.
bool pressNamedKey(QWindow *window, const QString &action)
{
    // Return and keypad Enter are separate Qt keys but carry the same "\r" text. RepeatReturn
    // differs from Return only in the auto-repeat flag.
    if (action == QLatin1String("Return"))
        key(window, Qt::Key_Return, QStringLiteral("\r"));
    else if (action == QLatin1String("RepeatReturn"))
        key(window, Qt::Key_Return, QStringLiteral("\r"), true);
    else if (action == QLatin1String("Enter"))
        key(window, Qt::Key_Enter, QStringLiteral("\r"));
    else if (action == QLatin1String("Space"))
        key(window, Qt::Key_Space, QStringLiteral(" "));
    else if (action == QLatin1String("Tab"))
        key(window, Qt::Key_Tab, QStringLiteral("\t"));
    else if (action == QLatin1String("Escape"))
        key(window, Qt::Key_Escape, QStringLiteral("\x1b"));
    else
        return false;
    return true;
}

// Runs steps "<ms from now> <action>", each at its time, through `perform`.
void runSteps(const QStringList &steps, const std::function<void(const QString &)> &perform)
{
    // The clock starts when runSteps is called. The callers call it right after the dialog became
    // active, so the step times count from the dialog being shown.
    QElapsedTimer clock;
    clock.start();
    for (const QString &step : steps) {
        // section(' ', 0, 0) is the number before the first space, and section(' ', 1) is
        // everything after it. "1100 Return" waits until 1100 ms, then performs "Return".
        waitUntil(clock, step.section(QLatin1Char(' '), 0, 0).toLongLong());
        perform(step.section(QLatin1Char(' '), 1));
    }
}

// Both ends are included: every50ms("Return", 0, 2000) gives 41 steps, at 0, 50, ..., 2000.
QStringList every50ms(const QString &action, int fromMs, int toMs)
{
    QStringList steps;
    for (int at = fromMs; at <= toMs; at += 50)
        steps << QStringLiteral("%1 %2").arg(at).arg(action);
    return steps;
}

} // namespace

class TestActivationGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void script_data();
    void script();
    void armedSignal();
    void questionButtons();
    void questionAnswers_data();
    void questionAnswers();

private:
    // The translator is a member so that it outlives its installation in initTestCase; an
    // installed translator must stay alive for as long as it is installed.
    QTranslator catalog;
};

void TestActivationGuard::initTestCase()
{
    // The question's texts as users see them: the catalog's "Да" is where a mnemonic would come from.
    QVERIFY(catalog.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&catalog);
}

// Steps are "<ms after the dialog is shown> <action>"; `acted` counts the clicks Ok received.
void TestActivationGuard::script_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("acted");
    QTest::addColumn<bool>("closed");

    // Rows 223 and 224 differ only in the time of the single Return. The expectations place the
    // arming between 200 ms and 1100 ms after showing.
    QTest::newRow("Return after a second acts") << QStringList { "1100 Return" } << 1 << false;
    QTest::newRow("Return at once does not") << QStringList { "200 Return" } << 0 << false;
    QTest::newRow("Enter after a second acts") << QStringList { "1100 Enter" } << 1 << false;
    // Rows 226 and 228 both end with Return at 1100 ms and differ only in the gap to the earlier
    // Return: a gap of 800 ms lets it act, a gap of 300 ms does not.
    QTest::newRow("early Return, then one 0.8 s later acts")
        << QStringList { "300 Return", "1100 Return" } << 1 << false;
    QTest::newRow("Return 0.3 s after another does not")
        << QStringList { "800 Return", "1100 Return" } << 0 << false;
    QTest::newRow("two Returns 0.6 s apart both act")
        << QStringList { "1100 Return", "1700 Return" } << 2 << false;
    // Each Return comes 50 ms after the one before, so none of the 41 has a quiet gap before it,
    // even long after arming.
    QTest::newRow("Return every 50 ms for 2 s never acts") << every50ms("Return", 0, 2000) << 0 << false;
    QTest::newRow("a stream that started early never acts") << every50ms("Return", 900, 2500) << 0 << false;
    QTest::newRow("an auto-repeated Return never acts") << QStringList { "1500 RepeatReturn" } << 0 << false;
    // One real press at 100 ms, then 48 auto-repeated Returns from 150 to 2500 ms, as when the key
    // is held down.
    QTest::newRow("a held Return never acts")
        << QStringList { "100 Return" } + every50ms("RepeatReturn", 150, 2500) << 0 << false;
    // The typed characters, including the space, do not count as an earlier activation key: the
    // Return 400 ms later still acts.
    QTest::newRow("typing is no activation") << QStringList { "700 type", "1100 Return" } << 1 << false;
    QTest::newRow("Tab is no activation") << QStringList { "900 Tab", "1100 Return" } << 1 << false;
    // Tab moves the focus from the field to Ok, the next widget in tab order, and Space then
    // presses the focused button.
    QTest::newRow("Space on the button after a second")
        << QStringList { "100 Tab", "1200 Space" } << 1 << false;
    QTest::newRow("Space on the button at once") << QStringList { "100 Tab", "500 Space" } << 0 << false;
    QTest::newRow("a click at 0.2 s does not act") << QStringList { "200 click" } << 0 << false;
    QTest::newRow("a click after a second acts") << QStringList { "1200 click" } << 1 << false;
    // The second click comes 150 ms after the first, and only the first is counted.
    QTest::newRow("a double click acts once") << QStringList { "1200 click", "1350 click" } << 1 << false;
    QTest::newRow("a click 0.3 s after another does not")
        << QStringList { "900 click", "1200 click" } << 0 << false;
    QTest::newRow("a click into the field is no activation")
        << QStringList { "200 clickEdit", "1100 Return" } << 1 << false;
    // The dialog loses and regains activation at 900 ms. The Return 600 ms later, though well past
    // one second since the first showing, does not act.
    QTest::newRow("back in front counts as shown again")
        << QStringList { "900 reactivate", "1500 Return" } << 0 << false;
    // QDialog turns Escape into reject(), which needs no arming; rejected is counted once and Ok
    // never.
    QTest::newRow("Escape closes at once") << QStringList { "100 Escape" } << 0 << true;
}

void TestActivationGuard::script()
{
    QFETCH(QStringList, steps);
    QFETCH(int, acted);
    QFETCH(bool, closed);

    ConsentDialog dialog;
    // The spies are made before show(), so they see every click and rejection the script causes.
    QSignalSpy clicks(dialog.ok, &QPushButton::clicked);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    // Key events are sent to the window handle; they reach the focused widget only once the window
    // is active.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWindow *window = dialog.windowHandle();
    // `other` is declared outside the lambda so that it lives through all the steps. It is shown
    // and hidden only by the "reactivate" step.
    QWidget other; // another window of the desktop, for "reactivate"
    runSteps(steps, [&](const QString &action) {
        if (pressNamedKey(window, action))
            return;
        if (action == QLatin1String("type")) {
            // Each character's key code is its upper-case code point, the form Qt::Key values take
            // for letters: "п" is sent as U+041F. The space gets Key_Space, and every key carries
            // its character as text.
            for (const QChar c : QStringLiteral("па роль"))
                key(window, c == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key(c.toUpper().unicode()),
                    QString(c));
        } else if (action == QLatin1String("click"))
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centreIn(&dialog, dialog.ok));
        else if (action == QLatin1String("clickEdit"))
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centreIn(&dialog, dialog.edit));
        else if (action == QLatin1String("reactivate")) {
            other.show();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            other.hide();
            dialog.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
        } else
            QFAIL(qPrintable(action));
    });
    // The short wait lets events posted by the last step be processed before the spies are read.
    QTest::qWait(50);
    QCOMPARE(clicks.count(), acted);
    QCOMPARE(rejected.count(), closed ? 1 : 0);
    // Only the typing row contains the step "700 type", so the field's text is checked just there.
    if (steps.contains(QStringLiteral("700 type")))
        QCOMPARE(dialog.edit->text(), QStringLiteral("па роль"));
}

// The guard says when it is armed, so a dialog can show its consent button disabled until then.
void TestActivationGuard::armedSignal()
{
    ConsentDialog dialog;
    // The spy is attached before show(), so it records the emission that showing causes.
    QSignalSpy armed(dialog.guard, &ActivationGuard::armedChanged);
    QVERIFY(!dialog.guard->isArmed());
    QElapsedTimer clock;
    clock.start();
    dialog.show();
    // show() has emitted armedChanged synchronously at least once, and the last emission so far
    // says not armed.
    QVERIFY(armed.count() >= 1);
    QCOMPARE(armed.last().at(0).toBool(), false);
    // The check polls for up to 3 s until the last emission says armed.
    QTRY_VERIFY_WITH_TIMEOUT(!armed.isEmpty() && armed.last().at(0).toBool(), 3000);
    // Arming must not come sooner than the guard's own delay, measured from just before show().
    QVERIFY(clock.elapsed() >= ActivationGuard::armDelayMs);
    QVERIFY(dialog.guard->isArmed());
    dialog.hide();
    // Hiding disarms the guard at once, with no event loop pass in between.
    QVERIFY(!dialog.guard->isArmed());
}

// The site question: Yes and No without mnemonics, No the default with the focus.
void TestActivationGuard::questionButtons()
{
    // The expected texts below come from the Russian catalog installed in initTestCase.
    SiteQuestion question(QStringLiteral("May https://bank.example use the service?"));
    question.show();
    QVERIFY(QTest::qWaitForWindowActive(&question));
    QCOMPARE(question.windowTitle(), QString::fromUtf8("Внимание"));
    QCOMPARE(question.button(QMessageBox::Yes)->text(), QString::fromUtf8("Да"));
    QCOMPARE(question.button(QMessageBox::No)->text(), QString::fromUtf8("Нет"));
    // An empty shortcut on every button means that no letter key, with or without Alt, can press
    // one of them.
    for (QAbstractButton *button : question.buttons())
        QVERIFY2(button->shortcut().isEmpty(), qPrintable(button->text()));
    QCOMPARE(question.defaultButton(), question.button(QMessageBox::No));
    // The focus settles through events after activation, so it is polled rather than read once.
    QTRY_COMPARE(QApplication::focusWidget(), question.button(QMessageBox::No));
    QCOMPARE(question.textFormat(), Qt::PlainText);
    QVERIFY(question.windowFlags() & Qt::WindowStaysOnTopHint);
}

// Keys as a person (or a page) presses them on the question; `answer` is the button that closed it
// (NoButton: still open at the end).
void TestActivationGuard::questionAnswers_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("answer");

    // The three rows with Д, alone, later, or with Alt, all expect no answer: the letter of "Да"
    // never presses Yes.
    QTest::newRow("the letter of Yes at once") << QStringList { "200 de" } << int(QMessageBox::NoButton);
    QTest::newRow("the letter of Yes later") << QStringList { "1500 de" } << int(QMessageBox::NoButton);
    QTest::newRow("the letter of Yes with Alt") << QStringList { "1500 altde" } << int(QMessageBox::NoButton);
    QTest::newRow("Return at once") << QStringList { "200 Return" } << int(QMessageBox::NoButton);
    // No is both the default and the focused button, so an armed Return answers No.
    QTest::newRow("Return later answers No") << QStringList { "1200 Return" } << int(QMessageBox::No);
    // Tab moves the focus from No to Yes, and Return then presses the focused Yes.
    QTest::newRow("Tab, Return answers Yes")
        << QStringList { "1000 Tab", "1200 Return" } << int(QMessageBox::Yes);
    // The last Return of the stream is at 2000 ms; then come Д at 2100, Tab at 2600 and Return at
    // 2700. The final Return, 100 ms after the Tab and 700 ms after the stream, is expected to
    // answer Yes.
    QTest::newRow("a stream of Returns, then Tab, Return")
        << every50ms("Return", 0, 2000) + QStringList { "2100 de", "2600 Tab", "2700 Return" }
        << int(QMessageBox::Yes);
}

void TestActivationGuard::questionAnswers()
{
    QFETCH(QStringList, steps);
    QFETCH(int, answer);
    SiteQuestion question(QStringLiteral("May https://bank.example use the service?"));
    question.show();
    QVERIFY(QTest::qWaitForWindowActive(&question));
    QTRY_COMPARE(QApplication::focusWidget(), question.button(QMessageBox::No));
    QWindow *window = question.windowHandle();
    // The result starts as NoButton, so a question no button closed compares equal to the NoButton
    // rows.
    int result = QMessageBox::NoButton;
    // buttonClicked reports the button, and standardButton maps it back to Yes or No for the
    // comparison.
    connect(&question, &QMessageBox::buttonClicked, this,
        [&](QAbstractButton *button) { result = question.standardButton(button); });
    const auto de = Qt::Key(QChar(0x0414).unicode()); // Д, the key of д in the Russian layout
    runSteps(steps, [&](const QString &action) {
        if (pressNamedKey(window, action))
            return;
        if (action == QLatin1String("de"))
            key(window, de, QString::fromUtf8("д"));
        else if (action == QLatin1String("altde")) {
            QTest::sendKeyEvent(QTest::Press, window, de, QString::fromUtf8("д"), Qt::AltModifier);
            QTest::sendKeyEvent(QTest::Release, window, de, QString::fromUtf8("д"), Qt::AltModifier);
        } else
            QFAIL(qPrintable(action));
    });
    // Gives the click and the closing of the box time to be processed before the checks.
    QTest::qWait(100);
    QCOMPARE(result, answer);
    // The question must still be visible exactly when no button answered it.
    QCOMPARE(question.isVisible(), answer == QMessageBox::NoButton);
}

// Creates the application object and runs the private slots in their declared order, initTestCase
// first.
QTEST_MAIN(TestActivationGuard)
#include "tst_activationguard.moc"
