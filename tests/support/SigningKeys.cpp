/*
 * Builds the key pairs that signing and registry tests use. makeKeyPair and makeGostKeyPair run
 * the openssl command line to write a PEM certificate and private key into a folder, and can
 * re-encrypt the key under a password; the paths come back in a KeyPair. A KeyPair reaches the
 * registry either as its certificate's PEM text or as an OpenSSL CertificateEntry, and
 * registerEntries passes such entries to the SignSettings singleton. verifiesRaw checks a Base64
 * signature against the pair's certificate.
 */
#include "SigningKeys.h"

#include "TestSupport.h"

#include "registry/SignSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QtTest>

using namespace testsupport;

QString KeyPair::pem() const
{
    // Latin-1 is enough because PEM text is ASCII. A missing or unreadable certificate gives an
    // empty string, since readFile then returns empty bytes.
    return QString::fromLatin1(readFile(cert));
}

CertificateEntry KeyPair::entry(const QString &display) const
{
    CertificateEntry e;
    // The entry holds file paths: the key path goes in key_or_name and the certificate path in
    // cert_or_fingerprint.
    e.key_or_name = key;
    e.cert_or_fingerprint = cert;
    e.display_name = display.isEmpty() ? commonName : display;
    e.type = CertificateType::OpenSSL;
    return e;
}

KeyPair makeKeyPair(
    const QString &dir, const QString &name, const QString &password, int days, const QString &commonName)
{
    KeyPair pair;
    pair.cert = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    pair.key = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    pair.password = password;
    pair.commonName = commonName.isEmpty() ? name : commonName;
    // On failure, QVERIFY returns from the function it sits in, and a function that returns a
    // KeyPair cannot hold it. The void lambda takes that return instead, so the failure is
    // recorded for the running test and the partly built pair is still returned.
    [&] {
        QVERIFY(makeSelfSigned(
            dir, name, QStringLiteral("/CN=") + pair.commonName, QStringLiteral("rsa:2048"), days));
        if (!password.isEmpty()) {
            // The plain key from makeSelfSigned is rewritten as encrypted PKCS#8 into a side file,
            // which then replaces it, so pair.key keeps its path.
            const ProcessResult r = openssl({ "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", pair.key,
                "-out", pair.key + ".enc", "-passout", "pass:" + password });
            QVERIFY2(r.ok(), r.err.constData());
            // QFile::rename fails when the target exists, so the plain key is removed first.
            QFile::remove(pair.key);
            QVERIFY(QFile::rename(pair.key + ".enc", pair.key));
        }
    }();
    return pair;
}

KeyPair makeGostKeyPair(
    const QString &dir, const QString &name, const QString &algorithm, const QString &password)
{
    KeyPair pair;
    pair.cert = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    pair.key = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    pair.password = password;
    pair.commonName = name;
    [&] {
        // The key has to exist before the certificate, because the req step signs the certificate
        // with it. The parameter set is fixed to A.
        ProcessResult r = openssl({ "genpkey", "-engine", "gost", "-algorithm", algorithm, "-pkeyopt",
            "paramset:A", "-out", pair.key });
        QVERIFY2(r.ok(), r.err.constData());
        // This certificate always lasts 365 days; there is no days argument here.
        r = openssl({ "req", "-engine", "gost", "-x509", "-new", "-key", pair.key, "-subj", "/CN=" + name,
            "-days", "365", "-out", pair.cert });
        QVERIFY2(r.ok(), r.err.constData());
        if (!password.isEmpty()) {
            r = openssl({ "pkcs8", "-engine", "gost", "-topk8", "-v2", "aes-256-cbc", "-in", pair.key, "-out",
                pair.key + ".enc", "-passout", "pass:" + password });
            QVERIFY2(r.ok(), r.err.constData());
            QFile::remove(pair.key);
            QVERIFY(QFile::rename(pair.key + ".enc", pair.key));
        }
    }();
    return pair;
}

bool verifiesRaw(
    const KeyPair &pair, const QByteArray &message, const QString &signature, const QString &digest)
{
    // verifyRaw takes raw bytes, so the Base64 text is decoded first. The digest name becomes an
    // openssl flag, for example "sha1" turns into "-sha1".
    return verifyRaw(pair.cert, digest, message, QByteArray::fromBase64(signature.toLatin1()));
}

void registerEntries(const QList<CertificateEntry> &list, const QString &current, bool remember, int minutes)
{
    SignSettings::instance().setCertificates(list, current, remember, minutes);
}
