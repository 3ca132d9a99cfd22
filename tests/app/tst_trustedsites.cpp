// The zone map over the registry stand-in, and the question that adds a site to the trusted zone.
#include "ModalAnswerer.h"
#include "TestSupport.h"

#include "app/HostQuestions.h"
#include "app/Startup.h"
#include "app/TrustedSites.h"
#include "platform/stores/RegistryKey.h"
#include "signing/SignPrompt.h"

#include <QMessageBox>
#include <QSettings>
#include <QtTest>

namespace {

// Tests IE::TrustedSites against the Windows zone map under the current user's Internet Settings
// key, and tests HostQuestions on its own. writeZoneMap and readZoneMap turn "group|key|value"
// lines into registry values and back, so each data row states the map it starts with and the map
// it expects; zoneMap is the root both use. Modal boxes are answered by a ModalAnswerer callback
// that records each box and then clicks or closes it. The zone map and the approvedSites and
// sitePolicy settings outlast a single test, so each test writes, empties or removes what it
// reads.
const QString zoneMap = QStringLiteral(
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap");

// Replaces the zone map by entries "group|key|value" (group below ZoneMap, '/'-separated).
void writeZoneMap(const QStringList &entries)
{
    // An empty name clears every value and subkey under the root, so afterwards the map holds only
    // the given entries.
    platform::openRegistryKey(zoneMap)->remove(QString());
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        // The '/'-separated group becomes a backslash-separated subkey below the root. Each entry
        // must have three '|'-separated parts.
        auto key
            = platform::openRegistryKey(zoneMap + QLatin1Char('\\') + QString(parts[0]).replace('/', '\\'));
        // A value that parses as an integer is written as a number, and any other value as a
        // string. So "https|2" gives a number while "https|two" stays text, which the non-numeric
        // rows rely on.
        bool number = false;
        const int value = parts[2].toInt(&number);
        key->setValue(parts[1], number ? QVariant(value) : QVariant(parts[2]));
        key->sync();
    }
}

// The map as "group|key|value" lines, sorted.
QStringList readZoneMap()
{
    auto key = platform::openRegistryKey(zoneMap);
    QStringList lines;
    for (const QString &path : key->allKeys()) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // allKeys gives paths with '/' separators, and the last slash splits off the value name.
        // So Ranges/Range1/:Range holding bank.example becomes Ranges/Range1|:Range|bank.example,
        // the form writeZoneMap takes. A numeric 2 comes back through toString as "2".
        lines << path.left(slash) + QLatin1Char('|') + path.mid(slash + 1) + QLatin1Char('|')
                + key->value(path).toString();
    }
    // Sorting makes the comparisons independent of the order in which the keys are listed.
    lines.sort();
    return lines;
}

// Builds count filler ranges, each holding host<i>.example with https at 2. For example,
// manyRanges(2) gives Range1 and Range2 with two lines each.
QStringList manyRanges(int count)
{
    QStringList entries;
    for (int i = 1; i <= count; ++i)
        entries << QStringLiteral("Ranges/Range%1|:Range|host%1.example").arg(i)
                << QStringLiteral("Ranges/Range%1|https|2").arg(i);
    return entries;
}

} // namespace

class TestTrustedSites : public QObject
{
    Q_OBJECT

    Startup::Translators translators;

private slots:
    void initTestCase()
    {
        // The box titles and texts compared below are the translated ones, so the translators are
        // installed before any test.
        Startup::setApplicationIdentity();
        translators = Startup::installTranslators();
    }

    // Each row gives a map, a scheme, a host and the zone the lookup must return. Host and scheme
    // match in any letter case. A range applies only to a scheme it names; otherwise
    // ProtocolDefaults stands, or 3 when there is no default. Among matching ranges the later one
    // wins, as Range2's 4 over Range1's 2 shows.
    void zone_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("zone");

