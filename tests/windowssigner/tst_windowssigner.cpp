/*
 * Exercises WindowsSigner end to end against a certificate imported into the store: raw and PKCS#7
 * signatures are checked with OpenSSL against that certificate's public key, the answer map for
 * the page is inspected, and error texts are compared in both source and Russian wording.
 * initTestCase creates and imports the "signer" certificate once, and later tests read dir,
 * certFile, fingerprint and publicKeyFile from those fields. The timeout and focus tests use
 * BlockingSetup, which registers a BlockingProvider whose context stalls signing until a predicate
 * holds or blockMs passes. cleanup removes any translator a test installed, and timed-out workers
 * are reaped before a provider is unregistered.
 */
#include "ScriptedSignPrompt.h"
#include "TestSupport.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/desktop/WindowLayer.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"
#include "signing/SafePerformer.h"
#include "signing/SignError.h"
#include "signing/Signer.h"
#include "signing/WindowsSigner.h"
#include "ui/SignPromptDialogs.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSslCertificate>
#include <QTextCodec>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>

using namespace testsupport;

namespace {

// Selects which WindowsSigner entry point a data row drives; SignData and SignAll are only used by
// unknownFingerprint.
enum Operation { Sign, SignData, SignPkcs7Data, SignPkcs7Text, SignAll };

// Has characters outside Latin-1, so the rows can tell the Windows-1251 bytes signed by raw
// signing and signPKCS7Text apart from the UTF-8 bytes signed by sign with method 4.
const QString CyrillicText = QString::fromUtf8("Платёжное поручение №42 на 1 000,00 руб.");

QByteArray binaryBytes()
{
    QByteArray bytes;
    // 300 values of (i * 37) & 0xFF; for example, i = 7 gives 259 & 0xFF = 3. Because 37 is odd,
    // the first 256 values cover every byte value once, so the message holds every possible byte.
    for (int i = 0; i < 300; ++i)
        bytes.append(char((i * 37) & 0xFF));
    // One more explicit zero byte ends the data, giving 301 bytes in all.
    bytes.append('\0');
    return bytes;
}

QByteArray windows1251(const QString &text)
{
    // The single-byte code page form that the raw rows and the signPKCS7Text row expect to be
    // signed.
    return QTextCodec::codecForName("windows-1251")->fromUnicode(text);
}

// A provider whose hash signing blocks until a condition holds (or a deadline passes), as a token
// provider does while its PIN window waits for the user. It signs with a real key.
class BlockingProvider : public platform::CryptoProvider
{
public:
    // Used to register the provider, to name it in the store's key info, and to unregister it in
    // BlockingSetup's destructor.
    static constexpr const char *Name = "Test Blocking Token Provider";

    // The key is only borrowed. BlockingSetup keeps it in its key member and drops the provider
    // first in its destructor.
    explicit BlockingProvider(EVP_PKEY *aKey)
        : key(aKey)
    {
    }

    QString name() const override { return QString::fromLatin1(Name); }
    quint32 type() const override { return platform::win::PROV_RSA_FULL; }
    platform::Result<std::shared_ptr<platform::ProviderContext>> acquireContext(
        const QString &container, quint32) override;

    EVP_PKEY *key;
    // When empty, signHash waits the whole blockMs before signing.
    std::function<bool()> readyToSign; // polled while signing; signs once it is true
    // Upper bound in milliseconds for both waits. With zero, the QDeadlineTimer in signHash has
    // already expired, so signing proceeds at once.
    int blockMs = 0;
    std::atomic<bool> blockKeyUse { false }; // handing out the private key blocks too (message signing)
    // Counts only AT_KEYEXCHANGE signHash calls. It is atomic because workers abandoned on timeout
    // still add to it after the test thread has moved on.
    std::atomic<int> signCalls { 0 };
};

// One context per acquireContext call. It reads the provider's tuning fields at each call, so
// settings changed after the context was acquired still apply.
class BlockingContext : public platform::ProviderContext
{
public:
    BlockingContext(BlockingProvider *aProvider, const QString &aContainer)
        : provider(aProvider)
        , container(aContainer)
    {
    }

