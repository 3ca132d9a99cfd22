/*
 * Implements the shared test helpers around external programs. runProcess starts a program with
 * arguments and standard input, then collects its exit code and both output streams. openssl,
 * importToStore and the certificate builders are built on it. The builders write keys,
 * certificates and temporary configurations side by side in a caller's folder. The verification
 * helpers write data and signature files into a freshly numbered folder under testRoot() and pass
 * them to openssl dgst or cms. Small file helpers read, write, split and stat paths.
 */
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextCodec>

#include <sys/stat.h>

namespace testsupport {

ProcessResult runProcess(
    const QString &program, const QStringList &args, const QByteArray &input, int timeoutMs)
{
    ProcessResult result;
    QProcess process;
    process.start(program, args);
    // If the program has not started within 10 s, the result stays at its defaults: exitCode -1
    // with empty output, so ok() is false.
    if (!process.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Standard input is closed even when there is no input, so a program that reads it gets end of
    // file instead of waiting until the timeout.
    process.closeWriteChannel();
    // On timeout the process is killed and given a short wait to be reaped before QProcess is
    // destroyed. timedOut is set and exitCode stays -1.
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(5000);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // A crash, like a timeout, leaves exitCode at -1, so ok() holds only after a normal exit with
    // code 0.
    if (!result.timedOut && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

ProcessResult openssl(const QStringList &args, const QByteArray &input)
{
    return runProcess(QStringLiteral("openssl"), args, input);
}

ProcessResult importToStore(
    const QString &certFile, const QString &keyFile, const QString &pin, const QStringList &exportArgs)
{
    // The PKCS#12 is written next to the key with the password "p12". That password is the first
    // line fed to the store tool on standard input.
    const QString p12 = keyFile + QStringLiteral(".p12");
    const ProcessResult exported = openssl(QStringList { "pkcs12", "-export", "-in", certFile, "-inkey",
                                               keyFile, "-out", p12, "-passout", "pass:p12" }
        + exportArgs);
    if (!exported.ok())
        return exported;
    QStringList args { QStringLiteral("import"), p12 };
    QByteArray input("p12\n");
    // With a PIN, --pin is added and the PIN is sent as a second line of standard input after the
    // PKCS#12 password.
    if (!pin.isEmpty()) {
        args << QStringLiteral("--pin");
        input += pin.toUtf8() + '\n';
    }
    return runProcess(binaryPath(QStringLiteral("src/platform/ternvik-store")), args, input);
}

QString sourcePath(const QString &relative)
{
    return QStringLiteral(TERNVIK_SOURCE_DIR "/") + relative;
}

QString binaryPath(const QString &relative)
{
    return QStringLiteral(TERNVIK_BINARY_DIR "/") + relative;
}

QString testRoot()
{
    const QString root = qEnvironmentVariable("TERNVIK_TEST_ROOT");
    // An unset or empty variable falls back to QDir::tempPath().
    return root.isEmpty() ? QDir::tempPath() : root;
}

bool makeSelfSigned(
    const QString &dir, const QString &name, const QString &subject, const QString &keyAlg, int days)
{
    const QString key = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    const QString crt = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    // Only a positive days value takes the single req -x509 step. Both 0 and negative values take
    // the expired route below and get the fixed year-2000 dates.
    if (days > 0) {
        return openssl(
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), keyAlg,
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), crt,
                QStringLiteral("-subj"), subject, QStringLiteral("-days"), QString::number(days) })
            .ok();
    }
    // OpenSSL 3.0's req cannot back-date, so an expired certificate goes through `openssl ca
    // -selfsign` with explicit dates (valid 2000-01-01 to 2000-01-02).
    const QString csr = dir + QLatin1Char('/') + name + QStringLiteral(".csr");
    if (!openssl({ QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), keyAlg,
                     QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr,
                     QStringLiteral("-subj"), subject })
             .ok())
        return false;
    const QString caDir = dir + QLatin1Char('/') + name + QStringLiteral(".ca");
    QDir().mkpath(caDir);
    // openssl ca needs an empty index.txt database and a serial file. The policy makes commonName
    // optional, so any subject passes.
    writeFile(caDir + QStringLiteral("/index.txt"), {});
    const QByteArray config = "[ca]\ndefault_ca=d\n[d]\ndir=" + caDir.toUtf8()
        + "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\n"
          "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=optional\n";
    writeFile(caDir + QStringLiteral("/ca.cnf"), config);
    writeFile(caDir + QStringLiteral("/serial"), "1000\n");
    const bool ok = openssl(
        { QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"),
            caDir + QStringLiteral("/ca.cnf"), QStringLiteral("-selfsign"), QStringLiteral("-keyfile"), key,
            QStringLiteral("-in"), csr, QStringLiteral("-out"), crt, QStringLiteral("-notext"),
            QStringLiteral("-startdate"), QStringLiteral("20000101000000Z"), QStringLiteral("-enddate"),
            QStringLiteral("20000102000000Z") })
                        .ok();
    // The CA folder and the CSR are removed whether or not the ca step succeeded. Only the .key
    // and .crt are left.
    QDir(caDir).removeRecursively();
    QFile::remove(csr);
    return ok;
}

