// A fresh SoftHSM2 token folder per test, a token provider over it and the shim module for the token
// states SoftHSM2 cannot reach; signing through the provider checked with the openssl command line.
#pragma once

#include "SoftHsm.h"
#include "TestSupport.h"

#include "keylib/keytoken/KeyToken.h"
#include "platform/base/WinError.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/tokens/Pkcs11Module.h"
#include "platform/tokens/TokenProvider.h"
#include "signing/CryptoHelper.h"
#include "signing/StoreSigning.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;
using namespace platform;

namespace tokentest {

// The user PIN for every token these helpers create and log into.
inline const QString Pin = QStringLiteral("1234");

inline QString fingerprintOfPem(const QString &pemPath)
{
    const ProcessResult r = openssl({ "x509", "-in", pemPath, "-noout", "-fingerprint", "-sha1" });
    // The text after '=' in openssl's fingerprint line, with colons removed and lowercased, for
    // example "AB:CD:…" becomes "abcd…". A failed openssl call gives an empty string.
    return QString::fromLatin1(r.out).section('=', 1).remove(':').trimmed().toLower();
}

class TokenProviderTest : public QObject
{
    Q_OBJECT

protected:
    // Each test's scratch folder, token store and provider are rebuilt in init and dropped in
    // cleanup.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SoftHsm> m_hsm;
    std::shared_ptr<TokenProvider> m_provider;

    QString dir() const { return m_dir->path(); }
    QString shim() const { return QStringLiteral(TOKEN_SHIM_MODULE); }
    QString control() const { return dir() + "/shim.control"; }

    // For example, {"/a.so","/b.so"} gives "module0.dll=/a.so;module1.dll=/b.so". The call
    // replaces the whole list.
    void setModules(const QStringList &paths)
    {
        QStringList pairs;
        for (int i = 0; i < paths.size(); ++i)
            pairs << QStringLiteral("module%1.dll=%2").arg(i).arg(paths.at(i));
        qputenv("TERNVIK_PKCS11_MODULES", pairs.join(';').toUtf8());
    }

    // A copy of a module's file under the name: another file is another instance of the module.
    QString moduleCopy(const QString &module, const QString &name)
    {
        const QString path = dir() + "/" + name + ".so";
        // An existing copy is reused, so repeated calls with one name within a test all point at
        // the same file.
        if (!QFile::exists(path))
            QFile::copy(module, path);
        return path;
    }

    // A copy of SoftHSM2's module: a separate instance with the configuration it is initialised under.
    QString softHsmCopy(const QString &name) { return moduleCopy(SoftHsm::modulePath(), name); }

    void newProvider()
    {
        // The previous provider is unregistered by its name before being replaced, so only the new
        // one stays registered.
        if (m_provider)
            providers::unregisterProvider(m_provider->name());
        m_provider = std::make_shared<TokenProvider>();
        m_provider->setUseP11Kit(false);
        providers::registerProvider(m_provider);
    }

