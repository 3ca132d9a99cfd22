/*
 * Tests the certificate store library and its command-line tool against files on disk, with
 * OpenSSL and certutil as independent checkers. Helpers make keys and certificates with OpenSSL in
 * the shared test folder; each test feeds them to the tool or to CertStore, then reads the result
 * back through the store, the providers or OpenSSL. The tool's own output is checked as well.
 * Before every test, init() wipes the platform root's stores and containers, but files in the test
 * folder outlive tests and are reused by name. The store listing test repoints the platform root
 * through an environment variable and puts it back at its end.
 */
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

namespace {

QString storeTool()
{
    // The tool is run from the build tree, so the tests need a built tool; initTestCase stops the
    // whole run if it is not there.
    return binaryPath(QStringLiteral("src/platform/ternvik-store"));
}

ProcessResult tool(const QStringList &args, const QByteArray &input = {})
{
    // Input is fed to the tool's standard input, which is how passwords and PINs reach it (e.g.
    // "secret\n"), never through arguments.
    return runProcess(storeTool(), args, input);
}

QString dir()
{
    // Every generated file lives under this one folder and is shared by all tests in the run.
    return testRoot();
}

// A self-signed RSA certificate with its key as PKCS#12 (password "secret"); returns the SHA-1.
QString makePkcs12(const QString &name, const QString &cn, int days = 365, const QString &alg = "rsa:2048")
{
    // Made once per name; later rows of a table reuse the files.
    if (QFile::exists(dir() + "/" + name + ".p12"))
        return CertContext::fromPem(readFile(dir() + "/" + name + ".crt")).sha1Hex();
    // An empty return marks a failed step, so callers check the fingerprint with isEmpty() rather
    // than a separate flag.
    if (!makeSelfSigned(dir(), name, "/CN=" + cn, alg, days))
        return {};
    // The archive holds the key and the certificate under the password "secret", which the tests
    // pipe to the tool's import command.
    const ProcessResult p12 = openssl({ "pkcs12", "-export", "-inkey", dir() + "/" + name + ".key", "-in",
        dir() + "/" + name + ".crt", "-out", dir() + "/" + name + ".p12", "-passout", "pass:secret" });
    if (!p12.ok())
        return {};
    // The fingerprint is read back from the .crt that OpenSSL wrote, not from the archive, so it
    // is exactly what the store should list for that certificate.
    const CertContext cert = CertContext::fromPem(readFile(dir() + "/" + QString(name) + ".crt"));
    return cert.sha1Hex();
}

// Taking the array by value lets it be reversed in place and returned without touching the
// caller's copy; used to turn a least-significant-byte-first signature into the order OpenSSL
// expects.
QByteArray reversed(QByteArray bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// `openssl dgst -<md> -verify` of a signature (most significant byte first) over data.
bool verifyRaw(
    const QString &certPath, const QString &md, const QByteArray &data, const QByteArray &signature)
{
    // Fixed file names are overwritten by each call, so only one verification may be in flight at
    // a time, which holds because the tests run one after another.
    const QString pub = dir() + "/verify.pub";
    // The public key is pulled out of the certificate first, since dgst -verify wants a key file
    // rather than a certificate.
    if (!openssl({ "x509", "-in", certPath, "-pubkey", "-noout", "-out", pub }).ok())
        return false;
    writeFile(dir() + "/verify.data", data);
    writeFile(dir() + "/verify.sig", signature);
    // Succeeds only when OpenSSL's exit code says the signature matches; any failure to write or
    // run reads as not verified.
    return openssl(
        { "dgst", "-" + md, "-verify", pub, "-signature", dir() + "/verify.sig", dir() + "/verify.data" })
        .ok();
}

// Fingerprints of a store's certificates in listing order.
QStringList listedFingerprints(const CertStore &store)
{
    // Order is kept as the store returns it, so tests can compare ordering and not only contents.
    QStringList fingerprints;
    for (const CertContext &context : store.certificates())
        fingerprints << context.sha1Hex();
    return fingerprints;
}

// Writes a file in place (no new inode) and gives it back its modification time.
bool rewriteKeepingTime(const QString &path, const QByteArray &content)
{
    // The old times are taken before the write, because writing sets a fresh modification time.
    struct stat before = {};
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !writeFile(path, content))
        return false;
    // UTIME_OMIT leaves the access time alone and the second entry puts the saved modification
    // time back, so only the file's content shows the change.
    const timespec times[2] = { { 0, UTIME_OMIT }, before.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

QStringList dirEntries(const QString &path)
{
    // Only plain files, sorted by name, so two snapshots of a folder compare equal exactly when no
    // file was added, removed or renamed.
    return QDir(path).entryList(QDir::Files, QDir::Name);
}

} // namespace

class TestStores : public QObject
{
    Q_OBJECT

private slots:
    // A missing or non-executable tool stops every test up front, with its path in the failure
    // message.
    void initTestCase() { QVERIFY2(QFileInfo(storeTool()).isExecutable(), qPrintable(storeTool())); }

    // Every test starts with empty stores and no containers.
    void init()
    {
        // Both folders sit under the platform root, so stores and key containers from earlier
        // tests never leak into the next.
        QDir(platformRoot() + "/stores").removeRecursively();
        QDir(platformRoot() + "/containers").removeRecursively();
    }

    // A store's listing is kept between calls only while its folder and files are as they were: each
    // change shows at the next call, also one made after the files had settled and the listing was
    // kept. Every call hands out contexts of its own.
    void storeListingFollowsChanges()
    {
        // Both fingerprints come from files reused across runs, so each change case works with the
        // same two certificates.
        const QString a = makePkcs12("listA", "List A");
        const QString b = makePkcs12("listB", "List B");
        // The DER bytes are written straight into store folders below, bypassing the tool, so the
        // test controls the file names and contents exactly.
        const QByteArray derA = CertContext::fromPem(readFile(dir() + "/listA.crt")).der();
        const QByteArray derB = CertContext::fromPem(readFile(dir() + "/listB.crt")).der();
        // An entry is a fingerprint-named .der file plus a .properties file whose Added value sets
        // its place in the listing; A gets 1 and B gets 2, so A lists first.
        const auto put
            = [](const QString &folder, const QString &fingerprint, const QByteArray &der, int added) {
                  return writeFile(folder + "/" + fingerprint + ".der", der)
                      && writeFile(folder + "/" + fingerprint + ".properties",
                          "Added=" + QByteArray::number(added) + "\n");
              };
        // Each case gives the listing expected before a change, a step done on the store folder,
        // and the listing expected after it.
        struct Change
        {
            const char *name;
            QStringList before;
            std::function<bool(const QString &folder)> apply;
            QStringList after;
        };
        // The in-place rewrite turns "Added=1\n" into "Added=3\n", 8 bytes each, with the old time
        // restored; only the content shows it, and A moving behind B (Added 2) proves the content
        // was read again.
        const QList<Change> changes = {
            { "certificate added", { a }, [&](const QString &folder) { return put(folder, b, derB, 2); },
                { a, b } },
            { "certificate removed", { a, b },
                [&](const QString &folder) { return QFile::remove(folder + "/" + a + ".der"); }, { b } },
            { "properties rewritten in place, same size and time", { a, b },
                [&](const QString &folder) {
                    return rewriteKeepingTime(folder + "/" + a + ".properties", "Added=3\n");
                },
                { b, a } },
            { "certificate file renamed over by another's content", { a, b },
                [&](const QString &folder) {
                    // Renaming over the file swaps in a new inode holding B's bytes under A's
                    // name; A then drops out of the listing because its name and content no longer
                    // agree.
                    const QString other = folder + "/other.tmp";
                    return writeFile(other, derB)
                        && ::rename(QFile::encodeName(other).constData(),
                               QFile::encodeName(folder + "/" + a + ".der").constData())
                        == 0;
                },
                { b } },
        };
        // Each change has a platform root of its own, so one wait lets all their files settle.
        const QByteArray savedRoot = qgetenv("TERNVIK_PLATFORM_DIR");
        // Pointing the variable at roots/0, roots/1 and so on gives every case its own untouched
        // folder, so one case's change can't spoil another's "before".
        const auto useRoot = [&](int i) {
            qputenv("TERNVIK_PLATFORM_DIR", QFile::encodeName(dir() + "/roots/" + QString::number(i)));
        };
        for (int i = 0; i < changes.size(); ++i) {
            useRoot(i);
            // chopped(2) drops the trailing "/." from the returned path, leaving the ROOT store
            // folder itself.
            const QString folder = platformPath("stores/ROOT/.").chopped(2);
            QVERIFY(put(folder, a, derA, 1));
            if (changes.at(i).before.contains(b))
                QVERIFY(put(folder, b, derB, 2));
        }
        // One sleep after all cases are set up, instead of one per case, lets every folder's files
        // settle before any listing is taken and kept.
        QTest::qSleep(2500);
        for (int i = 0; i < changes.size(); ++i) {
            const Change &change = changes.at(i);
            useRoot(i);
            const auto store = CertStore::openSystemStore("ROOT");
            QVERIFY(store);
            // The first call builds the listing and the second must match it; the change then has
            // to show on the third call even though a listing was already kept.
            QCOMPARE(listedFingerprints(*store), change.before);
            QCOMPARE(listedFingerprints(*store), change.before);
            // The change is made in the folder the opened store reports, so the test hits exactly
            // the files that store reads.
            QVERIFY2(change.apply(store->folder()), change.name);
            QVERIFY2(listedFingerprints(*store) == change.after, change.name);
        }
        // Properties set on one call's context stay with it.
        const auto store = CertStore::openSystemStore("ROOT");
        // This store is the one under the last case's root, which still holds certificate B after
        // the rename case.
        QList<CertContext> first = store->certificates();
        QVERIFY(!first.isEmpty());
        KeyProvInfo info;
        info.containerName = "changed by the caller";
        first[0].setKeyProvInfo(info);
        // A fresh call must hand out its own contexts, so the key info set on the first list's
        // copy must not show up here.
        QVERIFY(store->certificates().at(0).keyProvInfo().isNull());
        // The saved variable is restored so later tests use the normal platform root again.
        qputenv("TERNVIK_PLATFORM_DIR", savedRoot);
    }

    void importListExportDelete()
    {
        const QString fp = makePkcs12("tool", "Tool Import");
        QVERIFY(!fp.isEmpty());
        // The password reaches the tool as a line on its standard input.
        const ProcessResult imported = tool({ "import", dir() + "/tool.p12" }, "secret\n");
        QVERIFY2(imported.ok(), imported.err.constData());

        const ProcessResult listed = tool({ "list" });
        QVERIFY(listed.ok());
        // The list output is one tab-separated line per entry: fingerprint, name, provider name
        // and container name, in that order.
        const QList<QByteArray> fields = listed.out.trimmed().split('\t');
        QCOMPARE(fields.size(), 4);
        QCOMPARE(QString::fromLatin1(fields.at(0)), fp);
        QCOMPARE(fields.at(1), QByteArray("Tool Import"));
        QCOMPARE(QString::fromLatin1(fields.at(2)), QLatin1String(providers::BaseRsaProviderName));

        // The store entry carries its key provider info, and the container holds the key.
        auto store = CertStore::openSystemStore("my");
        QVERIFY(store);
        // The fingerprint is uppercased before hex decoding; either case decodes to the same 20
        // bytes.
        const CertContext cert = store->findBySha1(QByteArray::fromHex(fp.toUpper().toLatin1()));
        QVERIFY(!cert.isNull());
        QCOMPARE(cert.keyProvInfo().containerName, QString::fromLatin1(fields.at(3)));
        // An imported key is filed as a key-exchange key, and acquiring the certificate's private
        // key must report the same key spec.
        QCOMPARE(cert.keyProvInfo().keySpec, win::AT_KEYEXCHANGE);
        quint32 keySpec = 0;
        QVERIFY(providers::acquireCertificatePrivateKey(cert, 0, &keySpec));
        QCOMPARE(keySpec, win::AT_KEYEXCHANGE);
        struct stat info = {};
        QCOMPARE(stat(QFile::encodeName(SoftwareProvider::containerPath(cert.keyProvInfo().containerName))
                          .constData(),
                     &info),
            0);
        // The container file holding the private key must be readable and writable by its owner
        // only.
        QCOMPARE(int(info.st_mode & 0777), 0600);

        // Export takes the fingerprint in uppercase, so the tool must match fingerprints without
        // regard to case.
        QVERIFY(tool({ "export", fp.toUpper(), dir() + "/exported.pem" }).ok());
        QCOMPARE(CertContext::fromPem(readFile(dir() + "/exported.pem")), cert);

        // Deleting an entry also removes its key container, checked through the container name
        // kept from before the delete.
        QVERIFY(tool({ "delete", fp }).ok());
        QVERIFY(store->findBySha1(cert.sha1()).isNull());
        QVERIFY(!QFile::exists(SoftwareProvider::containerPath(cert.keyProvInfo().containerName)));
        QVERIFY(tool({ "list" }).out.isEmpty());
    }

    void toolRejectsBadInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("message");
        // In every row "@" stands for the test folder; the test replaces it before running the
        // tool, so rows stay short.
        QTest::newRow("wrong password") << QStringList { "import", "@/bad.p12" } << QByteArray("wrong\n")
                                        << QByteArray("wrong PKCS#12 password");
        QTest::newRow("missing file") << QStringList { "import", "@/missing.p12" } << QByteArray("secret\n")
                                      << QByteArray("no such file");
        // With --pin the tool wants a second input line for the PIN; a single line must fail with
        // a message naming the PIN.
        QTest::newRow("pin without second line")
            << QStringList { "import", "@/bad.p12", "--pin" } << QByteArray("secret\n") << QByteArray("PIN");
        QTest::newRow("not a PKCS#12")
            << QStringList { "import", "@/bad.crt" } << QByteArray("secret\n") << QByteArray("not a PKCS#12");
        // Forty characters, but "zz" is not hex, so this row checks the digits themselves and not
        // only the length.
        QTest::newRow("non-hex fingerprint")
            << QStringList { "delete", "zz2f8be404aa6ca4ef971b189751cbbc9e7e02e" } << QByteArray()
            << QByteArray("40 hexadecimal digits");
        QTest::newRow("short fingerprint") << QStringList { "export", "05e2f8", "@/x.pem" } << QByteArray()
                                           << QByteArray("40 hexadecimal digits");
        QTest::newRow("unknown fingerprint")
            << QStringList { "delete", "05e2f8be404aa6ca4ef971b189751cbbc9e7e02e" } << QByteArray()
            << QByteArray("no certificate with the fingerprint");
        QTest::newRow("unknown root")
            << QStringList { "remove-root", "05E2F8BE404AA6CA4EF971B189751CBBC9E7E02E" } << QByteArray()
            << QByteArray("no certificate with the fingerprint");
        QTest::newRow("root not a certificate") << QStringList { "add-root", "@/bad.p12" } << QByteArray()
                                                << QByteArray("no PEM or DER certificate");
        QTest::newRow("unknown store")
            << QStringList { "list", "--store", "TRUST" } << QByteArray() << QByteArray("unknown store");
        QTest::newRow("intermediate not a certificate") << QStringList { "add-ca",
            "@/bad.p12" } << QByteArray() << QByteArray("no PEM or DER certificate");
        QTest::newRow("unknown intermediate")
            << QStringList { "remove-ca", "05e2f8be404aa6ca4ef971b189751cbbc9e7e02e" } << QByteArray()
            << QByteArray("no certificate with the fingerprint");
        QTest::newRow("unknown command")
            << QStringList { "frobnicate" } << QByteArray() << QByteArray("unknown command");
        // A password given as an argument is refused with the usage text; secrets are only
        // accepted on standard input.
        QTest::newRow("secret on the command line")
            << QStringList { "import", "@/bad.p12", "secret" } << QByteArray() << QByteArray("usage");
    }

    void toolRejectsBadInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, message);
        // The file is made once for the whole table and later rows reuse it.
        if (!QFile::exists(dir() + "/bad.p12"))
            QVERIFY(!makePkcs12("bad", "Bad Input").isEmpty());
        // One good entry that no failing command may touch.
        const QString keep = makePkcs12("keep", "Keep Me");
        // An entry imported before each bad command lets the test prove a failing command leaves
        // existing store entries and containers untouched.
        QVERIFY(tool({ "import", dir() + "/keep.p12" }, "secret\n").ok());
        // The snapshot lists the file names in the MY store and the containers folder together, so
        // any file added or removed by the failing command shows up.
        const QStringList before
            = dirEntries(platformRoot() + "/stores/MY") + dirEntries(platformRoot() + "/containers");

