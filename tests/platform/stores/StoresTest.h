// Empty stores and containers before every test, the store tool and the certificates the store tests
// make with the openssl command line.
#pragma once

#include "platform/base/WinError.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/NssTrust.h"
#include "platform/stores/RegistryKey.h"
#include "platform/stores/SignedMessage.h"
#include "platform/stores/SoftwareProvider.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtTest>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;
using namespace testsupport;

namespace storestest {

inline QString storeTool()
{
    return binaryPath(QStringLiteral("src/platform/ternvik-store"));
}

inline ProcessResult tool(const QStringList &args, const QByteArray &input = {})
{
    return runProcess(storeTool(), args, input);
}

inline QString dir()
{
    return testRoot();
}

// A self-signed RSA certificate with its key as PKCS#12 (password "secret"); returns the SHA-1.
inline QString makePkcs12(
    const QString &name, const QString &cn, int days = 365, const QString &alg = "rsa:2048")
{
    // Made once per name; later rows of a table reuse the files.
    if (QFile::exists(dir() + "/" + name + ".p12"))
        return CertContext::fromPem(readFile(dir() + "/" + name + ".crt")).sha1Hex();
    if (!makeSelfSigned(dir(), name, "/CN=" + cn, alg, days))
        return {};
    const ProcessResult p12 = openssl({ "pkcs12", "-export", "-inkey", dir() + "/" + name + ".key", "-in",
        dir() + "/" + name + ".crt", "-out", dir() + "/" + name + ".p12", "-passout", "pass:secret" });
    if (!p12.ok())
        return {};
    const CertContext cert = CertContext::fromPem(readFile(dir() + "/" + QString(name) + ".crt"));
    return cert.sha1Hex();
}

inline QByteArray reversed(QByteArray bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Fingerprints of a store's certificates in listing order.
inline QStringList listedFingerprints(const CertStore &store)
{
    QStringList fingerprints;
    for (const CertContext &context : store.certificates())
        fingerprints << context.sha1Hex();
    return fingerprints;
}

// Writes a file in place (no new inode) and gives it back its modification time.
inline bool rewriteKeepingTime(const QString &path, const QByteArray &content)
{
    struct stat before = {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !writeFile(path, content))
        return false;
    const timespec times[2] = { { 0, UTIME_OMIT }, before.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

inline QStringList dirEntries(const QString &path)
{
    return QDir(path).entryList(QDir::Files, QDir::Name);
}

class StoresTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFileInfo(storeTool()).isExecutable(), qPrintable(storeTool())); }

    // Every test starts with empty stores and no containers.
    void init()
    {
        QDir(platformRoot() + "/stores").removeRecursively();
        QDir(platformRoot() + "/containers").removeRecursively();
    }
};

} // namespace storestest