    // A key pair made by pkcs11-tool on the token with a certificate for it (issued by a software CA)
    // written next to it; returns the certificate's PEM path.
    QString makeToolKey(
        const QString &token, const QString &keyType, const QString &id, const QString &module = {})
    {
        // For example, token "t1" with id "01" gives files named "<dir>/t1-01.*".
        const QString base = dir() + "/" + token + "-" + id;
        auto tool = [&](const QStringList &args) {
            return runProcess("pkcs11-tool",
                QStringList {
                    "--module", module.isEmpty() ? SoftHsm::modulePath() : module, "--token-label", token }
                    + args);
        };
        // Each step returns an empty path on failure, so callers only need to check for an empty
        // result.
        if (!tool({ "--login", "--pin", Pin, "--keypairgen", "--key-type", keyType, "--id", id, "--label",
                      "key" + id })
                 .ok())
            return {};
        if (!tool({ "--read-object", "--type", "pubkey", "--id", id, "-o", base + ".pub.der" }).ok())
            return {};
        // The software CA is made once per test folder and shared by every key made in it.
        if (!QFile::exists(dir() + "/ca.crt") && !makeSelfSigned(dir(), "ca", "/CN=Token Test CA"))
            return {};
        // The CSR and its throwaway key only supply a subject. -force_pubkey puts the token's
        // public key into the certificate, and the DER copy is written to the token under the same
        // id as the key pair.
        if (!openssl(
                { "pkey", "-pubin", "-inform", "DER", "-in", base + ".pub.der", "-out", base + ".pub.pem" })
                 .ok()
            || !openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".throw.key",
                            "-subj", "/CN=Token user " + token + " " + id, "-out", base + ".csr" })
                    .ok()
            || !openssl(
                { "x509", "-req", "-in", base + ".csr", "-CA", dir() + "/ca.crt", "-CAkey", dir() + "/ca.key",
                    "-force_pubkey", base + ".pub.pem", "-days", "30", "-out", base + ".crt" })
                    .ok()
            || !openssl({ "x509", "-in", base + ".crt", "-outform", "DER", "-out", base + ".der" }).ok())
            return {};
        if (!tool({ "--login", "--pin", Pin, "--write-object", base + ".der", "--type", "cert", "--id", id,
                      "--label", "cert" + id })
                 .ok())
            return {};
        return base + ".crt";
    }

    // A key pair and certificate made by the project's own token key generation.
    QString makeKeylibKey(const QString &token)
    {
        const QString folder = dir() + "/keylib-" + token;
        QDir().mkpath(folder);
        Keylib::cert info;
        info.serial = 77;
        // The certificate starts a minute before now and lasts 30 days.
        info.notBefore = QDateTime::currentSecsSinceEpoch() - 60;
        info.notAfter = info.notBefore + 86400 * 30;
        info.subject.commonName = "Keylib token user";
        info.issuer = info.subject;
        // This adds an entry to the module list instead of replacing it, mapping the name
        // rtPKCS11.dll to SoftHSM2's module.
        qputenv("TERNVIK_PKCS11_MODULES",
            qgetenv("TERNVIK_PKCS11_MODULES") + ";rtPKCS11.dll=" + SoftHsm::modulePath().toUtf8());
        std::string error;
        const QByteArray f = folder.toUtf8();
        // The slot is named "SoftHSM v2\" followed by the token label.
        const QByteArray slot = ("SoftHSM v2\\" + token).toUtf8();
        if (Keylib::createKeyToken(
                f.constData(), error, info, slot.constData(), 2, "1234", "", 2048, "", "", "", 0)
            != 0) {
            qWarning() << "createKeyToken:" << error.c_str();
            return {};
        }
        return QString::fromStdString(Keylib::certificatePath(f.constData()));
    }

    // Signatures come Base64 encoded.
    bool verifyRaw(
        const QString &certPem, const QString &hash, const QByteArray &message, const QString &signature)
    {
        // This member hides testsupport::verifyRaw, so the free function has to be called with its
        // namespace.
        return testsupport::verifyRaw(certPem, hash, message, QByteArray::fromBase64(signature.toLatin1()));
    }

    bool verifyPkcs7(const QString &certPem, const QByteArray &message, const QString &signature)
    {
        const ProcessResult r
            = verifyDetached(certPem, message, QByteArray::fromBase64(signature.toLatin1()));
        if (!r.ok())
            qWarning() << r.err;
        return r.ok();
    }

    // Signs raw (method 0) with the PIN; the result code and the signature.
    int signRaw(const QString &fingerprint, const QString &pin, QString *signature,
        QStringList *errors = nullptr, const QString &hash = "sha256",
        const QByteArray &message = "token message")
    {
        CryptoHelper helper;
        helper.setHash(hash);
        QVariantMap params;
        // A null PIN sends no "password" parameter at all, while an empty but non-null PIN sends
        // an empty password.
        if (!pin.isNull())
            params["password"] = pin;
        QStringList signatures;
        // Only the first signature is kept. value(0) gives an empty string when none came back.
        const int rc = helper.SignMessages(fingerprint, { message }, signatures, params, 0);
        *signature = signatures.value(0);
        if (errors)
            *errors = helper.errors;
        return rc;
    }

    int logins() const
    {
        QFile file(control() + ".logins");
        // The shim appends one line per C_Login, so the count of newlines is the number of logins.
        // A missing file counts as 0.
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    }

private slots:
    void init()
    {
        // Each test gets a fresh folder under testRoot(), removed again when m_dir is reset.
        m_dir = std::make_unique<QTemporaryDir>(testRoot() + "/tokens-XXXXXX");
        QVERIFY(m_dir->isValid());
        m_hsm = std::make_unique<SoftHsm>(dir() + "/hsm");
        qputenv("TOKEN_SHIM_CONTROL", control().toUtf8());
        // An empty control file means every shim behaviour starts switched off.
        writeFile(control(), "");
        setModules({ SoftHsm::modulePath() });
        // The call time limits are set before the provider is created.
        TokenProvider::setCallTimeLimits(10000, 108000);
        newProvider();
    }

    void cleanup()
    {
        // Nothing may hang: the shim's blocking words go first.
        writeFile(control(), "");
        // The provider is unregistered and dropped before m_hsm is reset, because that reset
        // unsets SOFTHSM2_CONF and the folder is deleted after it.
        providers::unregisterProvider(m_provider->name());
        m_provider.reset();
        m_hsm.reset();
        m_dir.reset();
        qunsetenv("TERNVIK_PKCS11_MODULES");
        // Restores the default task time limit, which a test may have shortened.
        StoreSigning::setTaskTimeLimit(StoreSigning::SignTimeoutMs);
    }
};

} // namespace tokentest