        for (QString &arg : args)
            arg.replace("@", dir());
        const ProcessResult result = tool(args, input);
        QVERIFY(!result.timedOut);
        // A positive exit code means the tool reported the failure itself; a crash or a success
        // both fail the check.
        QVERIFY2(result.exitCode > 0, result.out.constData());
        QVERIFY2(result.err.contains(message), result.err.constData());
        QCOMPARE(
            dirEntries(platformRoot() + "/stores/MY") + dirEntries(platformRoot() + "/containers"), before);
        // The kept entry must still be listed first and must still delete, so the store is still
        // usable.
        QVERIFY(tool({ "list" }).out.startsWith(keep.toLatin1()));
        QVERIFY(tool({ "delete", keep }).ok());
    }

    void helpDescribesEveryCommand()
    {
        const ProcessResult help = tool({ "--help" });
        QVERIFY(help.ok());
        // Each string is the exact usage form of one command, so a change to the help text or to a
        // command's argument form fails here.
        for (const char *command : { "import FILE.p12 [--pin]", "list [--store MY|CA|ROOT]",
                 "export FINGERPRINT FILE.pem", "delete FINGERPRINT", "add-root CERT.pem",
                 "remove-root FINGERPRINT", "add-ca CERT.pem", "remove-ca FINGERPRINT" })
            QVERIFY2(help.out.contains(command), command);
    }

    // "CA" holds the authorities that link certificates to a trusted root and makes nothing trusted:
    // an import puts the chain its PKCS#12 carries there (its root too) and nothing into "ROOT";
    // add-ca takes every certificate of a PEM file or one DER certificate, add-root only the first.
    void authorityStores_data()
    {
        // Expected store contents are given by short names (user, int, root) and turned into
        // fingerprints of the matching chain-*.crt files.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("inMy");
        QTest::addColumn<QStringList>("inCa");
        QTest::addColumn<QStringList>("inRoot");
        QTest::newRow("import puts the chain into CA")
            << QStringList { "import", "@/chain-user.p12" } << QByteArray("secret\n")
            << QStringList { "user" } << QStringList { "int", "root" } << QStringList();
        QTest::newRow("add-ca takes every certificate of a PEM file")
            << QStringList { "add-ca", "@/chain-bundle.pem" } << QByteArray() << QStringList()
            << QStringList { "int", "root" } << QStringList();
        QTest::newRow("add-ca takes a DER certificate")
            << QStringList { "add-ca", "@/chain-int.der" } << QByteArray() << QStringList()
            << QStringList { "int" } << QStringList();
        QTest::newRow("add-root takes the first certificate only")
            << QStringList { "add-root", "@/chain-rootfirst.pem" } << QByteArray() << QStringList()
            << QStringList() << QStringList { "root" };
    }

    void authorityStores()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QStringList, inMy);
        QFETCH(QStringList, inCa);
        QFETCH(QStringList, inRoot);
        const auto file = [](const QString &name) { return dir() + "/chain-" + name; };
        // The chain and the files built from it are made once and reused by every row; the
        // existence of user.p12 marks them as done.
        if (!QFile::exists(file("user.p12"))) {
            QVERIFY(makeAuthorityChain(dir(), "chain"));
            const QByteArray root = readFile(file("root.crt"));
            const QByteArray intermediate = readFile(file("int.crt"));
            // The bundle puts the intermediate first, rootfirst the root first, so add-root taking
            // "the first only" ends up with the root.
            QVERIFY(writeFile(file("bundle.pem"), intermediate + root));
            QVERIFY(writeFile(file("rootfirst.pem"), root + intermediate));
            QVERIFY(
                openssl({ "x509", "-in", file("int.crt"), "-outform", "DER", "-out", file("int.der") }).ok());
            // -certfile packs the bundle into the archive, so the import gets the intermediate and
            // the root alongside the user certificate.
            QVERIFY(openssl(
                { "pkcs12", "-export", "-inkey", file("user.key"), "-in", file("user.crt"), "-certfile",
                    file("bundle.pem"), "-out", file("user.p12"), "-passout", "pass:secret" })
                        .ok());
        }
        // Sorting on both sides makes the checks order-free, since only which certificates land in
        // which store is under test.
        const auto fingerprints = [&](const QStringList &names) {
            QStringList result;
            for (const QString &name : names)
                result << CertContext::fromPem(readFile(file(name + ".crt"))).sha1Hex();
            result.sort();
            return result;
        };
        const auto stored = [](const char *name) {
            const auto store = CertStore::openSystemStore(name);
            // A store that fails to open yields the marker "no store", which can never equal a
            // fingerprint list and so fails the compare with a readable value.
            QStringList result = store ? listedFingerprints(*store) : QStringList { "no store" };
            result.sort();
            return result;
        };

        // Trusting a root makes the browsers' database of this HOME; a later test wants it missing.
        const QString nssFolder = QDir::homePath() + "/.pki";
        const bool hadNss = QFile::exists(nssFolder);
        // The guard runs however the test leaves, including a failed check, and removes the NSS
        // folder only if this test made it.
        const auto removeNss = qScopeGuard([&] {
            if (!hadNss)
                QDir(nssFolder).removeRecursively();
        });
        for (QString &arg : args)
            arg.replace("@", dir());
        const ProcessResult result = tool(args, input);
        QVERIFY2(result.ok(), result.err.constData());
        QCOMPARE(stored("MY"), fingerprints(inMy));
        QCOMPARE(stored("CA"), fingerprints(inCa));
        QCOMPARE(stored("ROOT"), fingerprints(inRoot));

        // The tool lists, exports and removes what it added to "CA".
        const ProcessResult listed = tool({ "list", "--store", "ca" });
        QVERIFY(listed.ok());
        // One line per entry, so the count of newlines equals the number of expected CA entries.
        QCOMPARE(listed.out.count('\n'), inCa.size());
        for (const QString &name : inCa) {
            const QString fingerprint = fingerprints({ name }).constFirst();
            // The fingerprint is looked for with a trailing tab, so it must be a full first field
            // and not part of a longer one.
            QVERIFY2(listed.out.contains(fingerprint.toLatin1() + '\t'), listed.out.constData());
            QVERIFY(tool({ "export", fingerprint, dir() + "/exported-ca.pem" }).ok());
            QCOMPARE(CertContext::fromPem(readFile(dir() + "/exported-ca.pem")),
                CertContext::fromPem(readFile(file(name + ".crt"))));
            // Removal goes by the uppercase fingerprint, and after the loop the CA store must be
            // empty again.
            QVERIFY(tool({ "remove-ca", fingerprint.toUpper() }).ok());
        }
        QCOMPARE(stored("CA"), QStringList());
    }

    void storeToleratesDamagedFiles()
    {
        const QString fp = makePkcs12("tolerant", "Tolerant");
        QVERIFY(tool({ "import", dir() + "/tolerant.p12" }, "secret\n").ok());
        const QString folder = platformRoot() + "/stores/MY";
        // Garbage under a fingerprint name, a certificate under the wrong name, garbage properties.
        QVERIFY(writeFile(folder + "/0000000000000000000000000000000000000000.der", "garbage"));
        const QByteArray der = readFile(folder + "/" + fp + ".der");
        // The valid certificate bytes under a name that is not their fingerprint, and again under
        // a name that is not a fingerprint at all.
        QVERIFY(writeFile(folder + "/1111111111111111111111111111111111111111.der", der));
        QVERIFY(writeFile(folder + "/notes.der", der));
        // Junk properties: unprintable bytes before "=", an empty key, and "KeySpec" with no "=";
        // the length 18 also takes in the literal's closing zero byte.
        QVERIFY(writeFile(folder + "/" + fp + ".properties", QByteArray("\x01\x02=\n=junk\nKeySpec", 18)));
        auto store = CertStore::openSystemStore("MY");
        QVERIFY(store);
        const QList<CertContext> certs = store->certificates();
        // Only the one well-formed, rightly named entry is listed, and its unreadable properties
        // leave it with no key info.
        QCOMPARE(certs.size(), 1);
        QCOMPARE(certs.first().sha1Hex(), fp);
        QVERIFY(certs.first().keyProvInfo().isNull());
        // The store keeps a record of the damaged files it skipped; exactly three are expected
        // here.
        QCOMPARE(store->readProblems().size(), 3);
        // A lookup that matches nothing returns a null context and sets the last error to
        // not-found.
        QVERIFY(store->findBySha1(QByteArray(20, '\0')).isNull());
        QCOMPARE(lastError(), win::CRYPT_E_NOT_FOUND);
        const ProcessResult listed = tool({ "list" });
        QVERIFY(listed.ok());
        // The tool still succeeds but reports the skipped files on its error output.
        QVERIFY(listed.err.contains("ignored"));
        // Adding another certificate leaves the damaged files as they were.
        QVERIFY(makeSelfSigned(dir(), "other", "/CN=Other"));
        // CERT_STORE_ADD_NEW adds the certificate because its fingerprint is new, and the garbage
        // file must stay byte for byte.
        QVERIFY(store->addEncodedCertificate(
            CertContext::fromPem(readFile(dir() + "/other.crt")).der(), win::CERT_STORE_ADD_NEW));
        QCOMPARE(readFile(folder + "/0000000000000000000000000000000000000000.der"), QByteArray("garbage"));
        QCOMPARE(store->certificates().size(), 2);
        // Bytes that are not DER are refused with the ASN.1 bad-tag error.
        QVERIFY(!store->addEncodedCertificate("not DER", win::CERT_STORE_ADD_NEW));
        QCOMPARE(lastError(), win::CRYPT_E_ASN1_BADTAG);
    }

    void storeKeepsOrderAndInheritsProperties()
    {
        auto store = CertStore::openSystemStore("MY");
        QStringList added;
        // Names are added out of alphabetical order, so a listing sorted by name would fail the
        // order check below.
        for (const char *name : { "zeta", "alpha", "mid" }) {
            QVERIFY(makeSelfSigned(dir(), name, QString("/CN=") + name));
            CertContext context;
            QVERIFY(store->addEncodedCertificate(
                CertContext::fromPem(readFile(dir() + "/" + QString(name) + ".crt")).der(),
                win::CERT_STORE_ADD_NEW, &context));
            added << context.sha1Hex();
            // The short wait keeps the three additions from sharing a time stamp, so the listing
            // order follows the order they were added in.
            QTest::qWait(2);
        }
        QStringList order;
        for (const CertContext &c : store->certificates())
            order << c.sha1Hex();
        QCOMPARE(order, added);
        const KeyProvInfo info { "c1", "Some Provider", 1, win::AT_SIGNATURE };
        const CertContext first = store->findBySha1(QByteArray::fromHex(added.first().toLatin1()));
        QVERIFY(store->setKeyProvInfo(first.sha1(), info));
        // Adding the same certificate again with ADD_NEW fails with CRYPT_E_EXISTS and leaves the
        // entry alone.
        QVERIFY(!store->addEncodedCertificate(first.der(), win::CERT_STORE_ADD_NEW));
        QCOMPARE(lastError(), win::CRYPT_E_EXISTS);
        // Replacing with INHERIT_PROPERTIES keeps the key info set just before and keeps the entry
        // in first place.
        QVERIFY(store->addEncodedCertificate(
            first.der(), win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES));
        QCOMPARE(store->findBySha1(first.sha1()).keyProvInfo(), info);
        QCOMPARE(store->certificates().first().sha1Hex(), added.first()); // position kept
        // A plain replace drops the properties, so the key info is null afterwards.
        QVERIFY(store->addEncodedCertificate(first.der(), win::CERT_STORE_ADD_REPLACE_EXISTING));
        QVERIFY(store->findBySha1(first.sha1()).keyProvInfo().isNull());
        for (const CertContext &c : store->certificates())
            QVERIFY(store->deleteCertificate(c));
        // After every entry has been deleted, deleting the first one again fails with not-found.
        QVERIFY(!store->deleteCertificate(first));
        QCOMPARE(lastError(), win::CRYPT_E_NOT_FOUND);
    }

    void providersAcceptTheirHashes_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<quint32>("type");
        QTest::addColumn<quint32>("algId");
        QTest::addColumn<bool>("accepted");
        const QString base = QLatin1String(providers::BaseRsaProviderName);
        const QString aes = QLatin1String(providers::EnhancedRsaAesProviderName);
        // The base provider hashes only MD5 and SHA-1, the AES provider also SHA-256, and neither
        // takes the GOST algorithm IDs.
        QTest::newRow("type 1 md5") << base << win::PROV_RSA_FULL << win::CALG_MD5 << true;
        QTest::newRow("type 1 sha1") << base << win::PROV_RSA_FULL << win::CALG_SHA1 << true;
        QTest::newRow("type 1 sha256") << base << win::PROV_RSA_FULL << win::CALG_SHA_256 << false;
        QTest::newRow("type 1 gost") << base << win::PROV_RSA_FULL << win::CALG_GR3411 << false;
        QTest::newRow("aes md5") << aes << win::PROV_RSA_AES << win::CALG_MD5 << true;
        QTest::newRow("aes sha1") << aes << win::PROV_RSA_AES << win::CALG_SHA1 << true;
        QTest::newRow("aes sha256") << aes << win::PROV_RSA_AES << win::CALG_SHA_256 << true;
        QTest::newRow("aes gost") << aes << win::PROV_RSA_AES << win::CALG_GR3411 << false;
        QTest::newRow("aes gost 2012") << aes << win::PROV_RSA_AES << win::CALG_GR3411_2012_256 << false;
    }

    void providersAcceptTheirHashes()
    {
        QFETCH(QString, provider);
        QFETCH(quint32, type);
        QFETCH(quint32, algId);
        QFETCH(bool, accepted);
        // CRYPT_VERIFYCONTEXT opens a provider with no container, which is enough to create
        // hashes.
        auto context = providers::acquireContext({}, provider, type, win::CRYPT_VERIFYCONTEXT);
        QVERIFY(context);
        QByteArray name;
        QVERIFY(context->getParam(win::PP_NAME, &name));
        // PP_NAME returns the provider name in the local 8-bit encoding with its closing zero
        // byte.
        QCOMPARE(name, provider.toLocal8Bit() + '\0');
        const auto hash = context->createHash(algId);
        QCOMPARE(hash != nullptr, accepted);
        if (!accepted)
            QCOMPARE(lastError(), win::NTE_BAD_ALGID);
        else
            QCOMPARE(hash->hashSize(), algId == win::CALG_MD5 ? 16 : algId == win::CALG_SHA1 ? 20 : 32);
    }

    void containersKeySpecAndPin()
    {
        const QString base = QLatin1String(providers::BaseRsaProviderName);
        const QString aes = QLatin1String(providers::EnhancedRsaAesProviderName);
        // Opening a container that doesn't exist without CRYPT_NEWKEYSET fails with
        // NTE_BAD_KEYSET.
        QVERIFY(!providers::acquireContext("nobody", base, win::PROV_RSA_FULL, 0));
        QCOMPARE(lastError(), win::NTE_BAD_KEYSET);
        auto created = providers::acquireContext("pinned", base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET);
        QVERIFY(created);
        QVERIFY(!providers::acquireContext("pinned", base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET));
        QCOMPARE(lastError(), win::NTE_EXISTS);
        // The PIN is passed as a zero-terminated string, so the length 5 includes the closing
        // zero; set before key generation, it makes the key be stored encrypted.
        QVERIFY(created->setParam(win::PP_SIGNATURE_PIN, QByteArray("1234\0", 5)));
        QVERIFY(created->generateKey(win::AT_SIGNATURE, 1024, false));
        QVERIFY(!readFile(SoftwareProvider::containerPath("pinned")).contains("BEGIN PRIVATE KEY"));
        QVERIFY(readFile(SoftwareProvider::containerPath("pinned")).contains("BEGIN ENCRYPTED PRIVATE KEY"));

        // The same container through the other provider; the PIN is needed to sign.
        auto opened = providers::acquireContext("pinned", aes, win::PROV_RSA_AES, 0);
        QVERIFY(opened);
        QCOMPARE(opened->keySpec(), win::AT_SIGNATURE);
        auto hash = opened->createHash(win::CALG_SHA_256);
        QVERIFY(hash && hash->hashData("data"));
        QByteArray signature;
        // A fresh context has no PIN, so signing fails with the wrong-PIN error, and so does a
        // wrong PIN.
        QVERIFY(!opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        QCOMPARE(lastError(), win::SCARD_W_WRONG_CHV);
        QVERIFY(opened->setParam(win::PP_SIGNATURE_PIN, QByteArray("9999\0", 5)));
        QVERIFY(!opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        QCOMPARE(lastError(), win::SCARD_W_WRONG_CHV);
        QVERIFY(opened->setParam(win::PP_SIGNATURE_PIN, QByteArray("1234\0", 5)));
        // The right PIN is set, but the container holds only a signature key, so asking for a
        // key-exchange key gives NTE_NO_KEY.
        QVERIFY(!opened->signHash(*hash, win::AT_KEYEXCHANGE, &signature));
        QCOMPARE(lastError(), win::NTE_NO_KEY);
        QVERIFY(opened->signHash(*hash, win::AT_SIGNATURE, &signature));
        // A 1024-bit RSA key gives a 128-byte signature.
        QCOMPARE(signature.size(), 128);
        // Once a hash has been used to sign it is finished, and feeding it more data fails with
        // NTE_BAD_HASH_STATE.
        QVERIFY(!hash->hashData("more"));
        QCOMPARE(lastError(), win::NTE_BAD_HASH_STATE);

        // A name that would leave the folder stays inside it.
        const QString odd = QStringLiteral("../../escape/me");
        // The container is created although the name holds "..", and its file must sit directly in
        // the containers folder with nothing made above the root.
        QVERIFY(providers::acquireContext(odd, base, win::PROV_RSA_FULL, win::CRYPT_NEWKEYSET));
        QVERIFY(QFileInfo(SoftwareProvider::containerPath(odd)).absolutePath()
            == QFileInfo(platformRoot() + "/containers/x").absolutePath());
        QVERIFY(!QFile::exists(platformRoot() + "/../escape"));
    }

    void hashSignatureComesLeastSignificantByteFirst_data()
    {
        QTest::addColumn<quint32>("algId");
        QTest::addColumn<QString>("md");
        QTest::newRow("sha1") << win::CALG_SHA1 << "sha1";
        QTest::newRow("sha256") << win::CALG_SHA_256 << "sha256";
        QTest::newRow("md5") << win::CALG_MD5 << "md5";
    }

    void hashSignatureComesLeastSignificantByteFirst()
    {
        QFETCH(quint32, algId);
        QFETCH(QString, md);
        // The archive and its crt are made once and reused by every row; the key is imported again
        // per row because init clears the stores.
        const QString fp = makePkcs12("lsb", "LSB");
        QVERIFY(tool({ "import", dir() + "/lsb.p12" }, "secret\n").ok());
        const CertContext cert
            = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        quint32 keySpec = 0;
        const auto context = providers::acquireCertificatePrivateKey(cert, 0, &keySpec);
        QVERIFY(context);
        // The key is opened a second time by container name through the AES provider, since only
        // that provider hashes SHA-256.
        auto aes = providers::acquireContext(context->containerName(),
            QLatin1String(providers::EnhancedRsaAesProviderName), win::PROV_RSA_AES, 0);
        QVERIFY(aes);
        // Non-ASCII bytes and an embedded zero, with an explicit length of 16 so QByteArray keeps
        // the bytes after the zero and also takes the literal's closing zero.
        const QByteArray data("\xcf\xf0\xe8\xe2\xe5\xf2 bytes \x00\x01", 16);
        auto hash = aes->createHash(algId);
        QVERIFY(hash && hash->hashData(data));
        QByteArray signature;
        // The imported key is a key-exchange key, so asking for a signature key fails; signing
        // works with the key spec the certificate reported.
        QVERIFY(!aes->signHash(*hash, win::AT_SIGNATURE, &signature));
        QVERIFY(aes->signHash(*hash, keySpec, &signature));
        // The raw signature must fail OpenSSL's check and its byte-reversed form must pass, which
        // proves it comes least significant byte first.
        QVERIFY(!verifyRaw(dir() + "/lsb.crt", md, data, signature));
        QVERIFY(verifyRaw(dir() + "/lsb.crt", md, data, reversed(signature)));
        QVERIFY(tool({ "delete", fp }).ok());
    }

    void signedMessages_data()
    {
        QTest::addColumn<QByteArray>("hashOid");
        QTest::addColumn<bool>("detached");
        QTest::addColumn<bool>("includeCert");
        QTest::addColumn<quint32>("error");
        // A null, an unknown or a GOST hash OID must fail with CRYPT_E_UNKNOWN_ALGO; the other
        // rows must produce a message OpenSSL accepts.
        QTest::newRow("sha1 detached") << QByteArray("1.3.14.3.2.26") << true << false << 0u;
        QTest::newRow("sha256 detached") << QByteArray("2.16.840.1.101.3.4.2.1") << true << false << 0u;
        QTest::newRow("sha256 signature OID attached with cert")
            << QByteArray("1.2.840.113549.1.1.11") << false << true << 0u;
        QTest::newRow("null OID") << QByteArray() << true << false << win::CRYPT_E_UNKNOWN_ALGO;
        QTest::newRow("unknown OID") << QByteArray("1.2.3.4") << true << false << win::CRYPT_E_UNKNOWN_ALGO;
        QTest::newRow("GOST OID") << QByteArray("1.2.643.2.2.9") << true << false
                                  << win::CRYPT_E_UNKNOWN_ALGO;
    }

    void signedMessages()
    {
        QFETCH(QByteArray, hashOid);
        QFETCH(bool, detached);
        QFETCH(bool, includeCert);
        QFETCH(quint32, error);
        const QString fp = makePkcs12("cms", "CMS Signer");
        QVERIFY(tool({ "import", dir() + "/cms.p12" }, "secret\n").ok());
        SignMessageParams params;
        params.signer = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        params.hashAlgorithmOid = hashOid;
        if (includeCert)
            params.includedCertificates << params.signer;
        QByteArray message;
        // The content is given in two pieces, which the signature must cover as the joined text
        // "first second".
        const bool ok = signMessage(params, detached, { "first ", "second" }, &message);
        QCOMPARE(ok, error == 0);
        if (!ok) {
            QCOMPARE(lastError(), error);
        } else {
            writeFile(dir() + "/cms.sig", message);
            writeFile(dir() + "/cms.msg", "first second");
            // -noverify skips checking the certificate chain, so a self-signed signer is enough;
            // -binary keeps the content bytes unchanged.
            QStringList args { "cms", "-verify", "-binary", "-inform", "DER", "-in", dir() + "/cms.sig",
                "-noverify" };
            if (detached)
                args << "-content" << dir() + "/cms.msg";
            // With no certificate inside the message, OpenSSL gets the signer's certificate from a
            // file.
            if (!includeCert)
                args << "-certfile" << dir() + "/cms.crt";
            const ProcessResult verified = openssl(args);
            QVERIFY2(verified.ok(), verified.err.constData());
            QCOMPARE(verified.out, QByteArray("first second"));
            // Without attributes the signer's signature is the plain signature of the content.
            QByteArray signature;
            bool attributes = true;
            // With no signed attributes the signer's signature covers the content itself, so a
            // plain digest check over "first second" must verify it.
            QVERIFY(firstSignerSignature(message, &signature, &attributes));
            QVERIFY(!attributes);
            QVERIFY(verifyRaw(dir() + "/cms.crt", hashOid.startsWith("1.3.14") ? "sha1" : "sha256",
                "first second", signature));
        }
        QVERIFY(tool({ "delete", fp }).ok());
    }

    void truncatedContainerIsRefused()
    {
        const QString fp = makePkcs12("trunc", "Truncated");
        QVERIFY(tool({ "import", dir() + "/trunc.p12" }, "secret\n").ok());
        const CertContext cert
            = CertStore::openSystemStore("MY")->findBySha1(QByteArray::fromHex(fp.toLatin1()));
        const QString path = SoftwareProvider::containerPath(cert.keyProvInfo().containerName);
        const QByteArray full = readFile(path);
        // Lengths from nearly whole down to empty: 40 bytes short, half, 30 bytes and zero.
        for (const int length : { int(full.size()) - 40, int(full.size()) / 2, 30, 0 }) {
            QVERIFY(writeFile(path, full.left(length)));
            QVERIFY2(!providers::acquireCertificatePrivateKey(cert, 0), qPrintable(QString::number(length)));
            // Each damaged container is refused with NTE_BAD_KEYSET and left exactly as it was, so
            // opening it never rewrites or removes it.
            QCOMPARE(lastError(), win::NTE_BAD_KEYSET);
            QCOMPARE(readFile(path), full.left(length));
        }
        // A container with another key than the certificate's.
        QVERIFY(makeSelfSigned(dir(), "stranger", "/CN=Stranger"));
        // The stranger archive uses the password "x", which is what the import below sends on
        // standard input.
        QVERIFY(openssl({ "pkcs12", "-export", "-inkey", dir() + "/stranger.key", "-in",
                            dir() + "/stranger.crt", "-out", dir() + "/stranger.p12", "-passout", "pass:x" })
                    .ok());
        QVERIFY(tool({ "import", dir() + "/stranger.p12" }, "x\n").ok());
        const CertContext stranger = CertStore::openSystemStore("MY")->findBySha1(
            CertContext::fromPem(readFile(dir() + "/stranger.crt")).sha1());
        QVERIFY(QFile::remove(path));
        // The original container is replaced by a copy of the stranger's, so its key no longer
        // matches the certificate, and acquiring it fails with NTE_BAD_PUBLIC_KEY.
        QVERIFY(QFile::copy(SoftwareProvider::containerPath(stranger.keyProvInfo().containerName), path));
        QVERIFY(!providers::acquireCertificatePrivateKey(cert, 0));
        QCOMPARE(lastError(), win::NTE_BAD_PUBLIC_KEY);
    }

    void registryKeysMapToIniGroups()
    {
        const QString zoneMap = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                                "Settings\\ZoneMap";
        {
            // The inner block ends the key object's life before the same hive is opened again
            // below.
            auto key = openRegistryKey(zoneMap + "\\Domains\\example.org");
            key->setValue("https", 2);
        }
        auto root = openRegistryKey(zoneMap);
        // A registry path maps to nested groups in one INI file per hive, so the value written
        // under Domains\example.org reads back as "Domains/example.org/https".
        QCOMPARE(root->childGroups(), QStringList { "Domains" });
        QCOMPARE(root->value("Domains/example.org/https").toInt(), 2);
        QVERIFY(QFile::exists(platformRoot() + "/registry/HKEY_CURRENT_USER.ini"));
        // Short hive names and forward slashes name the same key; ".." cannot climb out of it.
        QCOMPARE(openRegistryKey(
                     "HKCU/Software/Microsoft/Windows/CurrentVersion/Internet Settings/ZoneMap/Domains")
                     ->childGroups(),
            QStringList { "example.org" });
        // Two ".." parts after one real level would climb above the hive, but the key still ends
        // up under Software.
        QVERIFY(openRegistryKey("HKCU\\Software\\..\\..\\x")->group().startsWith("Software/x"));

        auto list
            = openRegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider");
        const QStringList names = list->childGroups();
        QVERIFY(names.contains(QLatin1String(providers::EnhancedRsaAesProviderName)));
        QCOMPARE(list->value(QString(providers::EnhancedRsaAesProviderName) + "/Type").toUInt(),
            win::PROV_RSA_AES);
        QCOMPARE(list->value(QString(providers::BaseRsaProviderName) + "/Type").toUInt(), win::PROV_RSA_FULL);
    }

    void rootTrustReachesNss()
    {
        // The test is skipped where certutil is missing, because it is what reads the NSS
        // databases.
        if (!nss::certutilAvailable())
            QSKIP("certutil is not installed");
        QVERIFY(makeSelfSigned(dir(), "authority", "/CN=Test Authority: One"));
        // A Firefox profile that already has a database gets the authority too.
        const QString profile = QDir::homePath() + "/.mozilla/firefox/abcd.default";
        // A profile with an existing database is listed in profiles.ini, while the per-user
        // database under ~/.pki must not exist yet, so add-root has to make it.
        QVERIFY(QDir().mkpath(profile));
        QVERIFY(writeFile(QDir::homePath() + "/.mozilla/firefox/profiles.ini",
            "[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\n"));
        QVERIFY(runProcess("certutil", { "-N", "-d", "sql:" + profile, "--empty-password" }).ok());
        QVERIFY(!QFile::exists(QDir::homePath() + "/.pki/nssdb"));

        const ProcessResult added = tool({ "add-root", dir() + "/authority.crt" });
        QVERIFY2(added.ok(), added.err.constData());
        const CertContext cert = CertContext::fromPem(readFile(dir() + "/authority.crt"));
        // Both the newly made user database and the profile database must hold the certificate
        // under its nickname with certutil's trust attributes.
        for (const QString &db : { QDir::homePath() + "/.pki/nssdb", profile }) {
            const ProcessResult listed = runProcess("certutil", { "-L", "-d", "sql:" + db });
            QVERIFY2(listed.out.contains(nss::nickname(cert).toUtf8()), listed.out.constData());
            QVERIFY(listed.out.contains("C,,"));
        }
        QVERIFY(nss::hasTrust(cert));
        QVERIFY(tool({ "list", "--store", "ROOT" }).out.startsWith(cert.sha1Hex().toLatin1()));

        // remove-root takes the uppercase fingerprint and must take the certificate out of both
        // databases and out of the ROOT store.
        QVERIFY(tool({ "remove-root", cert.sha1Hex().toUpper() }).ok());
        for (const QString &db : { QDir::homePath() + "/.pki/nssdb", profile }) {
            const ProcessResult listed = runProcess("certutil", { "-L", "-d", "sql:" + db });
            QVERIFY(listed.ok());
            QVERIFY2(!listed.out.contains(nss::nickname(cert).toUtf8()), listed.out.constData());
        }
        QVERIFY(!nss::hasTrust(cert));
        QVERIFY(tool({ "list", "--store", "ROOT" }).out.isEmpty());
    }
};

// QTEST_MAIN builds the application object and runs every private slot of TestStores in order,
// each data-driven slot once per row.
QTEST_MAIN(TestStores)
#include "tst_stores.moc"
