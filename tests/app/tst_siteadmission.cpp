// Which web sites are asked, served or turned away, through the real listener with the real trusted-site
// record and its questions: approval by origin, refusal by host for ten minutes, the limits on waiting
// requests and questions, the question that closes by itself, and questions that wait for an open
// dialog. The port is fixed.
#include "ModalAnswerer.h"
#include "ScriptedServer.h"
#include "TestSupport.h"

#include "api/CommandResult.h"
#include "api/WebServer.h"
#include "app/Startup.h"
#include "app/TrustedSites.h"
#include "logging/Logger.h"
#include "platform/stores/RegistryKey.h"
#include "signing/SignPrompt.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QtTest>

namespace {

const char firefox[] = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
const QByteArray served("\"served\"");
const QByteArray emptyList = QByteArray("[\n]\n");

struct Reply
{
    int status = -1;
    QByteArray body;
};

// Keeps the lines logged that contain a text, from every thread.
class LineCounter : public webnest::Logger
{
public:
    explicit LineCounter(const QString &aText)
        : text(aText)
    {
        installMsgHandler();
    }

    void log(QtMsgType, const QString &message, const QString &, const QString &, int) override
    {
        if (!message.contains(text))
            return;
        QMutexLocker lock(&mutex);
        ++count;
    }

    int lines()
    {
        QMutexLocker lock(&mutex);
        return count;
    }

private:
    const QString text;
    QMutex mutex;
    int count = 0;
};

} // namespace

class TestSiteAdmission : public QObject
{
    Q_OBJECT

    Startup::Translators translators;
    std::shared_ptr<IE::TrustedSites> sites;
    std::unique_ptr<ServiceContext> context;
    WebServer *server = nullptr;
    QString caFile;
    qint64 now = 1000000; // the sites' clock, ms
    ModalAnswerer *answerer = nullptr;
    QList<QPointer<QMessageBox>> openBoxes; // questions left open by the handler

    std::unique_ptr<QProcess> startRequest(const QString &method, const QString &path,
        const QByteArray &origin, const QByteArray &body = "{}", const QByteArray &agent = firefox)
    {
        auto curl = std::make_unique<QProcess>();
        QStringList arguments { "-sS", "--max-time", "120", "--cacert", caFile, "-w", "\n%{http_code}", "-X",
            method, "-H", "User-Agent: " + QString::fromLatin1(agent) };
        if (!origin.isEmpty())
            arguments << "-H"
                      << "Origin: " + QString::fromLatin1(origin);
        if (method == QLatin1String("POST")) {
            const QString file = testsupport::testRoot() + "/body-" + QString::number(quintptr(curl.get()));
            if (!testsupport::writeFile(file, body))
                return nullptr;
            arguments << "--data-binary"
                      << "@" + file;
        }
        arguments << "https://localhost:45678" + path;
        curl->start(QStringLiteral("curl"), arguments);
        return curl;
    }

    static Reply finish(QProcess &curl)
    {
        Reply reply;
        if (!QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 150000))
            return reply;
        QByteArray output = curl.readAllStandardOutput();
        const int newline = output.lastIndexOf('\n');
        reply.status = output.mid(newline + 1).toInt();
        reply.body = output.left(newline);
        return reply;
    }

    Reply post(const QString &path, const QByteArray &origin)
    {
        auto curl = startRequest(QStringLiteral("POST"), path, origin);
        return curl ? finish(*curl) : Reply();
    }

    // Each new question is answered with `answer` a moment after it shows, or left open when it is 0.
    void answerQuestionsWith(int answer)
    {
        answerer->setHandler([this, answer](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            if (answer)
                QTimer::singleShot(50, box, [box, answer] { box->done(answer); });
            else
                openBoxes << box;
            return true;
        });
    }

    int questionCount() const { return answerer->boxes.size(); }

