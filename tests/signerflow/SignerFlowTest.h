// The signing flow tests' fixture: key pairs in files and in the personal store, the Russian catalog,
// and every sign dialog answered from a script as a person would.
#pragma once

#include "CapturingLogger.h"
#include "ModalAnswerer.h"
#include "SigningKeys.h"
#include "TestSupport.h"

#include "platform/stores/CertContext.h"
#include "registry/SignSettings.h"
#include "signing/Signer.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QTextCodec>
#include <QTranslator>

using namespace testsupport;
using Ternvik::Signer;

namespace signerflowtest {

inline Ternvik::RememberedPasswords &remembered()
{
    return Signer::instance()->rememberedPasswords();
}

// A password kept as if typed in an earlier dialog of this computer with remembering on.
inline void rememberLocally(const QString &cert, const QString &password)
{
    remembered().remember(cert, Ternvik::RequestSite::local(), password, 1);
}

// What a person does with the sign dialog: per dialog the next answer, a password to type and
// Sign, or a null string to press Cancel.
struct DialogScript
{
    QStringList answers;
    int dialogs = 0;
    QStringList selectedCerts; // cert_or_fingerprint shown in each dialog
    QStringList wrongPasswordTexts; // what each dialog said of a refused password; empty: nothing
};

enum class Setup { Plain, FilesGone, RememberedFilesGone };

class SignerFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

protected:
    KeyPair makePair(const QString &name, const QString &password, int days = 365)
    {
        return makeKeyPair(dir, name, password, days);
    }
    void answerDialogs();
    // A certificate valid from 2020 to 2099 with a new key, `<name>.crt` and `<name>.key` in `dir`:
    // an authority signed by itself when `caName` is empty, else issued by `<caName>`.
    bool signBackdated(const QString &name, const QString &subject, const QString &caName);
    // An authority `caName` and a key file certificate `name` it issued (both made by signBackdated),
    // registered as the only and current entry. Returns the certificate's PEM, empty on failure.
    QString registerIssued(const QString &caName, const QString &name);
    bool verifies(const KeyPair &pair, const QByteArray &message, const QString &signature,
        const QString &digest = QStringLiteral("sha1"))
    {
        return verifiesRaw(pair, message, signature, digest);
    }

    QString dir;
    CapturingLogger *logger = nullptr;
    std::unique_ptr<Ternvik::Signer> signer; // over the real dialogs: Signer::instance()
    QTranslator translator;
    KeyPair enc, other, plain, stranger, store;
    QString storeFingerprint;
    // Every sign dialog and error box of every test is answered: a dialog nobody expected is
    // cancelled at once instead of waiting for its timeout.
    ModalAnswerer *answerer = nullptr;
    DialogScript script;
};

inline void SignerFlowTest::answerDialogs()
{
    answerer = new ModalAnswerer;
    answerer->setHandler([this](QWidget *w) {
        auto *dialog = qobject_cast<SignDialog *>(w);
        if (!dialog)
            return false;
        const int n = script.dialogs++;
        script.selectedCerts << dialog->selectedEntry().cert_or_fingerprint;
        const auto *wrong = w->findChild<QLabel *>(QStringLiteral("lWrongPassword"));
        script.wrongPasswordTexts << (wrong && wrong->isVisibleTo(w) ? wrong->text() : QString());
        const QString answer = n < script.answers.size() ? script.answers.at(n) : QString();
        if (answer.isNull()) {
            QTest::mouseClick(
                w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        } else {
            ModalAnswerer::typeInto(w, "lineEditPassword", answer);
            ModalAnswerer::confirm(w);
        }
        return true;
    });
}

inline void SignerFlowTest::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    QVERIFY(translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
    QCoreApplication::installTranslator(&translator);
    signer = std::make_unique<Ternvik::Signer>(std::make_shared<SignPromptDialogs>());
    logger = new CapturingLogger(true);
    answerDialogs();
    dir = testRoot() + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(dir));
    enc = makePair(QStringLiteral("enc"), QStringLiteral("right-pass"));
    other = makePair(QStringLiteral("other"), QStringLiteral("other-pass"));
    plain = makePair(QStringLiteral("plain"), QString());
    stranger = makePair(QStringLiteral("stranger"), QString());

    // A key pair in the personal store, its container protected by a PIN.
    store = makePair(QStringLiteral("store"), QString());
    store.password = QStringLiteral("store-pin");
    const ProcessResult imported = importToStore(store.cert, store.key, store.password);
    QVERIFY2(imported.ok(), imported.err.constData());
    storeFingerprint
        = QString::fromLatin1(QSslCertificate(readFile(store.cert)).digest(QCryptographicHash::Sha1).toHex());
}

inline void SignerFlowTest::init()
{
    QSettings().clear();
    SignSettings::instance().reload();
    registerEntries({}, QString());
    remembered().forgetAll();
    remembered().setClock(nullptr);
    Signer::instance()->setHash(QStringLiteral("sha1"));
    logger->reset();
    script = DialogScript();
    answerer->boxes.clear();
}

inline bool SignerFlowTest::signBackdated(const QString &name, const QString &subject, const QString &caName)
{
    const QString base = dir + QLatin1Char('/') + name;
    if (!openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-subj", subject,
                     "-out", base + ".csr" })
             .ok())
        return false;
    const QString caDir = base + QStringLiteral(".ca");
    QDir().mkpath(caDir);
    writeFile(caDir + QStringLiteral("/index.txt"), {});
    writeFile(caDir + QStringLiteral("/serial"), "2000\n");
    writeFile(caDir + QStringLiteral("/ca.cnf"),
        "[ca]\ndefault_ca=d\n[d]\ndir=" + caDir.toUtf8()
            + "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\ndefault_md=sha256\n"
              "policy=p\nunique_subject=no\n[p]\ncommonName=optional\n"
              "[authority]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n"
              "[leaf]\nbasicConstraints=CA:false\n");
    QStringList args = { "ca", "-batch", "-config", caDir + "/ca.cnf", "-in", base + ".csr", "-out",
        base + ".crt", "-notext", "-startdate", "20200101000000Z", "-enddate", "20991231000000Z" };
    if (caName.isEmpty())
        args << "-selfsign"
             << "-keyfile" << base + ".key"
             << "-extensions"
             << "authority";
    else
        args << "-cert" << dir + "/" + caName + ".crt"
             << "-keyfile" << dir + "/" + caName + ".key"
             << "-extensions"
             << "leaf";
    const ProcessResult result = openssl(args);
    QDir(caDir).removeRecursively();
    return result.ok();
}

inline QString SignerFlowTest::registerIssued(const QString &caName, const QString &name)
{
    if (!signBackdated(caName, QStringLiteral("/CN=") + caName, QString())
        || !signBackdated(name, QStringLiteral("/CN=") + name, caName))
        return QString();
    const QString issued = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    CertificateEntry entry = plain.entry();
    entry.key_or_name = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    entry.cert_or_fingerprint = issued;
    registerEntries({ entry }, issued);
    return QString::fromLatin1(QSslCertificate(readFile(issued)).toPem());
}

} // namespace signerflowtest

Q_DECLARE_METATYPE(signerflowtest::Setup)