bool makeAuthorityChain(const QString &dir, const QString &name)
{
    // For example, file("root", ".key") gives "<dir>/<name>-root.key".
    const auto file = [&](const QString &which, const char *suffix) {
        return dir + QLatin1Char('/') + name + QLatin1Char('-') + which + QLatin1String(suffix);
    };
    const QString extensions = dir + QLatin1Char('/') + name + QStringLiteral("-extensions.cnf");
    // The "authority" section marks the intermediate as a CA that may sign certificates. The
    // "user" section marks the leaf as a non-CA signing certificate. Each certificate picks its
    // section by name below.
    writeFile(extensions,
        "[authority]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
        "[user]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    // The root is self-signed with its CA extensions added through -addext. It lasts 60 days, so
    // it outlives the 30-day certificates it signs.
    if (!openssl({ QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                     file(QStringLiteral("root"), ".key"), QStringLiteral("-out"),
                     file(QStringLiteral("root"), ".crt"), QStringLiteral("-subj"),
                     QStringLiteral("/O=Holdings/CN=Holdings Root ") + name, QStringLiteral("-days"),
                     QStringLiteral("60"), QStringLiteral("-addext"),
                     QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                     QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") })
             .ok())
        return false;
    struct Issued
    {
        QString which;
        QString issuer;
        QString subject;
        QString section;
    };
    // Order matters: the user certificate is signed with the int files, so the intermediate has to
    // be made first.
    const Issued issued[] = {
        { QStringLiteral("int"), QStringLiteral("root"), QStringLiteral("/CN=Issuing CA ") + name,
            QStringLiteral("authority") },
        { QStringLiteral("user"), QStringLiteral("int"), QStringLiteral("/CN=User ") + name,
            QStringLiteral("user") },
    };
    // Serials increase inside the argument list, so the intermediate gets 0x1001 and the user
    // certificate 0x1002.
    int serial = 0x1001;
    for (const Issued &certificate : issued) {
        if (!openssl({ QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                         file(certificate.which, ".key"), QStringLiteral("-out"),
                         file(certificate.which, ".csr"), QStringLiteral("-subj"), certificate.subject })
                 .ok()
            || !openssl(
                { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    file(certificate.which, ".csr"), QStringLiteral("-CA"), file(certificate.issuer, ".crt"),
                    QStringLiteral("-CAkey"), file(certificate.issuer, ".key"), QStringLiteral("-set_serial"),
                    QString::number(serial++), QStringLiteral("-days"), QStringLiteral("30"),
                    QStringLiteral("-sha256"), QStringLiteral("-extfile"), extensions,
                    QStringLiteral("-extensions"), certificate.section, QStringLiteral("-out"),
                    file(certificate.which, ".crt") })
                    .ok())
            return false;
        // The CSR is removed only after its certificate is made. An early false return leaves the
        // files made so far in place.
        QFile::remove(file(certificate.which, ".csr"));
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // True only if every byte was written. Empty data still creates or truncates the file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList fileLines(const QString &path)
{
    // Splitting "a\nb\n" gives ["a","b",""], and the trailing empty element is dropped. An empty
    // or missing file gives an empty list. A "\r" from CRLF endings stays on each line.
    QStringList lines = QString::fromLocal8Bit(readFile(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

int modeOf(const QString &path)
{
    struct stat info = {};
    // lstat reports a symbolic link itself rather than its target. The mask 07777 keeps the
    // permission bits plus setuid, setgid and sticky, and drops the file-type bits.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

namespace {

// A folder of its own for the files of one verification.
QString verifyFolder()
{
    // The counter belongs to the process, so successive calls give verify-1, verify-2 and so on,
    // and no verification overwrites another's files.
    static int count = 0;
    const QString folder = testRoot() + QStringLiteral("/verify-%1").arg(++count);
    QDir().mkpath(folder);
    return folder;
}

QStringList engineFor(const QString &digest)
{
    // A digest such as "md_gost12_256" adds "-engine gost". Any other digest adds nothing.
    return digest.startsWith(QLatin1String("md_gost")) ? QStringList { "-engine", "gost" } : QStringList();
}

} // namespace

bool verifyRawWithKey(
    const QString &publicKeyPath, const QString &digest, const QByteArray &data, const QByteArray &signature)
{
    const QString folder = verifyFolder();
    const QString dataFile = folder + QStringLiteral("/data");
    const QString signatureFile = folder + QStringLiteral("/signature");
    if (!writeFile(dataFile, data) || !writeFile(signatureFile, signature))
        return false;
    // For digest "sha256" this runs: openssl dgst -sha256 -verify <key> -signature
    // <folder>/signature <folder>/data.
    const ProcessResult r = openssl(QStringList { "dgst" } + engineFor(digest)
        + QStringList { "-" + digest, "-verify", publicKeyPath, "-signature", signatureFile, dataFile });
    if (!r.ok())
        qWarning("openssl dgst: %s %s", r.out.constData(), r.err.constData());
    // Both a zero exit and the "Verified OK" text on standard output are required.
    return r.ok() && r.out.contains("Verified OK");
}

bool verifyRaw(
    const QString &certPath, const QString &digest, const QByteArray &data, const QByteArray &signature)
{
    // The public key is extracted into a folder of its own. verifyRawWithKey then makes another
    // folder for the data and signature.
    const QString publicKey = verifyFolder() + QStringLiteral("/public.pem");
    const ProcessResult r = openssl(QStringList { "x509" } + engineFor(digest)
        + QStringList { "-pubkey", "-noout", "-in", certPath, "-out", publicKey });
    return r.ok() && verifyRawWithKey(publicKey, digest, data, signature);
}

ProcessResult verifyDetached(const QString &certPath, const QByteArray &data, const QByteArray &signature)
{
    const QString folder = verifyFolder();
    const QString dataFile = folder + QStringLiteral("/data");
    const QString signatureFile = folder + QStringLiteral("/signature.p7s");
    if (!writeFile(dataFile, data) || !writeFile(signatureFile, signature))
        return ProcessResult();
    // -binary keeps the content bytes unchanged. -certfile supplies the signer certificate when
    // the signature carries none. -noverify skips the chain check.
    return openssl({ "cms", "-verify", "-binary", "-inform", "DER", "-in", signatureFile, "-content",
        dataFile, "-certfile", certPath, "-noverify" });
}

QByteArray cp1251(const QString &text)
{
    return QTextCodec::codecForName("windows-1251")->fromUnicode(text);
}

} // namespace testsupport
