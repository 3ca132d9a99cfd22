// The sign dialog tests' fixture: keys made once, the Russian catalog, settings and registry cleared
// before each case, and the helpers that drive file choosers and combo boxes.
#pragma once

#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "registry/SignSettings.h"
#include "signing/RememberedPasswords.h"
#include "signing/Signer.h"
#include "ui/AddOpenSSLKeyDialog.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSslCertificate>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

using namespace testsupport;
using Ternvik::SignMessage;

namespace signdialogtest {

// The site of an Origin header; empty or "local" is this computer.
inline Ternvik::RequestSite siteOf(const QByteArray &origin)
{
    // Empty or "local" gives the local site. Every other value, "null" included, is parsed as an
    // Origin header with an empty second header, so data rows can name either kind of requester as
    // plain bytes.
    if (origin.isEmpty() || origin == "local")
        return Ternvik::RequestSite::local();
    return Ternvik::RequestSite::fromHeaders(origin, QByteArray());
}

// Types a full path into a file chooser and presses Return.
inline void chooseFile(QWidget *fileDialog, const QString &path)
{
    // Needs the Qt widget file dialog, which has a line edit named fileNameEdit. If that edit is
    // absent, QVERIFY records a failure and returns before typing. Return accepts the typed
    // absolute path.
    auto *edit = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, path);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Returns item texts in row order, so one comparison checks both the entries and their sorting.
inline QStringList comboTexts(QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

class SignDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

public slots:
    // initTestCase registers this slot as the handler for file URLs. QDesktopServices::openUrl on
    // a file URL therefore lands here instead of opening anything, and tests compare openedUrls.
    void recordOpenedUrl(const QUrl &url) { openedUrls.append(url); }

protected:
    KeyPair makePair(const QString &name, const QString &cn);

    QString dir;
    CapturingLogger *logger = nullptr;
    QTranslator translator;
    QList<QUrl> openedUrls;
    KeyPair alpha, beta, gamma;
};

inline KeyPair SignDialogTest::makePair(const QString &name, const QString &cn)
{
    return makeKeyPair(dir, name, QString(), 365, cn);
}

// Runs once per binary. The organization and application names decide where QSettings keeps its
// data. The Russian catalog must load for the translated texts compared later. The three pairs are
// made once under testRoot()/keys and shared by the cases.
inline void SignDialogTest::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QVERIFY(translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&translator);
    logger = new CapturingLogger(true);
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    alpha = makePair(QStringLiteral("alpha"), QStringLiteral("Alpha Signer"));
    beta = makePair(QStringLiteral("beta"), QStringLiteral("Beta Signer"));
    gamma = makePair(QStringLiteral("gamma"), QStringLiteral("Gamma Signer"));
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpenedUrl");
}

// Runs before each test function so no case sees another's state. It wipes and rereads the
// settings, registers no entries and no current one, makes the signer forget remembered passwords,
// and clears the log and the opened URLs.
inline void SignDialogTest::init()
{
    QSettings().clear();
    SignSettings::instance().reload();
    registerEntries({}, QString());
    Ternvik::Signer::instance()->rememberedPasswords().forgetAll();
    logger->reset();
    openedUrls.clear();
}

} // namespace signdialogtest
