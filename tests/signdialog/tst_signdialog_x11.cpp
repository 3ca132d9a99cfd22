// The sign dialog on a real X display: how its details panel is laid out, and what it shows as the
// keyboard layout while the user switches layouts.
#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "TestSupport.h"

#include "registry/SignSettings.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"
#include "ui/WindowFront.h"

#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextTable>
#include <QTranslator>

#include <xcb/xcb.h>
// The XKB header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <memory>

using namespace testsupport;

namespace {

// The document the label lays its rich text out in (its text control's), at the label's width.
QTextDocument *shownDocument(QLabel *label)
{
    return label->findChild<QTextDocument *>();
}

// The first-column texts of the label's tables that take more than one line as shown.
QStringList wrappedLabels(QLabel *label)
{
    QStringList wrapped;
    QTextDocument *document = shownDocument(label);
    if (!document)
        return { QStringLiteral("no document") };
    const QList<QTextFrame *> frames = document->rootFrame()->childFrames();
    for (QTextFrame *frame : frames) {
        auto *table = qobject_cast<QTextTable *>(frame);
        if (!table)
            continue;
        for (int row = 0; row < table->rows(); ++row) {
            const QTextTableCell cell = table->cellAt(row, 0);
            const QTextBlock block = cell.firstCursorPosition().block();
            if (block.layout() && block.layout()->lineCount() > 1)
                wrapped << block.text();
        }
    }
    return wrapped;
}

// Saves a picture of the screen when SCREENSHOT_DIR names a folder.
void screenshot(const QString &name)
{
    const QString shots = qEnvironmentVariable("SCREENSHOT_DIR");
    if (shots.isEmpty())
        return;
    QTest::qWait(300);
    QVERIFY(QDir().mkpath(shots));
    QVERIFY(runProcess(QStringLiteral("import"), { "-window", "root", shots + "/" + name + ".png" }).ok());
}

// Switches the keyboard to a group of its keymap, as a desktop's layout switcher does.
bool lockGroup(int group)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool done = false;
    if (connection && !xcb_connection_has_error(connection)) {
        std::unique_ptr<xcb_xkb_use_extension_reply_t, decltype(&std::free)> version(
            xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), nullptr),
            &std::free);
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
            xcb_request_check(connection,
                xcb_xkb_latch_lock_state_checked(
                    connection, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, uint8_t(group), 0, 0, 0)),
            &std::free);
        done = version && version->supported && !error;
    }
    if (connection)
        xcb_disconnect(connection);
    return done;
}

} // namespace

class TestSignDialogX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void detailsLabelsStayOnOneLine_data();
    void detailsLabelsStayOnOneLine();
    void layoutLabelFollowsTheKeyboard();
    void raisingLeavesNoXErrors();
    void errorBoxesRaisedBeforeShown();

private:
    QString dir;
    CapturingLogger *logger = nullptr;
    QTranslator translator;
    CertificateEntry entry;
};

void TestSignDialogX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QVERIFY(translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&translator);
    logger = new CapturingLogger(true);
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    // A subject as Russian authorities issue them: long, with spaces to wrap at.
    entry.key_or_name = dir + QStringLiteral("/petrov.key");
    entry.cert_or_fingerprint = dir + QStringLiteral("/petrov.crt");
    QVERIFY(
        openssl({ "req", "-x509", "-utf8", "-newkey", "rsa:2048", "-nodes", "-keyout", entry.key_or_name,
                    "-out", entry.cert_or_fingerprint, "-days", "365", "-subj",
                    QStringLiteral("/CN=Петров Пётр Петрович/O=Общество с ограниченной ответственностью "
                                   "Тернвик/OU=Отдел электронного документооборота/L=Санкт-Петербург/C=RU") })
            .ok());
    entry.display_name = QStringLiteral("Петров Пётр Петрович");
    entry.type = CertificateType::OpenSSL;
}

void TestSignDialogX11::init()
{
    QSettings().clear();
    SignSettings::instance().reload();
    SignSettings::instance().setCertificates({ entry }, entry.cert_or_fingerprint, false, 0);
    logger->reset();
}

void TestSignDialogX11::detailsLabelsStayOnOneLine_data()
{
    QTest::addColumn<bool>("signing");
    QTest::newRow("configuration") << false;
    QTest::newRow("signing") << true;
}

