// Key pairs in files: paths, the key folder, the files written, validity, bad input, long names,
// bundles and signatures checked from outside.

#include "KeylibTest.h"

using namespace keylibtest;

class TestKeylib : public KeylibTest
{
    Q_OBJECT

private slots:
    void filePaths_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("pfx");
        QTest::newRow("backslashes") << "C:\\keys\\Org_240131"
                                     << "C:\\keys\\Org_240131\\Org_240131_private_key.pem"
                                     << "C:\\keys\\Org_240131\\Org_240131_certificate.pem"
                                     << "C:\\keys\\Org_240131\\Org_240131_certificate.pfx";
        QTest::newRow("slashes") << "D:/k/Org_240131"
                                 << "D:/k/Org_240131/Org_240131_private_key.pem"
                                 << "D:/k/Org_240131/Org_240131_certificate.pem"
                                 << "D:/k/Org_240131/Org_240131_certificate.pfx";
        QTest::newRow("mixed, last one counts") << "a\\b/c"
                                                << "a\\b/c/c_private_key.pem"
                                                << "a\\b/c/c_certificate.pem"
                                                << "a\\b/c/c_certificate.pfx";
        QTest::newRow("no separator") << "Org"
                                      << "Org_private_key.pem"
                                      << "Org_certificate.pem"
                                      << "Org_certificate.pfx";
        QTest::newRow("trailing separator") << "/k/"
                                            << "/k//_private_key.pem"
                                            << "/k//_certificate.pem"
                                            << "/k//_certificate.pfx";
    }

    void filePaths()
    {
        QFETCH(QString, folder);
        QFETCH(QString, key);
        QFETCH(QString, certificate);
        QFETCH(QString, pfx);
        const QByteArray f = folder.toUtf8();
        QCOMPARE(QString::fromStdString(Keylib::privateKeyPath(f.constData())), key);
        QCOMPARE(QString::fromStdString(Keylib::certificatePath(f.constData())), certificate);
        QCOMPARE(QString::fromStdString(Keylib::certificatePfxPath(f.constData())), pfx);
        QCOMPARE(QString::fromStdString(Keylib::getPrivateKeyName(f.toStdString())), key.mid(folder.size()));
        QCOMPARE(QString::fromStdString(Keylib::getPublicKeyName(f.toStdString())),
            certificate.mid(folder.size()));
        QCOMPARE(
            QString::fromStdString(Keylib::getCertificatePfxName(f.toStdString())), pfx.mid(folder.size()));
    }

    void certPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("plain") << "Org"
                               << "Org";
        QTest::newRow("utf-8") << "Организация"
                               << "Организация";
        QTest::newRow("separators stay inside the root") << "../../etc/x\\y"
                                                         << ".._.._etc_x_y";
        QTest::newRow("control characters") << "a\nb\tc"
                                            << "a_b_c";
    }

    void certPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, expectedName);
        const std::string path = Keylib::getCertPath("R", name.toStdString());
        const QString date = QDate::currentDate().toString("yyMMdd");
        QCOMPARE(QString::fromStdString(path), "R/" + expectedName + "_" + date);
    }

    void makeKeyFolderIsPrivate()
    {
        const QString base = testRoot() + "/folders";
        std::string error;
        QVERIFY2(Keylib::makeKeyFolder((base + "/a/b").toStdString(), error), error.c_str());
        QCOMPARE(modeOf(base + "/a/b"), 0700);
        QCOMPARE(modeOf(base + "/a"), 0700);
        QVERIFY(writeFile(base + "/file", "x"));
        QVERIFY(!Keylib::makeKeyFolder((base + "/file/sub").toStdString(), error));
        QVERIFY2(QString::fromStdString(error).startsWith("Error create folder"), error.c_str());
        QVERIFY(!QFileInfo::exists(base + "/file/sub"));
    }

    void createKeyWritesThreeFiles()
    {
        const QString folder = testRoot() + "/Org_240131";
        std::string error;
        QVERIFY(Keylib::makeKeyFolder(folder.toStdString(), error));
        const QByteArray f = folder.toUtf8();
        QVERIFY2(Keylib::createKey(
                     f.constData(), error, sampleCert(), "key secret", "pfx secret", 2048, EVP_PKEY_RSA),
            error.c_str());
        const QString key = QString::fromStdString(Keylib::privateKeyPath(f.constData()));
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QCOMPARE(folderEntries(folder).size(), 3);
        QCOMPARE(modeOf(key), 0600);
        QCOMPARE(modeOf(pfx), 0600);

        QVERIFY(readFile(key).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QVERIFY(openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-noout" }).ok());
        QVERIFY(!openssl({ "pkey", "-in", key, "-passin", "pass:wrong", "-noout" }).ok());
        const ProcessResult keyText
            = openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-text", "-noout" });
        QVERIFY(keyText.out.contains("2048 bit"));

        const ProcessResult bundle
            = openssl({ "pkcs12", "-info", "-in", pfx, "-passin", "pass:pfx secret", "-nokeys", "-noenc" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        QVERIFY2(bundle.out.contains("friendlyName: Test User[4294967295]"), bundle.out.constData());

        const ProcessResult text = openssl({ "x509", "-in", cert, "-noout", "-text", "-nameopt", "RFC2253" });
        QVERIFY(text.ok());
        // RFC 2253 prints the last entry first: the common name was added last.
        const QByteArray subject
            = "CN=Test User,description=A test key,title=Engineer,ST=Norrland,"
              "street=Main street 1,emailAddress=test@example.org,GN=Test,SN=User,OU=Keys,"
              "O=Dravinet,L=Ternvik,C=SE";
        QVERIFY2(text.out.contains("Subject: " + subject), text.out.constData());
        QVERIFY(text.out.contains("Issuer: " + subject));
        QVERIFY2(text.out.contains("Serial Number: 4294967295 (0xffffffff)"), text.out.constData());
        QVERIFY(text.out.contains("Version: 3 (0x2)"));
        QVERIFY(text.out.contains("Signature Algorithm: sha256WithRSAEncryption"));
        QVERIFY(text.out.contains("X509v3 Subject Key Identifier"));
        QVERIFY(text.out.contains("CA:TRUE, pathlen:0"));
        QCOMPARE(text.out.count("X509v3 "), 3); // the extensions header and two extensions
        QVERIFY(text.out.contains("X509v3 Basic Constraints"));
        QVERIFY(!text.out.contains("Authority Key Identifier"));

        const ProcessResult verify = openssl({ "verify", "-CAfile", cert, cert });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        // The key in the bundle is the certificate's.
        const ProcessResult pubFromKey
            = openssl({ "pkey", "-in", key, "-passin", "pass:key secret", "-pubout" });
        const ProcessResult pubFromCert = openssl({ "x509", "-in", cert, "-noout", "-pubkey" });
        QCOMPARE(pubFromKey.out, pubFromCert.out);
    }

    void validityAndOrder()
    {
        const QString folder = testRoot() + "/validity";
        QVERIFY(QDir().mkpath(folder));
        Keylib::cert info;
        info.serial = 7;
        info.notBefore = 1704067200; // 2024-01-01T00:00:00Z
        info.notAfter = 4102444800; // 2100-01-01T00:00:00Z
        info.subject.commonName = "Only";
        info.subject.organization = "Org";
        std::string error;
        const QByteArray f = folder.toUtf8();
        QVERIFY2(Keylib::createKey(f.constData(), error, info, "pw", "", 2048, EVP_PKEY_RSA), error.c_str());
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        const ProcessResult text = openssl({ "x509", "-in", cert, "-noout", "-subject", "-issuer", "-dates",
            "-serial", "-nameopt", "oneline" });
        QVERIFY2(text.out.contains("subject=O = Org, CN = Only"), text.out.constData());
        QVERIFY(text.out.contains("issuer=O = Org, CN = Only"));
        QVERIFY(text.out.contains("notBefore=Jan  1 00:00:00 2024 GMT"));
        QVERIFY(text.out.contains("notAfter=Jan  1 00:00:00 2100 GMT"));
        QVERIFY(text.out.contains("serial=07"));
        // A bundle written with an empty pass phrase opens with an empty one.
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        const ProcessResult bundle
            = openssl({ "pkcs12", "-info", "-in", pfx, "-passin", "pass:", "-nokeys" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        QVERIFY(bundle.out.contains("friendlyName: Only[7]"));
    }

    void badInput_data()
    {
        QTest::addColumn<Keylib::cert>("info");
        QTest::addColumn<QString>("keyPassword");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("keyType");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("files");
        const Keylib::cert good = sampleCert();
        QTest::newRow("unknown key type") << good << "pw" << 2048 << 99999 << "Error create new id CTX\n"
                                          << 0;
        QTest::newRow("EC key type") << good << "pw" << 2048 << int(EVP_PKEY_EC)
                                     << "Error set rsa keygen bits\n"
                                     << 0;
        QTest::newRow("modulus too small")
            << good << "pw" << 256 << int(EVP_PKEY_RSA) << "Error set rsa keygen bits\n"
            << 0;
        Keylib::cert invalidUtf8 = good;
        invalidUtf8.subject.commonName = "bad \xff\xfe utf-8";
        QTest::newRow("invalid UTF-8")
            << invalidUtf8 << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field CN\n"
            << 0;
        Keylib::cert invalidOrganization = good;
        invalidOrganization.subject.organization = "\xd0";
        QTest::newRow("cut UTF-8 sequence in the organisation")
            << invalidOrganization << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field O\n"
            << 0;
        Keylib::cert country = good;
        country.subject.country = "SWE";
        QTest::newRow("three-letter country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "S";
        QTest::newRow("one-letter country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "РФ";
        QTest::newRow("Cyrillic country")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        country.subject.country = "1 ";
        QTest::newRow("country of two other characters")
            << country << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error create name X509: field C\n"
            << 0;
        Keylib::cert reversed = good;
        reversed.notAfter = reversed.notBefore - 1;
        QTest::newRow("notAfter before notBefore")
            << reversed << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error set validity X509\n"
            << 0;
        Keylib::cert farFuture = good;
        farFuture.notAfter = std::numeric_limits<int64_t>::max();
        QTest::newRow("end beyond any date")
            << farFuture << "pw" << 2048 << int(EVP_PKEY_RSA) << "Error set validity X509\n"
            << 0;
        Keylib::cert control = good;
        control.subject.commonName = "line\nbreak\x01";
        QTest::newRow("control characters are kept")
            << control << "pw" << 2048 << int(EVP_PKEY_RSA) << "" << 3;
        // The key file is attempted after the bundle and fails without a pass phrase.
        QTest::newRow("empty key pass phrase")
            << good << "" << 2048 << int(EVP_PKEY_RSA) << "Error write private key\n"
            << 3;
    }

    void badInput()
    {
        QFETCH(Keylib::cert, info);
        QFETCH(QString, keyPassword);
        QFETCH(int, bits);
        QFETCH(int, keyType);
        QFETCH(QString, expected);
        QFETCH(int, files);
        QTemporaryDir dir(testRoot() + "/bad-XXXXXX");
        const QString folder = dir.path() + "/keys";
        QVERIFY(QDir().mkpath(folder));
        std::string error = "previous text";
        const QByteArray f = folder.toUtf8();
        const QByteArray pw = keyPassword.toUtf8();
        const bool ok = Keylib::createKey(f.constData(), error, info, pw.constData(), "p", bits, keyType);
        QCOMPARE(ok, expected.isEmpty());
        if (!ok)
            QCOMPARE(QString::fromStdString(error), expected);
        QCOMPARE(folderEntries(folder).size(), files);
        QCOMPARE(folderEntries(dir.path()), QStringList { "keys" });
        if (files == 3 && ok) {
            const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
            QVERIFY(openssl({ "verify", "-CAfile", cert, cert }).ok());
        }
    }

    // Names longer than OpenSSL's attribute table allows are kept whole, each in the string type
    // that verifiers expect; the certificate reads back with the openssl command line.
    void longNameFieldsAreKept_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("type");
        QTest::addRow("organisation of 70 Cyrillic letters")
            << "O" << QString(70, QChar(0x0416)) << int(V_ASN1_UTF8STRING);
        QTest::addRow("common name of 65 characters") << "CN" << QString(65, 'c') << int(V_ASN1_UTF8STRING);
        QTest::addRow("common name of 100000 characters")
            << "CN" << QString(100000, 'x') << int(V_ASN1_UTF8STRING);
        QTest::addRow("unit of 300 Cyrillic letters")
            << "OU" << QString(300, QChar(0x044F)) << int(V_ASN1_UTF8STRING);
        QTest::addRow("locality of 200 characters") << "L" << QString(200, 'l') << int(V_ASN1_UTF8STRING);
        QTest::addRow("e-mail address of 300 characters")
            << "emailAddress" << QString(290, 'e') + "@example.org" << int(V_ASN1_IA5STRING);
        QTest::addRow("Cyrillic e-mail address")
            << "emailAddress" << QString::fromUtf8("почта@пример.рф") << int(V_ASN1_UTF8STRING);
        QTest::addRow("country in small letters") << "C"
                                                  << "se" << int(V_ASN1_PRINTABLESTRING);
        QTest::addRow("country") << "C"
                                 << "RU" << int(V_ASN1_PRINTABLESTRING);
    }

    void longNameFieldsAreKept()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, type);
        Keylib::cert info = sampleCert();
        Keylib::name &s = info.subject;
        std::string *const target = field == "O" ? &s.organization
            : field == "CN"                      ? &s.commonName
            : field == "OU"                      ? &s.organizationalUnit
            : field == "L"                       ? &s.locality
            : field == "emailAddress"            ? &s.email
                                                 : &s.country;
        *target = value.toStdString();
        info.issuer = info.subject;

        ossl::PkeyCtx context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
        EVP_PKEY *raw = nullptr;
        QVERIFY(EVP_PKEY_keygen_init(context.get()) > 0 && EVP_PKEY_keygen(context.get(), &raw) > 0);
        ossl::Pkey key(raw);
        X509 *made = nullptr;
        std::string error;
        QVERIFY2(Keylib::createX509(&made, &raw, error, info, true), error.c_str());
        ossl::X509Ptr certificate(made);
        QVERIFY(X509_sign(certificate.get(), key.get(), nullptr) > 0);

        const int nid = OBJ_txt2nid(field.toLatin1().constData());
        for (X509_NAME *name :
            { X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get()) }) {
            const int index = X509_NAME_get_index_by_NID(name, nid, -1);
            QVERIFY(index >= 0);
            const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
            QCOMPARE(ASN1_STRING_type(data), type);
            QCOMPARE(ossl::utf8Text(data), value);
        }

        ossl::Bio bio(BIO_new(BIO_s_mem()));
        QVERIFY(PEM_write_bio_X509(bio.get(), certificate.get()));
        const QString path = testRoot() + "/long-name.pem";
        QVERIFY(writeFile(path, ossl::bioContents(bio.get())));
        const ProcessResult text
            = openssl({ "x509", "-in", path, "-noout", "-subject", "-nameopt", "utf8,sep_multiline,lname" });
        QVERIFY2(text.ok(), text.err.constData());
        const QString longName = QString::fromLatin1(OBJ_nid2ln(nid));
        QVERIFY2(QString::fromUtf8(text.out).split('\n').contains("    " + longName + "=" + value),
            text.out.left(2000).constData());
        const ProcessResult verify = openssl({ "verify", "-CAfile", path, path });
        QVERIFY2(verify.ok(), verify.out + verify.err);
    }

    void unwritableBundleKeepsPemFiles()
    {
        const QString folder = testRoot() + "/nopfx";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray f = folder.toUtf8();
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QVERIFY(QDir().mkpath(pfx)); // a folder where the bundle should go
        std::string error;
        QVERIFY(!Keylib::createKey(f.constData(), error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(QString::fromStdString(error), "Error open file" + pfx + "\n");
        const QString key = QString::fromStdString(Keylib::privateKeyPath(f.constData()));
        const QString cert = QString::fromStdString(Keylib::certificatePath(f.constData()));
        QVERIFY(openssl({ "pkey", "-in", key, "-passin", "pass:pw", "-noout" }).ok());
        QVERIFY(openssl({ "x509", "-in", cert, "-noout" }).ok());

        // A folder that does not exist: every file fails, the last message is the certificate's.
        const QByteArray missing = (testRoot() + "/missing/keys").toUtf8();
        QVERIFY(!Keylib::createKey(missing.constData(), error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(error, "Error open file" + Keylib::certificatePath(missing.constData()) + "\n");
        QVERIFY(!QFileInfo::exists(testRoot() + "/missing"));

        // No folder: nothing goes to the working directory.
        QVERIFY(QDir::setCurrent(testRoot()));
        QVERIFY(!Keylib::createKey("", error, sampleCert(), "pw", "pw", 2048, EVP_PKEY_RSA));
        QCOMPARE(error, std::string("Error open file_certificate.pem\n"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_certificate.pem"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_private_key.pem"));
        QVERIFY(!QFileInfo::exists(testRoot() + "/_certificate.pfx"));
    }

    void bundleLimits_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<int>("passLength");
        QTest::addColumn<QString>("friendlyName");
        QTest::addColumn<bool>("written");
        QTest::newRow("pass phrase of 255 bytes") << "Short" << 255 << "Short[12]" << true;
        QTest::newRow("pass phrase of 256 bytes is refused") << "Short" << 256 << "" << false;
        // 60 two-byte letters: the friendly name is cut to 63 bytes at a letter boundary.
        QTest::newRow("long common name is cut")
            << QString(60, QChar(0x416)) << 8 << QString(29, QChar(0x416)) + "[12]" << true;
        QTest::newRow("name that fits")
            << QString(59, QLatin1Char('n')) << 8 << QString(59, QLatin1Char('n')) + "[12]" << true;
    }

    void bundleLimits()
    {
        QFETCH(QString, commonName);
        QFETCH(int, passLength);
        QFETCH(QString, friendlyName);
        QFETCH(bool, written);
        QTemporaryDir dir(testRoot() + "/pfx-XXXXXX");
        const QByteArray f = (dir.path() + "/b").toUtf8();
        QVERIFY(QDir().mkpath(dir.path() + "/b"));
        const std::string pass(size_t(passLength), 'p');
        std::string error;
        const bool ok = Keylib::createKey(f.constData(), error, sampleCert(commonName.toStdString(), 12),
            "pw", pass.c_str(), 2048, EVP_PKEY_RSA);
        QCOMPARE(ok, written);
        const QString pfx = QString::fromStdString(Keylib::certificatePfxPath(f.constData()));
        QCOMPARE(QFileInfo::exists(pfx), written);
        if (!written) {
            QCOMPARE(error, std::string("Error PKCS12 pass phrase is longer than 255 bytes\n"));
            return;
        }
        const ProcessResult bundle = openssl(
            { "pkcs12", "-info", "-in", pfx, "-passin", "pass:" + QString::fromStdString(pass), "-nokeys" });
        QVERIFY2(bundle.ok(), bundle.err.constData());
        // openssl prints each letter of the BMPString as its low byte.
        QByteArray printed;
        for (QChar c : friendlyName)
            printed += char(c.unicode() & 0xff);
        QVERIFY2(bundle.out.contains("friendlyName: " + printed + "\n"), bundle.out.constData());
    }

    // The to-be-signed encoding, the algorithm and the signature set from outside give a certificate
    // that verifies as if OpenSSL had signed it.
    void signatureFromOutside()
    {
        ossl::PkeyCtx context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        EVP_PKEY *raw = nullptr;
        QVERIFY(EVP_PKEY_keygen_init(context.get()) > 0 && EVP_PKEY_keygen(context.get(), &raw) > 0);
        ossl::Pkey key(raw);
        X509 *made = nullptr;
        std::string error;
        QVERIFY(Keylib::createX509(&made, &raw, error, sampleCert(), false));
        ossl::X509Ptr certificate(made);
        for (int nid : { NID_sha1WithRSAEncryption, NID_sha256WithRSAEncryption }) {
            Keylib::x509_set_alg(certificate.get(), OBJ_nid2obj(nid));
            unsigned char *tbs = nullptr;
            const unsigned int length = Keylib::x509_get_CINF(certificate.get(), &tbs);
            ossl::Bytes owned(tbs);
            QVERIFY(length > 0);
            ossl::MdCtx md(EVP_MD_CTX_new());
            QVERIFY(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) > 0);
            size_t size = 0;
            QVERIFY(EVP_DigestSign(md.get(), nullptr, &size, tbs, length) > 0);
            auto *signature = static_cast<unsigned char *>(OPENSSL_malloc(size));
            QVERIFY(EVP_DigestSign(md.get(), signature, &size, tbs, length) > 0);
            Keylib::X509_set_signature(certificate.get(), signature, int(size));
        }
        QCOMPARE(X509_get_signature_nid(certificate.get()), int(NID_sha256WithRSAEncryption));
        QCOMPARE(X509_verify(certificate.get(), key.get()), 1);
        // Both algorithm identifiers agree in the encoding.
        ossl::Bio bio(BIO_new(BIO_s_mem()));
        QVERIFY(PEM_write_bio_X509(bio.get(), certificate.get()));
        const QString path = testRoot() + "/outside.pem";
        QVERIFY(writeFile(path, ossl::bioContents(bio.get())));
        const ProcessResult verify = openssl({ "verify", "-CAfile", path, path });
        QVERIFY2(verify.ok(), verify.out + verify.err);
        // Null arguments are ignored.
        Keylib::x509_set_alg(nullptr, OBJ_nid2obj(NID_sha1WithRSAEncryption));
        Keylib::X509_set_signature(nullptr, static_cast<unsigned char *>(OPENSSL_malloc(4)), 4);
    }
};

QTEST_GUILESS_MAIN(TestKeylib)
#include "tst_keylib.moc"