        QTest::newRow("empty map") << QStringList() << "https"
                                   << "bank.example" << 3;
        QTest::newRow("protocol default") << QStringList { "ProtocolDefaults|https|1" } << "https"
                                          << "bank.example" << 1;
        QTest::newRow("trusted range, other case")
            << QStringList { "Ranges/Range1|:Range|Bank.Example", "Ranges/Range1|https|2" } << "HTTPS"
            << "bank.example" << 2;
        QTest::newRow("range without the scheme keeps the default")
            << QStringList { "ProtocolDefaults|https|4", "Ranges/Range1|:Range|bank.example",
                   "Ranges/Range1|http|2" }
            << "https"
            << "bank.example" << 4;
        QTest::newRow("other host") << QStringList { "Ranges/Range1|:Range|other.example",
            "Ranges/Range1|https|2" }
                                    << "https"
                                    << "bank.example" << 3;
        QTest::newRow("last match wins") << QStringList { "Ranges/Range1|:Range|bank.example",
            "Ranges/Range1|https|2", "Ranges/Range2|:Range|BANK.example", "Ranges/Range2|https|4" }
                                         << "https"
                                         << "bank.example" << 4;
        QTest::newRow("address") << QStringList { "Ranges/Range7|:Range|10.1.2.3", "Ranges/Range7|https|2" }
                                 << "https"
                                 << "10.1.2.3" << 2;
        QTest::newRow("range without :Range matches no host")
            << QStringList { "Ranges/Range1|https|2" } << "https"
            << "bank.example" << 3;
        // Text where a number is expected yields 0, not the default 3.
        QTest::newRow("non-numeric values are not the trusted zone")
            << QStringList { "ProtocolDefaults|https|two", "Ranges/Range1|:Range|bank.example",
                   "Ranges/Range1|https|trusted" }
            << "https"
            << "bank.example" << 0;
        // 401 ranges with the host only in the last one check that a match after 400 other ranges
        // is still found.
        QTest::newRow("hundreds of ranges, the host in the last") << manyRanges(400)
                + QStringList { "Ranges/Range401|:Range|bank.example", "Ranges/Range401|https|2" }
                                                                  << "https"
                                                                  << "bank.example" << 2;
    }

    void zone()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        QFETCH(int, zone);
        writeZoneMap(entries);
        // Each row builds a fresh object, so the result depends only on the map that this row
        // wrote.
        QCOMPARE(IE::TrustedSites(nullptr).zone(scheme, host), zone);
    }

    // The question as the user meets it: asked or not, answered Yes or No, and what the map holds then.
    void question_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("added"); // lines the map holds afterwards beyond `entries`

        const QStringList trusted { "Ranges/Range1|:Range|bank.example", "Ranges/Range1|https|2" };
        QTest::newRow("trusted host asks nothing")
            << trusted << "bank.example" << false << 0 << QStringList();
        QTest::newRow("found in another letter case")
            << trusted << "BANK.Example" << false << 0 << QStringList();
        QTest::newRow("empty host asks nothing") << QStringList() << "" << false << 0 << QStringList();
        QTest::newRow("new host, No records nothing")
            << trusted << "shop.example" << true << int(QMessageBox::No) << QStringList();
        QTest::newRow("new host, Yes adds a range")
            << QStringList() << "shop.example" << true << int(QMessageBox::Yes)
            << QStringList { "Ranges/Range1|:Range|shop.example", "Ranges/Range1|https|2" };
        // The zone is then the protocol default, and Yes completes the range instead of adding one.
        QTest::newRow("range without https, Yes writes into it") << QStringList {
            "ProtocolDefaults|https|3", "Ranges/Range1|:Range|Shop.Example", "Ranges/Range1|http|2"
        } << "shop.example" << true << int(QMessageBox::Yes) << QStringList { "Ranges/Range1|https|2" };
        // manyRanges(3) holds Range1 to Range3, so the new host goes to Range4.
        QTest::newRow("three ranges and a new host give Range4")
            << manyRanges(3) << "shop.example" << true << int(QMessageBox::Yes)
            << QStringList { "Ranges/Range4|:Range|shop.example", "Ranges/Range4|https|2" };
        // Range2 was removed by hand: the count names Range3, which another site holds and keeps.
        QTest::newRow("a gap in the numbering overwrites no other site")
            << QStringList { "Ranges/Range1|:Range|a.example", "Ranges/Range1|https|2",
                   "Ranges/Range3|:Range|c.example", "Ranges/Range3|https|2" }
            << "shop.example" << true << int(QMessageBox::Yes)
            << QStringList { "Ranges/Range4|:Range|shop.example", "Ranges/Range4|https|2" };
        // A non-numeric https value in the host's own range is replaced by 2, and no new range is
        // added.
        QTest::newRow("non-numeric zone, Yes writes 2")
            << QStringList { "Ranges/Range1|:Range|shop.example", "Ranges/Range1|https|junk" }
            << "shop.example" << true << int(QMessageBox::Yes) << QStringList { "Ranges/Range1|https|2" };
        QTest::newRow("hundreds of ranges and a new host")
            << manyRanges(300) << "shop.example" << true << int(QMessageBox::Yes)
            << QStringList { "Ranges/Range301|:Range|shop.example", "Ranges/Range301|https|2" };
    }

    void question()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, host);
        QFETCH(bool, asked);
        QFETCH(int, answer);
        QFETCH(QStringList, added);
        writeZoneMap(entries);
        QStringList expected = readZoneMap();
        // Builds the expected map: for each added line, any old line with the same group and key
        // is removed and the new line is appended. The key keeps its trailing '|', so
        // Ranges/Range1|http| cannot remove Ranges/Range1|https|2. In the junk row,
        // Ranges/Range1|https|junk is removed and Ranges/Range1|https|2 is added.
        for (const QString &line : added) {
            // A line for a key that is there already replaces it.
            const QString key = line.section(QLatin1Char('|'), 0, 1) + QLatin1Char('|');
            expected.erase(std::remove_if(expected.begin(), expected.end(),
                               [&](const QString &old) { return old.startsWith(key); }),
                expected.end());
            expected << line;
        }
        expected.sort();

        QPixmap icon;
        QList<QMessageBox::StandardButton> buttons;
        // Records the box's icon and its standard buttons, then clicks the row's answer. The
        // answer is stored as an int and cast back to the button enum; rows that ask nothing never
        // reach this callback.
        ModalAnswerer answerer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            icon = box->iconPixmap();
            for (QAbstractButton *button : box->buttons())
                buttons << box->standardButton(button);
            QTest::mouseClick(box->button(QMessageBox::StandardButton(answer)), Qt::LeftButton);
            return true;
        });
        IE::TrustedSites sites;
        sites.askAddTrustedHost(host);

        // Exactly one box appears when the host is asked about, and none otherwise. The map must
        // then match, which after No, or with no question, means it is unchanged.
        QCOMPARE(answerer.boxes.size(), asked ? 1 : 0);
        QCOMPARE(readZoneMap(), expected);
        if (!asked)
            return;
        QCOMPARE(answerer.boxes[0].title, QString::fromUtf8("Внимание"));
        QVERIFY2(answerer.boxes[0].text.contains(QStringLiteral("(узел %1)").arg(host)),
            qPrintable(answerer.boxes[0].text));
        QCOMPARE(icon.size(), QSize(64, 64));
        // buttons() follows the box's layout, so the list is compared in enum order, where Yes
        // comes before No.
        std::sort(buttons.begin(), buttons.end());
        QCOMPARE(buttons, (QList<QMessageBox::StandardButton> { QMessageBox::Yes, QMessageBox::No }));
        // A host the user has added asks nothing more.
        if (answer == QMessageBox::Yes) {
            sites.askAddTrustedHost(host);
            QCOMPARE(answerer.boxes.size(), 1);
        }
    }

    // Twenty requests of one page arrive while its question is open: one question for the page, one
    // for another site, and after the answer the next request asks again.
    void oneQuestionPerHost()
    {
        // Starts from an empty map, so both hosts are new.
        writeZoneMap({});
        IE::TrustedSites sites;
        // Closes each box with No after 150 ms. The box is the timer's context, so the timer is
        // dropped if the box goes first.
        ModalAnswerer answerer([](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            // Left open a while, as a person reads it; queued requests keep arriving meanwhile. The
            // answer goes to each box directly: the second site's question may be above this one.
            QTimer::singleShot(150, box, [box] { box->done(QMessageBox::No); });
            return true;
        });
        // Twenty queued calls alternate Bank.Example (even i) and bank.example (odd i), followed
        // by one for shop.example. They run once control reaches an event loop, including the loop
        // that an open box runs.
        for (int i = 0; i < 20; ++i) {
            QMetaObject::invokeMethod(&sites, "askAddTrustedHost", Qt::QueuedConnection,
                Q_ARG(QString, i % 2 ? QStringLiteral("bank.example") : QStringLiteral("Bank.Example")));
        }
        QMetaObject::invokeMethod(&sites, "askAddTrustedHost", Qt::QueuedConnection,
            Q_ARG(QString, QStringLiteral("shop.example")));
        // Waits up to 5 s for the two boxes, then 500 ms more to see that no third box appears
        // while the remaining calls are handled.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.boxes.size(), 2, 5000);
        QTest::qWait(500);
        QCOMPARE(answerer.boxes.size(), 2);
        // The second site's question waits until the first is answered.
        const QString texts = answerer.boxes[0].text + answerer.boxes[1].text;
        // The bank box names the host as the first request spelt it, Bank.Example from i = 0. The
        // texts are joined, so the check does not depend on which box came first.
        QVERIFY2(
            texts.contains(QStringLiteral("Bank.Example")) && texts.contains(QStringLiteral("shop.example")),
            qPrintable(texts));

        // This question does not remember No: asking again after the answer opens a third box.
        // Since every answer was No, the map stays empty.
        sites.askAddTrustedHost(QStringLiteral("bank.example"));
        QCOMPARE(answerer.boxes.size(), 3);
        QCOMPARE(readZoneMap(), QStringList());
    }

    // The approval question: one for a page's requests that arrive while it is open, named in plain
    // text; Yes records the site's scheme and host with the trusted zone, No is kept until restart.
    void approvalQuestion_data()
    {
        // Each row gives the Origin header, the button to click, the site as the box must show it,
        // and the map lines that Yes writes. The shown name is lower-cased and drops a default
        // port. The range records only the host, bracketed for IPv6 and in the xn-- form as
        // received.
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("yes, default port written out, upper case")
            << QByteArray("HTTPS://Bank.Example:443") << int(QMessageBox::Yes) << "https://bank.example"
            << QStringList { "Ranges/Range1|:Range|bank.example", "Ranges/Range1|https|2" };
        QTest::newRow("yes, http with a port")
            << QByteArray("http://127.0.0.1:8123") << int(QMessageBox::Yes) << "http://127.0.0.1:8123"
            << QStringList { "Ranges/Range1|:Range|127.0.0.1", "Ranges/Range1|http|2" };
        QTest::newRow("yes, IPv6 literal")
            << QByteArray("https://[::1]:8443") << int(QMessageBox::Yes) << "https://[::1]:8443"
            << QStringList { "Ranges/Range1|:Range|[::1]", "Ranges/Range1|https|2" };
        QTest::newRow("yes, internationalised host")
            << QByteArray("https://xn--80ak6aa92e.example") << int(QMessageBox::Yes)
            << "https://xn--80ak6aa92e.example"
            << QStringList { "Ranges/Range1|:Range|xn--80ak6aa92e.example", "Ranges/Range1|https|2" };
        QTest::newRow("no") << QByteArray("https://shop.example") << int(QMessageBox::No)
                            << "https://shop.example" << QStringList();
    }

    void approvalQuestion()
    {
        QFETCH(QByteArray, origin);
        QFETCH(int, answer);
        QFETCH(QString, shown);
        QFETCH(QStringList, added);
        writeZoneMap({});
        // With sitePolicy unset the policy is Ask, so an unknown web site gets a question.
        QSettings().remove(QStringLiteral("sitePolicy"));
        const Ternvik::RequestSite site = Ternvik::RequestSite::fromHeaders(origin, QByteArray());
        QCOMPARE(site.kind, Ternvik::RequestSite::Kind::Web);
        IE::TrustedSites sites;
        QCOMPARE(sites.policy(), SitePolicy::Ask);
        QCOMPARE(sites.standing(site), SiteStanding::Unknown);

        QList<SiteAnswer> answers;
        const auto record = [&answers](SiteAnswer a) { answers << a; };
        bool noFocused = false;
        Qt::TextFormat format = Qt::AutoText;
        // Captures whether No is both the default button and the focused one, and notes the box's
        // text format, before clicking the row's answer.
        ModalAnswerer answerer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            noFocused = box->defaultButton() == box->button(QMessageBox::No)
                && box->focusWidget() == box->button(QMessageBox::No);
            format = box->textFormat();
            // Three more requests of the page arrive while the question is open.
            for (int i = 0; i < 3; ++i)
                sites.ask(site, record);
            QTest::mouseClick(box->button(QMessageBox::StandardButton(answer)), Qt::LeftButton);
            return true;
        });
        sites.ask(site, record);

        // Four asks produce one box, and each of the four callbacks receives the same value:
        // Approved on Yes, Refused on No.
        QCOMPARE(answerer.boxes.size(), 1);
        const SiteAnswer expected = answer == QMessageBox::Yes ? SiteAnswer::Approved : SiteAnswer::Refused;
        QCOMPARE(answers, (QList<SiteAnswer> { expected, expected, expected, expected }));
        QVERIFY2(answerer.boxes[0].text.contains(QStringLiteral("Сайт %1 просит").arg(shown)),
            qPrintable(answerer.boxes[0].text));
        // The site name is shown as received, with no markup interpreted.
        QCOMPARE(format, Qt::PlainText);
        // A key press meant for the page does not approve it.
        QVERIFY(noFocused);
        // On Yes the map gains one range for the host and scheme; on No it stays empty.
        QCOMPARE(readZoneMap(), added);
        QCOMPARE(sites.standing(site),
            answer == QMessageBox::Yes ? SiteStanding::Approved : SiteStanding::Refused);

        // Known now: no second question, whatever the answer was.
        sites.ask(site, record);
        // The fifth answer comes without a box and repeats the first.
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answers.size(), 5);
        QCOMPARE(answers.last(), expected);
    }

    // While another dialog is open the question waits until it closes; a site without a name is never
    // asked.
    void approvalWaitsForOpenDialogNeverWithoutSite()
    {
        // The map is emptied, so wait.example is unknown and would be asked about.
        writeZoneMap({});
        IE::TrustedSites sites;
        // Closes the box with No after 50 ms.
        ModalAnswerer answerer([](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box)
                return false;
            QTimer::singleShot(50, box, [box] { box->done(QMessageBox::No); });
            return true;
        });
        QList<SiteAnswer> answers;
        const auto record = [&answers](SiteAnswer a) { answers << a; };
        const Ternvik::RequestSite bank
            = Ternvik::RequestSite::fromHeaders("https://wait.example", QByteArray());
        {
            // The gate lives until the closing brace. Within it no box opens, even after 600 ms;
            // once it is gone, the held question opens.
            const Ternvik::UserPromptGate dialog;
            sites.ask(bank, record);
            // The default RequestSite is answered Refused and the local one Approved, at once and
            // without a box. That is why those two answers are listed while the bank's answer is
            // still pending.
            sites.ask(Ternvik::RequestSite(), record);
            sites.ask(Ternvik::RequestSite::local(), record);
            QTest::qWait(600);
            QCOMPARE(answerer.boxes.size(), 0);
            QCOMPARE(answers, (QList<SiteAnswer> { SiteAnswer::Refused, SiteAnswer::Approved }));
            QCOMPARE(sites.standing(bank), SiteStanding::Unknown);
        }
        // The held question opens and is closed with No. The bank's answer, the third in the list,
        // is Refused, and that is kept as its standing.
        QTRY_COMPARE(answerer.boxes.size(), 1);
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(answers.last(), SiteAnswer::Refused);
        QCOMPARE(sites.standing(bank), SiteStanding::Refused);
    }

    // The object exists before each write, so policy() reads the setting at call time. "any" gives
    // Any; an unknown word such as "nobody" and a missing key both give Ask.
    void sitePolicySetting()
    {
        IE::TrustedSites sites;
        QSettings().setValue(QStringLiteral("sitePolicy"), QStringLiteral("any"));
        QCOMPARE(sites.policy(), SitePolicy::Any);
        QSettings().setValue(QStringLiteral("sitePolicy"), QStringLiteral("nobody"));
        QCOMPARE(sites.policy(), SitePolicy::Ask);
        QSettings().remove(QStringLiteral("sitePolicy"));
        QCOMPARE(sites.policy(), SitePolicy::Ask);

        // Read once the file has settled, the policy is kept, and a later change of the file still
        // counts at the next call.
        QSettings().setValue(QStringLiteral("sitePolicy"), QStringLiteral("any"));
        QTest::qSleep(2500);
        QCOMPARE(sites.policy(), SitePolicy::Any);
        // A second call straight afterwards returns the same Any, and the change to "ask" is seen
        // by the very next call.
        QCOMPARE(sites.policy(), SitePolicy::Any);
        QSettings().setValue(QStringLiteral("sitePolicy"), QStringLiteral("ask"));
        QCOMPARE(sites.policy(), SitePolicy::Ask);
        // Leaves the key unset, so later tests see the Ask default.
        QSettings().remove(QStringLiteral("sitePolicy"));
    }

    // The approved origins as the configuration dialog lists them (from the service's own list, not
    // the zone map), and the removal of one: the zone map loses the host's scheme with the last approved
    // origin of both.
    void approvedSitesListAndRemove()
    {
        // Range1 gives bank.example https at 2, so that the removal below can be seen clearing it.
        // Range2 exists only in the map.
        writeZoneMap({ "Ranges/Range1|:Range|bank.example", "Ranges/Range1|https|2",
            "Ranges/Range2|:Range|zone.example", "Ranges/Range2|https|2" });
        // The stored list is normalised on read: :443 and :80 are dropped as the default ports of
        // their schemes, Bank.Example is lower-cased, junk is left out, and the result is sorted.
        QSettings().setValue(QStringLiteral("approvedSites"),
            QStringList { "https://bank.example:443", "http://bank.example:8080", "http://[::1]:80", "junk",
                "https://Bank.Example:8443" });
        IE::TrustedSites sites;
        QCOMPARE(sites.approvedSites(),
            (QStringList { "http://[::1]", "http://bank.example:8080", "https://bank.example",
                "https://bank.example:8443" }));
        // The zone map approves nothing by itself.
        QCOMPARE(sites.standing(Ternvik::RequestSite::fromHeaders("https://zone.example", QByteArray())),
            SiteStanding::Unknown);

        sites.removeApprovedSite(QStringLiteral("https://bank.example"));
        QCOMPARE(sites.approvedSites(),
            (QStringList { "http://[::1]", "http://bank.example:8080", "https://bank.example:8443" }));
        QCOMPARE(sites.standing(Ternvik::RequestSite::fromHeaders("https://bank.example", QByteArray())),
            SiteStanding::Unknown);
        QCOMPARE(sites.standing(Ternvik::RequestSite::fromHeaders("https://bank.example:8443", QByteArray())),
            SiteStanding::Approved);
        QCOMPARE(sites.zone(QStringLiteral("https"), QStringLiteral("bank.example")), 2);
        sites.removeApprovedSite(QStringLiteral("https://bank.example:8443"));
        QCOMPARE(sites.zone(QStringLiteral("https"), QStringLiteral("bank.example")), 3);
        // A new object reads the same list, so each removal was stored in the settings.
        QCOMPARE(
            IE::TrustedSites().approvedSites(), (QStringList { "http://[::1]", "http://bank.example:8080" }));

        // Names that are no listed site change nothing.
        const QStringList before = readZoneMap();
        // An empty name, a bare host, a scheme alone, another scheme, an unlisted host, and a port
        // other than the listed default: none of these matches a listed origin.
        for (const char *name : { "", "bank.example", "https://", "ftp://bank.example",
                 "http://other.example", "http://[::1]:81" })
            sites.removeApprovedSite(QLatin1String(name));
        QCOMPARE(readZoneMap(), before);
        QCOMPARE(sites.approvedSites(), (QStringList { "http://[::1]", "http://bank.example:8080" }));
        // Clears the list for later tests.
        QSettings().remove(QStringLiteral("approvedSites"));
    }

    // askOnce runs the function and returns true, unless a question for the same host in any
    // letter case is open; in that case it returns false without running the function. isOpen
    // holds only while the function runs, and a question for another host may nest inside it. A
    // failing QVERIFY inside leaves only its lambda.
    void hostQuestionsNest()
    {
        HostQuestions questions;
        QStringList ran;
        QVERIFY(questions.askOnce(QStringLiteral("bank.example"), [&] {
            ran << QStringLiteral("outer");
            QVERIFY(questions.isOpen(QStringLiteral("BANK.example")));
            QVERIFY(
                !questions.askOnce(QStringLiteral("Bank.Example"), [&] { ran << QStringLiteral("same"); }));
            QVERIFY(
                questions.askOnce(QStringLiteral("shop.example"), [&] { ran << QStringLiteral("other"); }));
        }));
        QVERIFY(!questions.isOpen(QStringLiteral("bank.example")));
        QVERIFY(questions.askOnce(QStringLiteral("bank.example"), [&] { ran << QStringLiteral("again"); }));
        QCOMPARE(ran, (QStringList { "outer", "other", "again" }));
    }
};

QTEST_MAIN(TestTrustedSites)
#include "tst_trustedsites.moc"