// The details table gives its labels a fixed share of the panel: at the size the dialog opens
// with, "Действителен с" and "Действителен до" are not broken over two lines.
void TestSignDialogX11::detailsLabelsStayOnOneLine()
{
    QFETCH(bool, signing);
    SignDialog dialog(nullptr, signing);
    QStringList wrapped;
    QStringList labels;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        QTest::qWait(100);
        auto *info = w->findChild<QLabel *>(QStringLiteral("lCertInfo"));
        wrapped = wrappedLabels(info);
        if (QTextDocument *document = shownDocument(info))
            labels << document->toPlainText();
        screenshot(
            signing ? QStringLiteral("sign-dialog-signing") : QStringLiteral("sign-dialog-configuration"));
        w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        return true;
    });
    if (signing)
        dialog.showSigning();
    else
        dialog.showConfiguration();
    QCOMPARE(labels.size(), 1);
    QVERIFY2(labels.first().contains(QStringLiteral("Действителен с")), qPrintable(labels.first()));
    QVERIFY2(labels.first().contains(QStringLiteral("Действителен до")), qPrintable(labels.first()));
    QVERIFY2(wrapped.isEmpty(), qPrintable(wrapped.join(QLatin1Char('|'))));
}

// The label beside the password shows the X keyboard's active layout, and follows it while the
// dialog is open: a new keymap (setxkbmap) and a switch between the groups of one keymap.
void TestSignDialogX11::layoutLabelFollowsTheKeyboard()
{
    const auto setxkbmap
        = [](const QStringList &args) { return runProcess(QStringLiteral("setxkbmap"), args).ok(); };
    QVERIFY(setxkbmap({ QStringLiteral("us") }));
    SignDialog dialog(nullptr, true);
    QStringList seen; // text and tool tip of the label at each step
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        auto *label = w->findChild<QLabel *>(QStringLiteral("lLang"));
        const auto waitFor = [&](const QString &text) {
            for (int i = 0; i < 300 && label->text() != text; ++i)
                QTest::qWait(10);
            seen << label->text() + QLatin1Char('/') + label->toolTip();
        };
        waitFor(QStringLiteral("US"));
        screenshot(QStringLiteral("layout-us"));
        if (setxkbmap({ QStringLiteral("ru") }))
            waitFor(QStringLiteral("RU"));
        screenshot(QStringLiteral("layout-ru"));
        if (setxkbmap({ "-layout", "us,ru", "-option", "", "-option", "grp:caps_toggle" }))
            waitFor(QStringLiteral("US"));
        if (lockGroup(1))
            waitFor(QStringLiteral("RU"));
        if (lockGroup(0))
            waitFor(QStringLiteral("US"));
        w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        return true;
    });
    dialog.showSigning();
    setxkbmap({ QStringLiteral("us") });
    QCOMPARE(seen,
        QStringList({ "US/English (US)", "RU/Russian", "US/English (US)", "RU/Russian", "US/English (US)" }));
}

// The sign dialog brought to the front again and again, as the service does while it waits for the
// user: Qt's X connection reports no error (a BadWindow would name a window that is gone).
void TestSignDialogX11::raisingLeavesNoXErrors()
{
    SignDialog dialog(nullptr, true);
    bool focused = true;
    bool raised = true;
    ModalAnswerer answerer([&](QWidget *w) {
        if (w != &dialog)
            return false;
        for (int i = 0; i < 5; ++i) {
            raised = raised && bringWindowToFront(w);
            QTest::qWait(150);
            focused = focused && w->isActiveWindow();
        }
        QTest::qWait(1000); // the errors of the last requests arrive with later events
        w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        return true;
    });
    dialog.showSigning();
    QVERIFY(raised);
    QVERIFY(focused);
    QCOMPARE(logger->texts().filter(QStringLiteral("BadWindow")), QStringList());
    QCOMPARE(logger->texts().filter(QStringLiteral("XCB error")), QStringList());
}

// The error box of the signing flow is brought to the front before it shows, one after the other.
void TestSignDialogX11::errorBoxesRaisedBeforeShown()
{
    int answered = 0;
    ModalAnswerer answerer([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box)
            return false;
        QTest::qWait(300);
        box->button(QMessageBox::Ok)->click();
        ++answered;
        return true;
    });
    for (int i = 0; i < 5; ++i)
        SignPromptDialogs().showError(QStringLiteral("Ошибка подписи %1").arg(i));
    QTest::qWait(1000);
    QCOMPARE(answered, 5);
    QCOMPARE(logger->texts().filter(QStringLiteral("XCB error")), QStringList());
}

QTEST_MAIN(TestSignDialogX11)
#include "tst_signdialog_x11.moc"
