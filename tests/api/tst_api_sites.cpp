// What each site may run, and the answer file commands leave behind.
#include "ApiTest.h"

using namespace apitest;

// Table-driven checks of which commands each site may run under each policy, how policy text is
// parsed, and how full command runs behave with a scripted approval and sign prompt. The last
// tests check that the answer file is written owner-only and never through a link.
class TestApiSites : public ApiTest
{
    Q_OBJECT

private slots:
    // Each of the five command paths is crossed with eight policy, origin and standing cases,
    // which gives 40 rows, followed by single rows for odd origins and unguarded paths. The path
    // with a query, "/certificates?r=1", is expected to get the same verdict as the bare command.
    void siteVerdicts_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QByteArray>("origin"); // "local" for this computer, empty for no site
        QTest::addColumn<int>("standing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("verdict");
        // Enums travel through the table as ints and are cast back in siteVerdicts.
        const int ask = int(SitePolicy::Ask), any = int(SitePolicy::Any);
        const int unknown = int(SiteStanding::Unknown), approved = int(SiteStanding::Approved),
                  refused = int(SiteStanding::Refused);
        const int serve = int(SiteVerdict::Serve), refuse = int(SiteVerdict::Refuse),
                  question = int(SiteVerdict::Ask);
        const QByteArray web("https://bank.example");
        for (const char *path : { "/certificates?r=1", "/sign", "/signature", "/genkey", "/install" }) {
            const QString command = QString::fromLatin1(path);
            QTest::addRow("ask, unknown site, %s", path) << ask << web << unknown << command << question;
            QTest::addRow("ask, approved site, %s", path) << ask << web << approved << command << serve;
            QTest::addRow("ask, refused site, %s", path) << ask << web << refused << command << refuse;
            // Under Ask, a request with no site is refused outright rather than questioned, while
            // the local computer is served without a question.
            QTest::addRow("ask, no site, %s", path) << ask << QByteArray() << unknown << command << refuse;
            QTest::addRow("ask, this computer, %s", path)
                << ask << QByteArray("local") << unknown << command << serve;
            // Under Any, neither the origin nor a refused standing matters: every row is served.
            QTest::addRow("any, unknown site, %s", path) << any << web << unknown << command << serve;
            QTest::addRow("any, refused site, %s", path) << any << web << refused << command << serve;
            QTest::addRow("any, no site, %s", path) << any << QByteArray() << unknown << command << serve;
        }
        // Origins that name no site are refused without a question; written another way, a site is one.
        QTest::newRow("ask, origin null")
            << ask << QByteArray("null") << unknown << "/certificates" << refuse;
        QTest::newRow("ask, origin not a url")
            << ask << QByteArray("bank example") << unknown << "/sign" << refuse;
        QTest::newRow("ask, origin 100 KB long")
            << ask << "https://" + QByteArray(100 * 1024, 'a') + ".example" << unknown << "/sign" << refuse;
        QTest::newRow("ask, origin with a control character")
            << ask << QByteArray("https://bank.example\r\nX: 1") << unknown << "/genkey" << refuse;
        // Uppercase letters and an explicit default port still name a site, so the user is asked
        // rather than refused.
        QTest::newRow("ask, origin in capitals with its default port")
            << ask << QByteArray("HTTPS://BANK.EXAMPLE:443") << unknown << "/sign" << question;
        QTest::newRow("ask, IPv6 origin")
            << ask << QByteArray("http://[::1]:8080") << unknown << "/sign" << question;
        // A path that is none of the guarded commands is served even for an unknown site.
        QTest::newRow("ask, unknown site, another path") << ask << web << unknown << "/other" << serve;
        // Path matching is expected to be case-sensitive: "/Sign" is not the sign command, so it
        // is served even with no site.
        QTest::newRow("ask, no site, a path in other case")
            << ask << QByteArray() << unknown << "/Sign" << serve;
    }

    void siteVerdicts()
    {
        QFETCH(int, policy);
        QFETCH(QByteArray, origin);
        QFETCH(int, standing);
        QFETCH(QString, path);
        QFETCH(int, verdict);
        // The "local" marker selects RequestSite::local(). Every other origin, including an empty
        // one, goes through fromHeaders with an empty second argument.
        const Ternvik::RequestSite site = origin == "local"
            ? Ternvik::RequestSite::local()
            : Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        QCOMPARE(
            int(siteVerdict(SitePolicy(policy), site, SiteStanding(standing), commandOfPath(path))), verdict);
    }