    QString providerName() const override { return provider->name(); }
    quint32 providerType() const override { return provider->type(); }
    QString containerName() const override { return container; }
    bool supportsHash(quint32 algId) const override
    {
        return algId == platform::win::CALG_SHA1 || algId == platform::win::CALG_SHA_256;
    }
    quint32 keySpec() const override { return platform::win::AT_KEYEXCHANGE; }
    platform::Result<platform::EvpPkeyPtr> publicKey() const override { return share(); }
    platform::Result<platform::EvpPkeyPtr> privateKey(quint32 spec) override
    {
        // Only the AT_KEYEXCHANGE key exists; any other spec fails with NTE_NO_KEY.
        if (spec != platform::win::AT_KEYEXCHANGE)
            return platform::Failure { platform::win::NTE_NO_KEY };
        // This sleep ignores readyToSign and always lasts blockMs, so a caller that needs the
        // private key is held up, which is what pkcs7Timeout relies on.
        if (provider->blockKeyUse)
            QThread::msleep(provider->blockMs);
        return share();
    }
    // The PIN is accepted and ignored.
    platform::Status setSignaturePin(const QByteArray &) override { return {}; }
    platform::Status generateKey(quint32, int, bool) override
    {
        return platform::Failure { platform::win::NTE_NOT_SUPPORTED };
    }
    platform::Status importKey(EVP_PKEY *, quint32) override
    {
        return platform::Failure { platform::win::NTE_NOT_SUPPORTED };
    }

    // For AT_KEYEXCHANGE it polls every 5 ms until readyToSign returns true or blockMs passes,
    // then always signs with the real key. A worker whose caller already timed out therefore still
    // finishes and counts its call.
    bool signHash(const platform::HashObject &hash, quint32 spec, QByteArray *signature) override
    {
        if (spec == platform::win::AT_KEYEXCHANGE) {
            ++provider->signCalls;
            QDeadlineTimer deadline(provider->blockMs);
            while (!deadline.hasExpired() && !(provider->readyToSign && provider->readyToSign()))
                QThread::msleep(5);
        }
        return platform::ProviderContext::signHash(hash, spec, signature);
    }

private:
    platform::EvpPkeyPtr share() const
    {
        // Each returned EvpPkeyPtr owns the reference added here and releases only that one, so
        // the provider's own reference survives.
        EVP_PKEY_up_ref(provider->key);
        return platform::EvpPkeyPtr(provider->key);
    }

    BlockingProvider *provider;
    QString container;
};

platform::Result<std::shared_ptr<platform::ProviderContext>> BlockingProvider::acquireContext(
    const QString &container, quint32)
{
    // The context keeps a raw pointer to the provider, so the provider must outlive every worker.
    // BlockingSetup reaps abandoned workers before releasing it.
    return std::make_shared<BlockingContext>(this, container);
}

QString sha1Fingerprint(const QString &certFile)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(certFile);
    // Lower-case hex SHA-1 of the first certificate in the file, 40 characters long, or an empty
    // string if the file gives no certificate.
    return certs.isEmpty() ? QString()
                           : QString::fromLatin1(certs.first().digest(QCryptographicHash::Sha1).toHex());
}

// A top-level widget that counts the mouse presses it receives.
class ClickTarget : public QWidget
{
public:
    int presses = 0;

protected:
    // The focus test compares these counts to see which of two windows received presses.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

} // namespace

// Lets Operation serve as a QTest column type and be read with QFETCH.
Q_DECLARE_METATYPE(Operation)

