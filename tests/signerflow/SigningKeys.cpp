#include "SigningKeys.h"

#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QtTest>

using namespace testsupport;

QString KeyPair::pem() const
{
    return QString::fromLatin1(readFile(cert));
}

CertificateEntry KeyPair::entry() const
{
    CertificateEntry e;
    e.key_or_name = key;
    e.cert_or_fingerprint = cert;
    e.display_name = QFileInfo(cert).baseName();
    e.type = CertificateType::OpenSSL;
    return e;
}

KeyPair makeKeyPair(const QString &dir, const QString &name, const QString &password, int days)
{
    KeyPair pair;
    pair.cert = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    pair.key = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    pair.password = password;
    [&] {
        QVERIFY(makeSelfSigned(dir, name, QStringLiteral("/CN=") + name, QStringLiteral("rsa:2048"), days));
        if (!password.isEmpty()) {
            const ProcessResult r = openssl({ "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", pair.key,
                "-out", pair.key + ".enc", "-passout", "pass:" + password });
            QVERIFY2(r.ok(), r.err.constData());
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
    [&] {
        ProcessResult r = openssl({ "genpkey", "-engine", "gost", "-algorithm", algorithm, "-pkeyopt",
            "paramset:A", "-out", pair.key });
        QVERIFY2(r.ok(), r.err.constData());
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

bool verifiesRaw(const QString &dir, const KeyPair &pair, const QByteArray &message, const QString &signature,
    const QString &digest)
{
    const QString base = dir + QStringLiteral("/verify");
    const QStringList engine
        = digest.startsWith(QLatin1String("md_gost")) ? QStringList { "-engine", "gost" } : QStringList();
    const ProcessResult pub = openssl(QStringList { "x509" } + engine
        + QStringList { "-pubkey", "-noout", "-in", pair.cert, "-out", base + ".pub" });
    if (!pub.ok() || !writeFile(base + ".msg", message)
        || !writeFile(base + ".sig", QByteArray::fromBase64(signature.toLatin1())))
        return false;
    const ProcessResult r = openssl(QStringList { "dgst" } + engine
        + QStringList { "-" + digest, "-verify", base + ".pub", "-signature", base + ".sig", base + ".msg" });
    if (!r.ok())
        qWarning("openssl dgst: %s %s", r.out.constData(), r.err.constData());
    return r.ok() && r.out.contains("Verified OK");
}

QByteArray cp1251(const QString &text)
{
    return QTextCodec::codecForName("windows-1251")->fromUnicode(text);
}