    // Parsing ignores case and surrounding blanks. Missing or unrecognised text falls back to Ask,
    // the stricter policy.
    void sitePolicyTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("policy");
        QTest::newRow("any") << "any" << int(SitePolicy::Any);
        QTest::newRow("any, other case and blanks") << " Any " << int(SitePolicy::Any);
        QTest::newRow("ask") << "ask" << int(SitePolicy::Ask);
        QTest::newRow("missing") << QString() << int(SitePolicy::Ask);
        QTest::newRow("unknown value") << "anybody" << int(SitePolicy::Ask);
    }

    void sitePolicyTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, policy);
        QCOMPARE(int(sitePolicyFromText(text)), policy);
    }

    // Commands of a web site through the connection path with an installed approval: what is asked,
    // what is answered, and that the key generator learns the site.
    void approvedCommands_data()
    {
        // Here reply is the scripted user's answer, asks is whether the approval must question the
        // site, served is whether the command proceeds, and busy is whether the answer reports
        // another dialog.
        QTest::addColumn<int>("policy");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("standing");
        QTest::addColumn<int>("reply");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<bool>("served");
        QTest::addColumn<bool>("busy");
        const int ask = int(SitePolicy::Ask), any = int(SitePolicy::Any);
        const int unknown = int(SiteStanding::Unknown), approved = int(SiteStanding::Approved),
                  refused = int(SiteStanding::Refused);
        const int yes = int(SiteAnswer::Approved), no = int(SiteAnswer::Refused),
                  busy = int(SiteAnswer::Busy);
        const QByteArray web("https://bank.example");
        QTest::newRow("new site, yes") << ask << web << unknown << yes << true << true << false;
        QTest::newRow("new site, no") << ask << web << unknown << no << true << false << false;
        QTest::newRow("new site, another dialog open")
            << ask << web << unknown << busy << true << false << true;
        // An approved site is never asked, so the "no" reply is never consulted and the command is
        // served.
        QTest::newRow("approved site") << ask << web << approved << no << false << true << false;
        QTest::newRow("refused site") << ask << web << refused << yes << false << false << false;
        // "null" names no site: nobody is asked and the "yes" reply goes unused.
        QTest::newRow("no site") << ask << QByteArray("null") << unknown << yes << false << false << false;
        // Policy Any overrides a refused standing without asking.
        QTest::newRow("any site, policy any") << any << web << refused << no << false << true << false;
    }

    void approvedCommands()
    {
        QFETCH(int, policy);
        QFETCH(QByteArray, origin);
        QFETCH(int, standing);
        QFETCH(int, reply);
        QFETCH(bool, asks);
        QFETCH(bool, served);
        QFETCH(bool, busy);
        // The store key is imported only once across rows.
        if (storePem.isEmpty())
            QVERIFY(importStoreKey());
        const QByteArray allCertificates
            = QJsonDocument(QJsonArray::fromStringList(Ternvik::Signer::certificateList())).toJson();
        // The store certificate must be listed, so a served listing differs from the empty array a
        // refused one returns.
        QVERIFY(Ternvik::Signer::certificateList().contains(QString::fromLatin1(storePem)));

        const Ternvik::RequestSite site = Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        for (const QString &path :
            { QStringLiteral("/certificates"), QStringLiteral("/genkey"), QStringLiteral("/sign") }) {
            // A fresh approval for each path means asked records only this command's question.
            auto approval = std::make_shared<ScriptedApproval>();
            approval->sitePolicy = SitePolicy(policy);
            approval->known.insert(site.origin, SiteStanding(standing));
            approval->reply = SiteAnswer(reply);
            // Cleared so that the request count below reflects only this run.
            generator->requests.clear();
            // The subject body serves both /genkey and /certificates, and /sign gets a proper sign
            // body.
            const QByteArray body
                = path == QLatin1String("/sign") ? signBody("x") : QByteArray("{\"subject\":{\"CN\":\"x\"}}");
            auto prompt = std::make_shared<ScriptedSignPrompt>();
            ServiceContext::Parts parts = usualParts();
            parts.prompt = prompt;
            parts.siteApproval = approval;
            serveWith(parts);
            QByteArray answer;
            const int result = runFromConnection(path, body, site, answer);
            // The usual parts are restored straight after the run so that the scripted approval
            // and prompt do not carry over into later paths or tests.
            serveWith(usualParts());

            // Exactly one question, naming the site's origin, is expected when asks is set, and
            // none otherwise.
            QCOMPARE(approval->asked, asks ? QStringList { site.origin } : QStringList());
            if (busy) {
                // A busy dialog yields 503, and no command-specific checks apply.
                QCOMPARE(result, 503);
                continue;
            }
            if (path == QLatin1String("/certificates")) {
                // A refused listing still succeeds with result 0, but its answer is an empty JSON
                // array.
                QCOMPARE(result, 0);
                QCOMPARE(answer, served ? allCertificates : QJsonDocument(QJsonArray()).toJson());
            } else if (path == QLatin1String("/genkey")) {
                // A refused key generation returns -6 and never reaches the generator. A served
                // one passes the requesting site on to it.
                QCOMPARE(result, served ? 0 : -6);
                QCOMPARE(generator->requests.size(), served ? 1 : 0);
                if (served)
                    QCOMPARE(generator->requests.at(0).site, site);
            } else {
                // The scripted user cancels: a served request got as far as the password question.
                QCOMPARE(result, -6);
                // A refused sign never reaches the password prompt.
                QCOMPARE(prompt->requests.size(), served ? 1 : 0);
                if (served)
                    QCOMPARE(prompt->requests.at(0).site, site);
            }
        }
    }

    // A store certificate that a sign command names joins the registry only once it signed.
    void storeCertificateKeptOnlyWhenSigned()
    {
        if (storePem.isEmpty())
            QVERIFY(importStoreKey());
        // The certificate is removed from the registry and remembered passwords are forgotten, so
        // the first sign has to ask and nothing is registered beforehand.
        SignSettings::instance().removeCertificate(storeFingerprint);
        Ternvik::Signer::instance()->rememberedPasswords().forgetAll();
        auto prompt = std::make_shared<ScriptedSignPrompt>();
        ServiceContext::Parts parts = usualParts();
        parts.prompt = prompt;
        serveWith(parts);
        QByteArray written;
        bool ownerOnly = false;
        // Cancelled in the dialog.
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), -6);
        QCOMPARE(prompt->requests.size(), 1);
        // The settings are reloaded so the check reads the stored registry, not a cached entry.
        QVERIFY(
            SignSettings::instance().reload().entryByCert(storeFingerprint).cert_or_fingerprint.isEmpty());
        // Confirmed, but the key cannot be read: the signature fails.
        prompt->answers << ScriptedSignPrompt::accept(
            CertificateEntry { storeDir + QStringLiteral("/missing.key"), storeFingerprint,
                QStringLiteral("x"), CertificateType::OpenSSL },
            QStringLiteral("x"));
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), -6);
        QVERIFY(
            SignSettings::instance().reload().entryByCert(storeFingerprint).cert_or_fingerprint.isEmpty());
        // Signed: kept.
        rememberStorePin();
        QCOMPARE(runCommand(QStringLiteral("/sign"), signBody("x"), written, ownerOnly), 0);
        serveWith(usualParts());
        // After a successful signature the registry holds the store certificate as type
        // WindowsCert, not as the OpenSSL entry offered in the dialog.
        QCOMPARE(SignSettings::instance().reload().entryByCert(storeFingerprint).type,
            CertificateType::WindowsCert);
    }

    // A name taken before the answer is written (a planted link, or a file readable by others): the
    // answer replaces it, owner-only, and never reaches a link's target.
    void answerFileDoesNotFollowLinks_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("link to a file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("file readable by all") << "file";
        QTest::newRow("nothing") << "";
    }

    void answerFileDoesNotFollowLinks()
    {
        QFETCH(QString, planted);
        // A random key gives each row its own answer file name.
        const QString key = QUuid::createUuid().toString();
        const QString target = testsupport::testRoot() + "/target";
        // Any target left by an earlier row is removed, so it cannot mask a write through a link.
        QFile::remove(target);
        if (planted == "link") {
            QVERIFY(testsupport::writeFile(target, "original"));
            QVERIFY(QFile::link(target, answerFilePath(key)));
        } else if (planted == "dangling") {
            // Nothing exists at the target, so any write that followed the link would create it.
            QVERIFY(QFile::link(target, answerFilePath(key)));
        } else if (planted == "file") {
            // The planted text is longer than "answer", so a write that did not truncate would
            // leave trailing bytes that the comparison below catches.
            QVERIFY(testsupport::writeFile(answerFilePath(key), "planted content, longer than the answer"));
            // The mode becomes 0604, readable by others, which the writer must not keep.
            QVERIFY(QFile::setPermissions(
                answerFilePath(key), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        QVERIFY(writeAnswerFile(key, "answer"));
        // The target stays as it was: "original" behind a live link, and absent in every other
        // row.
        QCOMPARE(testsupport::readFile(target), QByteArray(planted == "link" ? "original" : ""));
        QVERIFY(!QFileInfo::exists(target) || planted == "link");
        QVERIFY(!QFileInfo(answerFilePath(key)).isSymLink());
        struct stat info = {};
        // lstat checks the answer path itself rather than anything it points to.
        QCOMPARE(::lstat(QFile::encodeName(answerFilePath(key)).constData(), &info), 0);
        // Only the owner's read and write bits may remain.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QByteArray answer;
        QVERIFY(readAnswerFile(key, answer));
        QCOMPARE(answer, QByteArray("answer"));
        // Reading the answer removes the file.
        QVERIFY(!QFileInfo::exists(answerFilePath(key)));
    }
};

QTEST_MAIN(TestApiSites)
#include "tst_api_sites.moc"