class TestWindowsSigner : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The PIN-window watcher raises windows through the prompt of the real dialogs.
        dialogSigner = std::make_unique<Ternvik::Signer>(std::make_shared<SignPromptDialogs>());
        // The certificate, key and public key files all live here, and BlockingSetup writes its
        // own files next to them.
        dir = testRoot();
        QVERIFY(makeSelfSigned(dir, QStringLiteral("signer"), QStringLiteral("/CN=Store Signer")));
        certFile = dir + QStringLiteral("/signer.crt");
        const ProcessResult imported = importToStore(certFile, dir + QStringLiteral("/signer.key"));
        QVERIFY2(imported.ok(), imported.err.constData());
        fingerprint = sha1Fingerprint(certFile);
        // A 40-character value confirms the file parsed and yielded a hex SHA-1.
        QCOMPARE(fingerprint.size(), 40);
        const ProcessResult listed
            = runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")), { "list" });
        // The store's command-line tool must list the new fingerprint, which shows the import
        // reached the store the signer searches.
        QVERIFY2(listed.out.contains(fingerprint.toLatin1()), listed.out.constData());

        publicKeyFile = dir + QStringLiteral("/signer.pub");
        // The PEM public key extracted here is what verifyRaw checks raw signatures against by
        // default.
        const ProcessResult pub = openssl({ "x509", "-in", certFile, "-pubkey", "-noout" });
        QVERIFY(pub.ok());
        QVERIFY(writeFile(publicKeyFile, pub.out));
    }

    // QtTest runs this after every test function and data row, so a Russian catalog never carries
    // over into later rows.
    void cleanup()
    {
        if (translator) {
            QCoreApplication::removeTranslator(translator.get());
            translator.reset();
        }
    }

    void signsRaw_data()
    {
        // method is passed straight to sign. signedBytes are the exact bytes the signature must
        // verify over, which differ from the message when it is text.
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("upperCase");
        QTest::addColumn<QVariant>("message");
        QTest::addColumn<QByteArray>("signedBytes");

        QTest::newRow("text, any method, sha1")
            << 0 << "sha1" << false << QVariant(CyrillicText) << windows1251(CyrillicText);
        QTest::newRow("text, store method, sha256")
            << 3 << "sha256" << false << QVariant(CyrillicText) << windows1251(CyrillicText);
        QTest::newRow("bytes, sha1") << 0 << "sha1" << false << QVariant(binaryBytes()) << binaryBytes();
        QTest::newRow("bytes, sha256") << 3 << "sha256" << false << QVariant(binaryBytes()) << binaryBytes();
        // An upper-case fingerprint must still find the certificate, so the lookup does not depend
        // on hex case.
        QTest::newRow("upper-case fingerprint")
            << 1 << "sha256" << true << QVariant(QStringLiteral("abc")) << QByteArray("abc");
    }

    void signsRaw()
    {
        QFETCH(int, method);
        QFETCH(QString, hash);
        QFETCH(bool, upperCase);
        QFETCH(QVariant, message);
        QFETCH(QByteArray, signedBytes);

        WindowsSigner signer;
        // An empty password is accepted together with the other parameters.
        signer.setParameters({ { "cert", upperCase ? fingerprint.toUpper() : fingerprint }, { "hash", hash },
            { "password", QString() } });
        const QString signature = signer.sign(method, message, QString());
        QVERIFY(!signature.isEmpty());
        QVERIFY2(verifyRaw(signature, signedBytes, hash), qPrintable(signature));

        const QVariantMap answer = signer.getParametersForAnswer();
        QCOMPARE(answer.value("hash").toString(), hash);
        // The same algorithm identifier is expected for both the sha1 and the sha256 rows.
        QCOMPARE(answer.value("algorithm").toString(), QStringLiteral("1.2.840.113549.1.1.11"));
        QVERIFY(!answer.value("provider").toString().isEmpty());
        // Comparing parsed certificates makes the check independent of PEM line layout.
        QCOMPARE(QSslCertificate(answer.value("cert_body").toString().toLatin1()),
            QSslCertificate::fromPath(certFile).first());
    }

    // The verification is meaningful: a signature does not verify over other bytes.
    void rawSignatureDoesNotVerifyOtherBytes()
    {
        WindowsSigner signer;
        signer.setParameters({ { "cert", fingerprint }, { "hash", "sha256" } });
        const QString signature = signer.signData("original");
        QVERIFY(verifyRaw(signature, "original", "sha256"));
        // Changing the case of one letter must break verification.
        QVERIFY(!verifyRaw(signature, "originaL", "sha256"));
    }

    void signsPkcs7_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QVariant>("message");
        QTest::addColumn<QByteArray>("signedBytes");

        // Text given to sign with method 4 is expected to be signed as UTF-8, unlike the raw rows
        // and signPKCS7Text.
        QTest::newRow("sign, text as UTF-8")
            << Sign << "sha1" << QVariant(CyrillicText) << CyrillicText.toUtf8();
        QTest::newRow("sign, bytes") << Sign << "sha256" << QVariant(binaryBytes()) << binaryBytes();
        QTest::newRow("signPKCS7Data")
            << SignPkcs7Data << "sha256" << QVariant(binaryBytes()) << binaryBytes();
        QTest::newRow("signPKCS7Text, Windows-1251")
            << SignPkcs7Text << "sha1" << QVariant(CyrillicText) << windows1251(CyrillicText);
    }

    void signsPkcs7()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, hash);
        QFETCH(QVariant, message);
        QFETCH(QByteArray, signedBytes);

        WindowsSigner signer;
        signer.setParameters({ { "cert", fingerprint }, { "hash", hash } });
        QString signature;
        if (operation == Sign)
            signature = signer.sign(4, message, QString());
        else if (operation == SignPkcs7Data)
            signature = signer.signPKCS7Data(message.toByteArray());
        else
            signature = signer.signPKCS7Text(message.toString());
        QVERIFY(!signature.isEmpty());
        QVERIFY(verifyPkcs7(signature, signedBytes));
        // One appended byte must fail verification, so the detached check really covers the
        // content.
        QVERIFY(!verifyPkcs7(signature, signedBytes + "x"));
    }

    // One operation over several methods: signatures in method order, then message order.
    void signsAll()
    {
        WindowsSigner signer;
        signer.setParameters({ { "cert", fingerprint }, { "hash", "sha256" } });
        // QMap iterates keys in ascending order, so method 0 comes before 4 even though it is
        // inserted second. That gives two raw signatures first, then the PKCS#7 one.
        QMap<int, QVariantList> messages;
        messages.insert(4, { QVariant(QStringLiteral("pkcs7 text")) });
        messages.insert(0, { QVariant(CyrillicText), QVariant(binaryBytes()) });
        const QStringList signatures = signer.signAll(messages);
        QCOMPARE(signatures.size(), 3);
        QVERIFY(verifyRaw(signatures.at(0), windows1251(CyrillicText), "sha256"));
        QVERIFY(verifyRaw(signatures.at(1), binaryBytes(), "sha256"));
        QVERIFY(verifyPkcs7(signatures.at(2), "pkcs7 text"));
    }

    // A certificate given as PEM is signed with by its own fingerprint, whatever "cert" says.
    void signsWithTheGivenCertificate()
    {
        WindowsSigner signer;
        // The "cert" value names no stored certificate, so a signature that verifies shows the
        // PEM's own fingerprint was used.
        signer.setParameters({ { "cert", QString(40, QLatin1Char('0')) } });
        const QString pem = QString::fromLatin1(readFile(certFile));
        const QString signature = signer.sign(0, QStringLiteral("abc"), pem);
        // No hash parameter was given; answerBeforeSigning shows the default is sha1.
        QVERIFY(verifyRaw(signature, "abc", "sha1"));
    }

    void answerBeforeSigning_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("withPassword");
        QTest::newRow("known, password") << true << true;
        QTest::newRow("known, no password") << true << false;
        QTest::newRow("not in the store") << false << false;
    }

    void answerBeforeSigning()
    {
        QFETCH(bool, known);
        QFETCH(bool, withPassword);
        WindowsSigner signer;
        // 40 hex characters that match no certificate in the store.
        QVariantMap parameters { { "cert", known ? fingerprint : QString(40, QLatin1Char('a')) } };
        if (withPassword)
            parameters.insert("password", "1234");
        signer.setParameters(parameters);
        // The PIN the signer was given never goes back to the page.
        const QVariantMap answer = signer.getParametersForAnswer();
        // A QVariantMap's keys come back sorted, so this also asserts there is no password key,
        // even in the row that sets one. An unknown fingerprint gives an empty cert_body rather
        // than an exception.
        QCOMPARE(answer.keys(), QStringList({ "cert_body", "hash" }));
        QCOMPARE(answer.value("hash").toString(), QStringLiteral("sha1"));
        if (known)
            QCOMPARE(QSslCertificate(answer.value("cert_body").toString().toLatin1()),
                QSslCertificate::fromPath(certFile).first());
        else
            QCOMPARE(answer.value("cert_body").toString(), QString());
    }

    void missingCertificateParameter_data()
    {
        QTest::addColumn<bool>("russian");
        QTest::addColumn<QString>("expected");
        QTest::newRow("source text") << false << "Not found parameter cert.";
        QTest::newRow("Russian catalog") << true << QString::fromUtf8("Не найден параметр cert.");
    }

    void missingCertificateParameter()
    {
        QFETCH(bool, russian);
        QFETCH(QString, expected);
        // The translator must be installed before the error is raised, so the thrown text is in
        // the installed catalog's wording.
        if (russian)
            installRussian();
        WindowsSigner signer;
        try {
            // Other parameters, even a password and a path, do not stand in for a missing "cert";
            // setParameters itself throws.
            signer.setParameters({ { "hash", "sha256" }, { "password", "x" }, { "path", "/tmp/key.pem" } });
            QFAIL("no exception");
        } catch (const Ternvik::SignError &error) {
            const QString &text = error.text();
            QCOMPARE(text, expected);
        }
    }

    void unknownFingerprint_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("russian");
        QTest::addColumn<QString>("expected");

        const QString unknown = QString(40, QLatin1Char('b'));
        const QString notFound = QStringLiteral("Certificate [%1] is not found.").arg(unknown);
        // sign and signAll wrap the lookup failure with "Unable to load certificate."; the
        // single-purpose methods use the other wording. Both are compared character for character,
        // including their final punctuation.
        const QString multi = QStringLiteral("Sign error: %1\nUnable to load certificate.").arg(notFound);
        const QString single = QStringLiteral("Sign error: %1\nFailed to load certificate..").arg(notFound);
        QTest::newRow("sign raw") << Sign << 0 << false << multi;
        QTest::newRow("sign pkcs7") << Sign << 4 << false << multi;
        // signAll fails the same way when called with method 3.
        QTest::newRow("signAll") << SignAll << 3 << false << multi;
        QTest::newRow("signData") << SignData << 0 << false << single;
        QTest::newRow("signPKCS7Data") << SignPkcs7Data << 0 << false << single;
        QTest::newRow("signPKCS7Text") << SignPkcs7Text << 0 << false << single;
        QTest::newRow("sign raw, Russian catalog")
            << Sign << 0 << true
            << QString::fromUtf8("Ошибка подписи: %1\nНе удалось загрузить сертификат.").arg(notFound);
    }

    void unknownFingerprint()
    {
        QFETCH(Operation, operation);
        QFETCH(int, method);
        QFETCH(bool, russian);
        QFETCH(QString, expected);
        if (russian)
            installRussian();

        WindowsSigner signer;
        // 40 'b' characters are well-formed hex but match no stored certificate, so every row
        // reaches the lookup failure.
        signer.setParameters({ { "cert", QString(40, QLatin1Char('b')) } });
        try {
            switch (operation) {
            case Sign:
                signer.sign(method, QStringLiteral("abc"), QString());
                break;
            case SignData:
                signer.signData("abc");
                break;
            case SignPkcs7Data:
                signer.signPKCS7Data("abc");
                break;
            case SignPkcs7Text:
                signer.signPKCS7Text(QStringLiteral("abc"));
                break;
            case SignAll:
                // A map with a single method and a single message.
                signer.signAll({ { method, { QVariant(QStringLiteral("abc")) } } });
                break;
            }
            QFAIL("no exception");
        } catch (const Ternvik::SignError &error) {
            const QString &text = error.text();
            QCOMPARE(text, expected);
        }
    }

    // A provider that blocks past the time limit: the single raw signature reports "Sign timeout";
    // the path of the signing flow yields an empty signature; the worker is left to end later.
    void providerTimeout()
    {
        BlockingSetup blocking(this);
        QVERIFY(blocking.ok);
        // The provider blocks for 1500 ms, ten times the 150 ms task limit set next, so every call
        // here times out.
        blocking.provider->blockMs = 1500;
        CryptoHelper::setTaskTimeLimit(150);

        WindowsSigner signer;
        signer.setParameters({ { "cert", blocking.fingerprint } });
        QElapsedTimer clock;
        clock.start();
        try {
            signer.signData("abc");
            QFAIL("no exception");
        } catch (const Ternvik::SignError &error) {
            const QString &text = error.text();
            QCOMPARE(text, QStringLiteral("Sign timeout"));
        }
        // Staying under 1400 ms, below the 1500 ms block, shows the call returned without waiting
        // for the provider.
        QVERIFY(clock.elapsed() < 1400);
        // The second call also times out, but this path returns an empty string instead of
        // throwing.
        QCOMPARE(signer.sign(0, QStringLiteral("abc"), QString()), QString());

        // The default limit is restored before reaping so later tests run with it. Reaping waits
        // up to 10 s for the two stalled workers, and signCalls being 2 shows both reached the
        // provider.
        CryptoHelper::setTaskTimeLimit(CryptoHelper::SignTimeoutMs);
        QVERIFY(SafePerformer::reapAbandoned(10000));
        QCOMPARE(blocking.provider->signCalls.load(), 2);
    }

    // PKCS#7 signing runs under the same limit: a provider that blocks ends the operation silently
    // (the integer result -256), and the signing flow answers false without an error box.
    void pkcs7Timeout()
    {
        BlockingSetup blocking(this);
        QVERIFY(blocking.ok);
        blocking.provider->blockMs = 1500;
        // The private-key handout blocks too, so the PKCS#7 paths stall even if they never call
        // signHash.
        blocking.provider->blockKeyUse = true;
        CryptoHelper::setTaskTimeLimit(150);

        WindowsSigner signer;
        signer.setParameters({ { "cert", blocking.fingerprint } });
        const std::function<void()> operations[] = {
            [&]() { signer.signPKCS7Data("abc"); },
            [&]() { signer.signPKCS7Text(QStringLiteral("abc")); },
            [&]() { signer.sign(4, QStringLiteral("abc"), QString()); },
        };
        for (const auto &operation : operations) {
            QElapsedTimer clock;
            clock.start();
            try {
                operation();
                QFAIL("no exception");
            } catch (const Ternvik::SignAbort &abort) {
                QCOMPARE(abort.code(), CryptoHelper::TimeoutResult);
            }
            // Each of the three operations must give up well before the 1500 ms block ends.
            QVERIFY(clock.elapsed() < 1400);
        }

        // Through the signing flow: a remembered PIN, so nothing is asked; the timeout shows nothing.
        CertificateEntry entry;
        entry.key_or_name = QStringLiteral("blocker");
        entry.cert_or_fingerprint = blocking.fingerprint;
        entry.type = CertificateType::WindowsCert;
        // Registers the blocking certificate as a store-backed entry in the settings, so the
        // signing flow can find it by fingerprint.
        SignSettings::instance().setCertificates({ entry }, blocking.fingerprint, true, 5);
        const auto scripted = std::make_shared<ScriptedSignPrompt>();
        Ternvik::Signer scriptedSigner(scripted);
        // A PIN remembered for the local site means the flow has no reason to prompt, so any entry
        // in asked would be unexpected.
        scriptedSigner.rememberedPasswords().remember(
            blocking.fingerprint, Ternvik::RequestSite::local(), QStringLiteral("pin"), 1);
        QStringList certs = { QString() };
        QStringList result;
        // One message under method 4 with an empty certificate slot. The timeout must make the
        // whole request fail without adding anything to result.
        const bool signedAll = scriptedSigner.signArray2({ 4 }, { 0 }, { "abc" }, certs, result);
        QVERIFY(!signedAll);
        QVERIFY(scripted->asked.isEmpty());
        QVERIFY(scripted->errors.isEmpty());
        QVERIFY(result.isEmpty());

        CryptoHelper::setTaskTimeLimit(CryptoHelper::SignTimeoutMs);
        // Restores the default limit, then waits for the abandoned PKCS#7 workers before
        // BlockingSetup unregisters the provider.
        QVERIFY(SafePerformer::reapAbandoned(10000));
    }

    // While the provider waits for its PIN window, the GUI thread is blocked; the signer's window
    // watcher still gives that window the X input focus, and the signature completes. The focus is
    // read from the X server, so this needs a display (test_windowssigner_xvfb runs it).
    void pinWindowComesForwardDuringSigning()
    {
        // Both focus reads and window handles need an X server; other platforms skip the test.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display");
        // Asks the X server which window has focus; 0 means the query failed.
        const auto xFocus = []() -> platform::WindowHandle {
            const ProcessResult result
                = runProcess(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") });
            return result.ok() ? platform::WindowHandle(result.out.trimmed().toULongLong()) : 0;
        };
        BlockingSetup blocking(this);
        QVERIFY(blocking.ok);
        ClickTarget pin;
        pin.setWindowTitle(QStringLiteral("eToken PKI Client - Log on"));
        pin.resize(200, 120);
        pin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pin));
        // Focus is later compared against this native handle of the PIN window.
        const platform::WindowHandle handle = platform::windowHandle(&pin);
        // The browser has the foreground when the provider opens its window.
        ClickTarget browser;
        browser.setWindowTitle(QStringLiteral("Web terminal"));
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        // --sync waits until the browser window actually has focus, and QTRY_COMPARE confirms it
        // before signing starts.
        QVERIFY(runProcess(QStringLiteral("xdotool"),
            { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(browser.winId()) })
                    .ok());
        QTRY_COMPARE(xFocus(), platform::windowHandle(&browser));
        // readyToSign only turns true once the PIN window holds X focus. If nothing raises it,
        // signing takes the full 5000 ms and fails the 4000 ms check below.
        blocking.provider->blockMs = 5000;
        // The provider signs once the X server gives its window the focus, while the GUI thread waits.
        blocking.provider->readyToSign = [handle, xFocus]() { return xFocus() == handle; };

        // Raised through the real dialogs' prompt, as the signing flow does.
        const auto dialogs = std::make_shared<SignPromptDialogs>();
        // The callback lets the signer raise a window while its own thread is blocked in signing.
        WindowsSigner signer(
            [dialogs](platform::WindowHandle window) { return dialogs->bringToFront(window); });
        signer.setParameters({ { "cert", blocking.fingerprint }, { "hash", "sha256" } });
        QElapsedTimer clock;
        clock.start();
        const QString signature = signer.sign(0, QStringLiteral("abc"), QString());
        QVERIFY2(clock.elapsed() < 4000, "the PIN window was not brought forward");
        QVERIFY(verifyRaw(signature, "abc", "sha256", blocking.publicKeyFile));
        QCOMPARE(platform::foregroundWindow(), handle);
        // Exactly one press reaches the PIN window and none reaches the browser.
        QTRY_COMPARE(pin.presses, 1);
        QCOMPARE(browser.presses, 0);
        QVERIFY(pin.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(xFocus(), handle);
    }