private slots:
    void initTestCase()
    {
        Startup::setApplicationIdentity();
        translators = Startup::installTranslators();
        QSettings().remove(QStringLiteral("sitePolicy"));
        QSettings().remove(QStringLiteral("approvedSites"));
        const QString dir = testsupport::testRoot();
        QVERIFY(testsupport::makeSelfSigned(dir, QStringLiteral("server"), QStringLiteral("/CN=localhost")));
        caFile = dir + "/server.crt";
        const QSslCertificate certificate(testsupport::readFile(caFile), QSsl::Pem);
        const QSslKey key(testsupport::readFile(dir + "/server.key"), QSsl::Rsa, QSsl::Pem);
        sites = std::make_shared<IE::TrustedSites>();
        sites->setClock([this] { return now; });
        ServiceContext::Parts parts;
        parts.siteApproval = sites;
        parts.trustedZone = sites;
        context = std::make_unique<ServiceContext>(parts);
        // The command bodies answer "served" once the site's checks let the command through.
        server = new ScriptedServer(
            *context,
            [](Command, const QByteArray &) {
                return CommandAnswer { CommandResult::Success, served };
            },
            this);
        connect(server, &WebServer::notTrustedIP, sites.get(), &IE::TrustedSites::askAddTrustedHost);
        QVERIFY(server->restartServer(certificate, key));
        answerer = new ModalAnswerer();
    }

    void cleanupTestCase()
    {
        delete answerer;
        delete server;
        context.reset();
    }

    void init()
    {
        sites->setQuestionTimeout(108000);
        QSettings().remove(QStringLiteral("sitePolicy"));
        openBoxes.clear();
        answerer->boxes.clear();
    }

    // One after the other, each row a minute or more after the one before.
    void origins_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("minutesLater");
        QTest::addColumn<int>("answer"); // the user's answer, or 0 when no question may come
        QTest::addColumn<QByteArray>("body");
        const int yes = QMessageBox::Yes, no = QMessageBox::No;
        QTest::newRow("new origin, Yes") << QByteArray("https://a.example") << 0 << yes << served;
        QTest::newRow("approved origin") << QByteArray("https://a.example:443") << 0 << 0 << served;
        QTest::newRow("approved host, other port")
            << QByteArray("https://a.example:8443") << 1 << yes << served;
        QTest::newRow("approved host, other scheme") << QByteArray("http://a.example") << 1 << yes << served;
        QTest::newRow("subdomain of an approved host")
            << QByteArray("https://b.a.example") << 1 << no << emptyList;
        QTest::newRow("refused host, other port")
            << QByteArray("https://b.a.example:8443") << 1 << 0 << emptyList;
        QTest::newRow("refused host, other scheme")
            << QByteArray("http://b.a.example") << 5 << 0 << emptyList;
        QTest::newRow("refused host, eight minutes on")
            << QByteArray("https://b.a.example:9443") << 2 << 0 << emptyList;
        QTest::newRow("refused origin stays refused")
            << QByteArray("https://b.a.example") << 2 << 0 << emptyList;
        QTest::newRow("refused host, ten minutes on")
            << QByteArray("https://b.a.example:9443") << 0 << yes << served;
        QTest::newRow("approved origin still approved")
            << QByteArray("http://a.example:80") << 0 << 0 << served;
    }

    void origins()
    {
        QFETCH(QByteArray, origin);
        QFETCH(int, minutesLater);
        QFETCH(int, answer);
        QFETCH(QByteArray, body);
        now += qint64(minutesLater) * 60 * 1000;
        answerQuestionsWith(answer ? answer : int(QMessageBox::Yes));
        const Reply reply = post(QStringLiteral("/certificates"), origin);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, body);
        QCOMPARE(questionCount(), answer ? 1 : 0);
        if (answer)
            QVERIFY2(answerer->boxes[0].text.contains(
                         Ternvik::RequestSite::fromHeaders(origin, QByteArray()).displayOrigin()),
                qPrintable(answerer->boxes[0].text));
    }

    // The configuration lists the approved origins, each removable on its own.
    void approvedOriginsListed()
    {
        QCOMPARE(sites->approvedSites(),
            (QStringList { "http://a.example", "https://a.example", "https://a.example:8443",
                "https://b.a.example:9443" }));
        sites->removeApprovedSite(QStringLiteral("https://a.example:8443"));
        QCOMPARE(sites->standing(Ternvik::RequestSite::fromHeaders("https://a.example:8443", QByteArray())),
            SiteStanding::Unknown);
        QCOMPARE(sites->standing(Ternvik::RequestSite::fromHeaders("https://a.example", QByteArray())),
            SiteStanding::Approved);
        // Kept in the settings: a new record (the next start) knows them.
        IE::TrustedSites again;
        QCOMPARE(again.approvedSites(),
            (QStringList { "http://a.example", "https://a.example", "https://b.a.example:9443" }));
    }

    // Four requests of a site wait for its question, a fifth and sixth are turned away at once; No
    // answers the four. The question's loop runs under this test's waits, so the question is answered
    // from inside it once two requests have their answer.
    void fifthWaitingRequestGets503()
    {
        now += 61 * 1000; // past the limit on questions per minute
        std::vector<std::unique_ptr<QProcess>> requests;
        const auto finished = [&requests] {
            return int(std::count_if(requests.begin(), requests.end(),
                [](const std::unique_ptr<QProcess> &r) { return r->state() == QProcess::NotRunning; }));
        };
        int finishedWhileOpen = -1;
        answerer->setHandler([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            auto *poll = new QTimer(box);
            QElapsedTimer open;
            open.start();
            connect(poll, &QTimer::timeout, box, [&, box, open] {
                if (finished() < 2 && open.elapsed() < 20000)
                    return;
                QTest::qWait(500); // no third request ends meanwhile
                finishedWhileOpen = finished();
                box->done(QMessageBox::No);
            });
            poll->start(50);
            return true;
        });
        for (int i = 0; i < 6; ++i) {
            requests.push_back(startRequest(QStringLiteral("POST"), QStringLiteral("/sign"),
                "https://c.example", QByteArray(1 << 20, 'x')));
            QVERIFY(requests.back());
        }
        QList<int> statuses;
        for (auto &request : requests)
            statuses << finish(*request).status;
        std::sort(statuses.begin(), statuses.end());
        QCOMPARE(finishedWhileOpen, 2);
        QCOMPARE(statuses, (QList<int> { 500, 500, 500, 500, 503, 503 }));
        QCOMPARE(questionCount(), 1);
    }

    // At most three questions a minute, all sites together: the fourth new site is turned away unasked.
    void threeQuestionsAMinute()
    {
        now += 61 * 1000; // past the limit on questions per minute
        answerQuestionsWith(QMessageBox::No);
        for (const char *origin : { "https://d1.example", "https://d2.example", "https://d3.example" })
            QCOMPARE(post(QStringLiteral("/certificates"), origin).body, emptyList);
        QCOMPARE(post(QStringLiteral("/certificates"), "https://d4.example").status, 503);
        QCOMPARE(questionCount(), 3);
        now += 61 * 1000;
        QCOMPARE(post(QStringLiteral("/certificates"), "https://d4.example").body, emptyList);
        QCOMPARE(questionCount(), 4);
    }

    // Left unanswered, the question closes by itself as No for the requests that wait; nothing is
    // remembered, so the next request asks again.
    void questionClosesByItself()
    {
        now += 61 * 1000; // past the limit on questions per minute
        answerQuestionsWith(0);
        sites->setQuestionTimeout(400);
        const Reply reply = post(QStringLiteral("/sign"), "https://e.example");
        QCOMPARE(reply.status, 500);
        QCOMPARE(openBoxes.size(), 1);
        QTRY_VERIFY(!openBoxes.first());
        QCOMPARE(sites->standing(Ternvik::RequestSite::fromHeaders("https://e.example", QByteArray())),
            SiteStanding::Unknown);
        QCOMPARE(post(QStringLiteral("/certificates"), "https://e.example").body, emptyList);
        QCOMPARE(openBoxes.size(), 2);
    }

    // A question never opens over another dialog (a sign dialog holds the one-dialog gate): it waits
    // until that one closes, under both policies. Where every site is served, the request is served
    // meanwhile and the question is the trusted-zone one.
    void questionWaitsForOpenDialog_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("ask") << "ask" << QByteArray("https://f.example") << served;
        QTest::newRow("any") << "any" << QByteArray("https://g.example") << served;
    }

    void questionWaitsForOpenDialog()
    {
        now += 61 * 1000; // past the limit on questions per minute
        QFETCH(QString, policy);
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, body);
        QSettings().setValue(QStringLiteral("sitePolicy"), policy);
        answerQuestionsWith(QMessageBox::Yes);
        auto dialog = std::make_unique<Ternvik::UserPromptGate>();
        QVERIFY(dialog->acquired());
        auto request = startRequest(QStringLiteral("POST"), QStringLiteral("/certificates"), origin);
        QTest::qWait(1500);
        QCOMPARE(questionCount(), 0);
        dialog.reset();
        QTRY_COMPARE_WITH_TIMEOUT(questionCount(), 1, 5000);
        QVERIFY(
            answerer->boxes[0].text.contains(Ternvik::RequestSite::fromHeaders(origin, QByteArray()).host()));
        const Reply reply = finish(*request);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, body);
    }

    // Only commands ask: the page's script, images and the alive page ask nothing, under both policies.
    void plainRequestsAskNothing_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::newRow("ask") << "ask";
        QTest::newRow("any") << "any";
    }

    void plainRequestsAskNothing()
    {
        QFETCH(QString, policy);
        QSettings().setValue(QStringLiteral("sitePolicy"), policy);
        answerQuestionsWith(QMessageBox::No);
        for (const char *path : { "/", "/api.js", "/favicon.ico" }) {
            auto request = startRequest(QStringLiteral("GET"), QLatin1String(path), "https://h.example");
            QCOMPARE(finish(*request).status, 200);
        }
        QTest::qWait(300);
        QCOMPARE(questionCount(), 0);
    }

    // A site outside the trusted zone is logged at most once for a command, and not at all once it
    // is approved (the first command's line comes after the answer).
    void zoneLineOncePerRequest_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("linesFirst"); // for the command that asks
        QTest::addColumn<int>("linesLater"); // for a second command after the answer
        const int yes = QMessageBox::Yes, no = QMessageBox::No;
        QTest::newRow("approved https site") << "ask" << QByteArray("https://z1.example") << yes << 0 << 0;
        QTest::newRow("approved http site") << "ask" << QByteArray("http://z2.example:8080") << yes << 0 << 0;
        QTest::newRow("refused site") << "ask" << QByteArray("https://z3.example") << no << 1 << 1;
        QTest::newRow("every site served, zone refused")
            << "any" << QByteArray("https://z4.example") << no << 1 << 1;
    }

    void zoneLineOncePerRequest()
    {
        QFETCH(QString, policy);
        QFETCH(QByteArray, origin);
        QFETCH(int, answer);
        QFETCH(int, linesFirst);
        QFETCH(int, linesLater);
        QSettings().setValue(QStringLiteral("sitePolicy"), policy);
        answerQuestionsWith(answer);
        LineCounter counter(QStringLiteral("not in trusted IE zone"));
        QCOMPARE(post(QStringLiteral("/certificates"), origin).status, 200);
        QTest::qWait(300); // the queued zone check runs after the answer
        QCOMPARE(counter.lines(), linesFirst);
        now += 11 * 60 * 1000; // past any question limit
        QCOMPARE(post(QStringLiteral("/certificates"), origin).status, 200);
        QTest::qWait(300);
        QCOMPARE(counter.lines(), linesFirst + linesLater);
    }
};

QTEST_MAIN(TestSiteAdmission)
#include "tst_siteadmission.moc"