private:
    // A certificate in "MY" whose key is held by a BlockingProvider.
    struct BlockingSetup
    {
        // Each failed step returns early and leaves ok false. The order is: parse the key,
        // register the provider, add the certificate to "MY", link it to the provider's container
        // through the key info, then write the public key file.
        explicit BlockingSetup(TestWindowsSigner *test)
        {
            const QString dir = test->dir;
            if (!makeSelfSigned(dir, QStringLiteral("blocker"), QStringLiteral("/CN=Blocking Token")))
                return;
            const QByteArray keyPem = readFile(dir + QStringLiteral("/blocker.key"));
            // The temporary memory BIO lives until the end of the full expression, which covers
            // the read.
            key.reset(
                PEM_read_bio_PrivateKey(platform::ossl::memoryBio(keyPem).get(), nullptr, nullptr, nullptr));
            if (!key)
                return;
            provider = std::make_shared<BlockingProvider>(key.get());
            // The provider is registered before the store points at it, so key lookups through the
            // new key info find it.
            platform::providers::registerProvider(provider);
            const QSslCertificate certificate
                = QSslCertificate::fromPath(dir + QStringLiteral("/blocker.crt")).value(0);
            auto store = platform::CertStore::openSystemStore(QStringLiteral("MY"));
            if (certificate.isNull() || !store
                || !store->addEncodedCertificate(
                    certificate.toDer(), platform::win::CERT_STORE_ADD_REPLACE_EXISTING))
                return;
            platform::KeyProvInfo info;
            info.containerName = QStringLiteral("blocking-container");
            info.providerName = provider->name();
            info.providerType = provider->type();
            info.keySpec = platform::win::AT_KEYEXCHANGE;
            const QByteArray sha1 = certificate.digest(QCryptographicHash::Sha1);
            // This key info is what routes signing for this certificate to the BlockingProvider's
            // container.
            if (!store->setKeyProvInfo(sha1, info))
                return;
            fingerprint = QString::fromLatin1(sha1.toHex());
            publicKeyFile = dir + QStringLiteral("/blocker.pub");
            ok = writeFile(
                publicKeyFile, openssl({ "x509", "-in", dir + "/blocker.crt", "-pubkey", "-noout" }).out);
        }
        ~BlockingSetup()
        {
            // Workers of timed-out tasks may still use the provider: let them end first.
            SafePerformer::reapAbandoned(10000);
            platform::providers::unregisterProvider(QString::fromLatin1(BlockingProvider::Name));
            provider.reset();
        }

        bool ok = false;
        platform::ossl::Pkey key;
        std::shared_ptr<BlockingProvider> provider;
        QString fingerprint;
        QString publicKeyFile;
    };

    bool verifyRaw(const QString &signature, const QByteArray &message, const QString &hash,
        const QString &publicKey = QString())
    {
        // Falls back to the public key of the certificate from initTestCase; signatures arrive
        // base64-encoded.
        return verifyRawWithKey(publicKey.isEmpty() ? publicKeyFile : publicKey, hash, message,
            QByteArray::fromBase64(signature.toLatin1()));
    }

    bool verifyPkcs7(const QString &signature, const QByteArray &message)
    {
        // Always checks against the certificate from initTestCase, with the message supplied
        // separately from the signature.
        return verifyDetached(certFile, message, QByteArray::fromBase64(signature.toLatin1())).ok();
    }

    void installRussian()
    {
        // Kept in a member so cleanup can remove and free it after the test.
        translator = std::make_unique<QTranslator>();
        QVERIFY(translator->load(QStringLiteral(":/res/translations/ternvik_webclient_ru.qm")));
        QCoreApplication::installTranslator(translator.get());
    }

    std::unique_ptr<Ternvik::Signer> dialogSigner; // over the real dialogs: Signer::instance()
    QString dir;
    QString certFile;
    QString publicKeyFile;
    QString fingerprint;
    std::unique_ptr<QTranslator> translator;
};

QTEST_MAIN(TestWindowsSigner)
#include "tst_windowssigner.moc"
