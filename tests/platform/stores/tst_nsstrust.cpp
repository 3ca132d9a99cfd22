/*
 * Tests the trust code built on certutil: nss::databases, which lists the certificate databases
 * found under the current HOME and XDG_CONFIG_HOME with ~/.pki/nssdb first, and nss::TrustCheck,
 * which adds missing certificates to each database and reports through its added, failed and
 * finished signals. HomeScope points the environment at a fresh folder for one case, and runCheck
 * drives one check to its end and gathers its signals into a CheckRun. certutil both builds the
 * real databases the checks work on and reads back the trust flags they leave. The record file
 * handed to each check lets later starts skip databases already found complete.
 */
#include "platform/stores/CertContext.h"
#include "platform/stores/NssTrust.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

using namespace platform;
using namespace testsupport;

namespace {

// HOME and XDG_CONFIG_HOME for one case; the process's own come back afterwards.
class HomeScope
{
public:
    // Both values are saved before either is changed; an empty configHome unsets XDG_CONFIG_HOME
    // instead of setting it to an empty value.
    HomeScope(const QString &home, const QString &configHome)
        : savedHome(qgetenv("HOME"))
        , savedConfig(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", QFile::encodeName(home));
        if (configHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    }
    ~HomeScope()
    {
        qputenv("HOME", savedHome);
        qputenv("XDG_CONFIG_HOME", savedConfig);
    }
    // Copying is deleted so the saved values are restored by exactly one scope.
    HomeScope(const HomeScope &) = delete;
    HomeScope &operator=(const HomeScope &) = delete;

private:
    QByteArray savedHome;
    QByteArray savedConfig;
};

// Deletes any folder left by an earlier run, so each case starts empty.
QString freshFolder(const QString &name)
{
    const QString path = testRoot() + "/" + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

bool makeDatabase(const QString &folder)
{
    // certutil -N with an empty password creates a database in the sql: format; the result is
    // false when either the folder or certutil fails.
    return QDir().mkpath(folder)
        && runProcess("certutil", { "-N", "-d", "sql:" + folder, "--empty-password" }).ok();
}

// The trust flags certutil shows for a nickname in a database; empty when it is not there.
QString trustIn(const QString &database, const QString &nickname)
{
    // certutil -L prints one line per certificate, its nickname followed by its trust flags; the
    // flags are what follows the nickname, trimmed.
    const ProcessResult listed = runProcess("certutil", { "-L", "-d", "sql:" + database });
    for (const QString &line : QString::fromUtf8(listed.out).split('\n')) {
        if (line.startsWith(nickname + " "))
            return line.mid(nickname.size()).trimmed();
    }
    return {};
}

QString profilesIni(const QStringList &relativePaths)
{
    QString text;
    for (int i = 0; i < relativePaths.size(); ++i)
        text += QString("[Profile%1]\nName=p%1\nIsRelative=1\nPath=%2\n\n").arg(i).arg(relativePaths.at(i));
    return text;
}

QStringList sorted(QStringList list)
{
    // Sorting both sides lets the found folders be compared without depending on their order.
    std::sort(list.begin(), list.end());
    return list;
}

// What a run of the check reported: the databases that got certificates, with their nicknames, and the
// databases it could not check.
struct CheckRun
{
    // Nicknames added, keyed by database path; a second added signal for the same database
    // replaces the first.
    QMap<QString, QStringList> added;
    QStringList failed;
    bool finishedInStart = false; // nothing to list
    qint64 startMs = 0;
    qint64 totalMs = 0;
};

// Spies are connected before start(), so signals sent during start() itself are caught; the wait
// of up to 60 s happens only if finished has not fired yet.
CheckRun runCheck(const QList<CertContext> &certificates, const QString &record)
{
    CheckRun run;
    nss::TrustCheck check(certificates, record);
    QSignalSpy added(&check, &nss::TrustCheck::added);
    QSignalSpy failed(&check, &nss::TrustCheck::failed);
    QSignalSpy finished(&check, &nss::TrustCheck::finished);
    QElapsedTimer timer;
    timer.start();
    check.start();
    // startMs is how long start() blocks, as separate from the whole run in totalMs.
    run.startMs = timer.elapsed();
    run.finishedInStart = check.isFinished();
    if (finished.isEmpty())
        finished.wait(60000);
    run.totalMs = timer.elapsed();
    for (const QList<QVariant> &signal : qAsConst(added))
        run.added.insert(signal.at(0).toString(), signal.at(1).toStringList());
    for (const QList<QVariant> &signal : qAsConst(failed))
        run.failed << signal.at(0).toString();
    // A missing or repeated finished signal, or a check that does not report itself finished, is
    // recorded as the extra failed entry "(not finished)".
    if (finished.count() != 1 || !check.isFinished())
        run.failed << QStringLiteral("(not finished)");
    return run;
}

} // namespace

class TestNssTrust : public QObject
{
    Q_OBJECT

private slots:
    // Which profile folders count: every profiles.ini Firefox may read, relative and absolute paths,
    // only profiles with a database, and nothing from a file Firefox would not read that way.
    // "$HOME" in a row stands for the row's home folder.
    void firefoxProfilesAreFound_data()
    {
        QTest::addColumn<QString>("configHome");
        // Pairs of entries: a folder relative to home, then the text written as its profiles.ini.
        QTest::addColumn<QStringList>("iniFiles"); // "folder relative to home" then its profiles.ini
        QTest::addColumn<QStringList>("databases"); // folders relative to home that get a cert9.db
        QTest::addColumn<QStringList>("links"); // "link" then "target", relative to home
        QTest::addColumn<QStringList>("expected");

        // What Firefox ESR writes on its first start: a profile in use and an empty "default".
        const QString esr = "[Profile1]\nName=default\nIsRelative=1\nPath=mosgw6ru.default\nDefault=1\n\n"
                            "[Profile0]\nName=default-esr\nIsRelative=1\nPath=bhynfbrc.default-esr\n\n"
                            "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                            "[Install3B6073811A6ABF12]\nDefault=bhynfbrc.default-esr\nLocked=1\n";
        QTest::newRow("XDG_CONFIG_HOME")
            << "$HOME/xdg" << QStringList { "xdg/mozilla/firefox", esr }
            << QStringList { "xdg/mozilla/firefox/bhynfbrc.default-esr" } << QStringList {}
            << QStringList { "xdg/mozilla/firefox/bhynfbrc.default-esr" };
        QTest::newRow("~/.config without XDG_CONFIG_HOME")
            << "" << QStringList { ".config/mozilla/firefox", esr }
            << QStringList { ".config/mozilla/firefox/bhynfbrc.default-esr" } << QStringList {}
            << QStringList { ".config/mozilla/firefox/bhynfbrc.default-esr" };
        // A relative XDG_CONFIG_HOME is ignored and ~/.config is used, so the profile under xdg is
        // not found even though it has a database.
        QTest::newRow("relative XDG_CONFIG_HOME is not used")
            << "xdg" << QStringList { ".config/mozilla/firefox", esr, "xdg/mozilla/firefox", esr }
            << QStringList { ".config/mozilla/firefox/bhynfbrc.default-esr",
                   "xdg/mozilla/firefox/bhynfbrc.default-esr" }
            << QStringList {} << QStringList { ".config/mozilla/firefox/bhynfbrc.default-esr" };
        QTest::newRow("~/.mozilla, path below a subfolder")
            << "" << QStringList { ".mozilla/firefox", profilesIni({ "Profiles/x.default" }) }
            << QStringList { ".mozilla/firefox/Profiles/x.default" } << QStringList {}
            << QStringList { ".mozilla/firefox/Profiles/x.default" };
        QTest::newRow("absolute path")
            << ""
            << QStringList { ".mozilla/firefox",
                   "[Profile0]\nName=p\nIsRelative=0\nPath=$HOME/elsewhere/p\n" }
            << QStringList { "elsewhere/p" } << QStringList {} << QStringList { "elsewhere/p" };
        QTest::newRow("snap and flatpak places")
            << ""
            << QStringList { "snap/firefox/common/.mozilla/firefox", profilesIni({ "snap.default" }),
                   ".var/app/org.mozilla.firefox/.mozilla/firefox", profilesIni({ "flat.default" }),
                   ".var/app/org.mozilla.firefox/config/mozilla/firefox", profilesIni({ "flatxdg.default" }) }
            << QStringList { "snap/firefox/common/.mozilla/firefox/snap.default",
                   ".var/app/org.mozilla.firefox/.mozilla/firefox/flat.default",
                   ".var/app/org.mozilla.firefox/config/mozilla/firefox/flatxdg.default" }
            << QStringList {}
            << QStringList { "snap/firefox/common/.mozilla/firefox/snap.default",
                   ".var/app/org.mozilla.firefox/.mozilla/firefox/flat.default",
                   ".var/app/org.mozilla.firefox/config/mozilla/firefox/flatxdg.default" };
        QTest::newRow("profiles without a database")
            << "" << QStringList { ".mozilla/firefox", profilesIni({ "a.default", "b.default" }) }
            << QStringList { ".mozilla/firefox/b.default" } << QStringList {}
            << QStringList { ".mozilla/firefox/b.default" };
        // A folder with a database but named by no profiles.ini is not found.
        QTest::newRow("a profile folder no profiles.ini lists")
            << "" << QStringList {} << QStringList { ".mozilla/firefox/stray.default" } << QStringList {}
            << QStringList {};
        // Only Profile3, whose keys and values are trimmed, yields a profile; a Path before any
        // section, an unclosed header, IsRelative=0 with a relative path, a [Profiles] section and
        // a section with no Path each yield nothing, though every one of those folders has a
        // database.
        QTest::newRow("malformed lines")
            << ""
            << QStringList { ".mozilla/firefox",
                   "Path=before-any-section\n[Profile0\nIsRelative=1\nPath=unclosed\n"
                   "[Profile1]\nIsRelative=0\nPath=claims-absolute\n[Profile2]\nName=no path\n"
                   "[Profiles]\nIsRelative=1\nPath=not-a-profile\nno equals sign\n=empty key\n"
                   "[Profile3]\n  IsRelative = 1  \n ; comment\n  Path = good  \n" }
            << QStringList { ".mozilla/firefox/before-any-section", ".mozilla/firefox/unclosed",
                   ".mozilla/firefox/claims-absolute", ".mozilla/firefox/not-a-profile",
                   ".mozilla/firefox/good" }
            << QStringList {} << QStringList { ".mozilla/firefox/good" };
        // A profiles.ini of arbitrary bytes yields no profile, even though a database exists.
        QTest::newRow("binary file") << ""
                                     << QStringList { ".mozilla/firefox",
                                            QString::fromLatin1("\xff\xfe\x01[\x80]\x7f=\xc3(Path\x01=/") }
                                     << QStringList { ".mozilla/firefox/x.default" } << QStringList {}
                                     << QStringList {};
        QTest::newRow("CRLF lines after a byte order mark")
            << ""
            << QStringList { ".mozilla/firefox",
                   QString::fromUtf8("\xef\xbb\xbf[Profile0]\r\nIsRelative=1\r\nPath=win.default\r\n") }
            << QStringList { ".mozilla/firefox/win.default" } << QStringList {}
            << QStringList { ".mozilla/firefox/win.default" };
        // The Default of an Install section names a profile too, even when no Profile section
        // lists it.
        QTest::newRow("install default not listed as a profile")
            << ""
            << QStringList { ".mozilla/firefox",
                   "[Install4F96D1932A9F858E]\nDefault=only.default\nLocked=1\n" }
            << QStringList { ".mozilla/firefox/only.default" } << QStringList {}
            << QStringList { ".mozilla/firefox/only.default" };
        // ~/.mozilla is a link to ~/.config/mozilla, so one profile is reached twice; it must be
        // listed once, under the ~/.mozilla path.
        QTest::newRow("one folder reached twice")
            << "" << QStringList { ".config/mozilla/firefox", profilesIni({ "p.default" }) }
            << QStringList { ".config/mozilla/firefox/p.default" }
            << QStringList { ".mozilla", ".config/mozilla" } << QStringList { ".mozilla/firefox/p.default" };
    }

    void firefoxProfilesAreFound()
    {
        QFETCH(QString, configHome);
        QFETCH(QStringList, iniFiles);
        QFETCH(QStringList, databases);
        QFETCH(QStringList, links);
        QFETCH(QStringList, expected);
        // The home folder is named after the data row, so rows never share files.
        const QString home = freshFolder(QString("homes/") + QTest::currentDataTag());
        // Replaces $HOME in a row's text with this row's home folder, turning placeholder paths
        // into absolute ones.
        const auto inHome = [&home](QString text) { return text.replace("$HOME", home); };
        for (int i = 0; i + 1 < iniFiles.size(); i += 2) {
            QVERIFY(QDir().mkpath(home + "/" + iniFiles.at(i)));
            QVERIFY(writeFile(
                home + "/" + iniFiles.at(i) + "/profiles.ini", inHome(iniFiles.at(i + 1)).toLatin1()));
        }
        for (const QString &database : databases) {
            QVERIFY(QDir().mkpath(home + "/" + database));
            // An empty cert9.db is enough for a folder to count as having a database here.
            QVERIFY(writeFile(home + "/" + database + "/cert9.db", {}));
        }
        for (int i = 0; i + 1 < links.size(); i += 2)
            QVERIFY(QFile::link(home + "/" + links.at(i + 1), home + "/" + links.at(i)));
        // An absolute XDG_CONFIG_HOME of the row is under the home folder; a relative one stays relative.
        const HomeScope scope(home, inHome(configHome));

        const QStringList found = nss::databases();
        QVERIFY(!found.isEmpty());
        // ~/.pki/nssdb comes first even when no row creates it; the rest must lie under the home
        // folder.
        QCOMPARE(found.first(), home + "/.pki/nssdb");
        QStringList relative;
        for (const QString &path : found.mid(1)) {
            QVERIFY2(path.startsWith(home + "/"), qPrintable(path));
            // Strips the home prefix and its slash so the found paths compare with the relative
            // expected ones.
            relative << path.mid(home.size() + 1);
        }
        QCOMPARE(sorted(relative), sorted(expected));
    }

    // A start's check adds what each database lacks, keeps what the user set in a browser, goes on past a
    // damaged database, and adds nothing the second time.
    void startCheckAddsWhatIsMissing()
    {
        if (!nss::certutilAvailable())
            QSKIP("certutil is not installed");
        const QString home = freshFolder("check-home");
        const HomeScope scope(home, home + "/.config");
        QVERIFY(makeSelfSigned(testRoot(), "check-one", "/CN=Check Authority One"));
        QVERIFY(makeSelfSigned(testRoot(), "check-two", "/CN=Check Authority Two"));
        const CertContext one = CertContext::fromPem(readFile(testRoot() + "/check-one.crt"));
        const CertContext two = CertContext::fromPem(readFile(testRoot() + "/check-two.crt"));
        const QString firefox = home + "/.config/mozilla/firefox";
        const QString empty = firefox + "/empty.default-esr";
        const QString holding = firefox + "/holding.default";
        const QString distrusted = firefox + "/distrusted.default";
        const QString damaged = firefox + "/damaged.default";
        // Four real databases; snapChromium sits at a fixed place with no profiles.ini naming it.
        const QString snapChromium = home + "/snap/chromium/current/.pki/nssdb";
        for (const QString &database : { empty, holding, distrusted, snapChromium })
            QVERIFY(makeDatabase(database));
        QVERIFY(QDir().mkpath(damaged));
        // 8192 bytes of 'x' are not a valid database, so the check must report this folder in
        // failed and go on to the others.
        QVERIFY(writeFile(damaged + "/cert9.db", QByteArray(8192, 'x')));
        QVERIFY(writeFile(firefox + "/profiles.ini",
            profilesIni({ "empty.default-esr", "holding.default", "distrusted.default", "damaged.default" })
                .toUtf8()));
        // holding already trusts the first certificate with C,, before the check runs.
        QVERIFY(runProcess("certutil",
            { "-A", "-d", "sql:" + holding, "-n", nss::nickname(one), "-t", "C,,", "-i",
                testRoot() + "/check-one.crt" })
                    .ok());
        // The user took the trust away in the browser.
        QVERIFY(runProcess("certutil",
            { "-A", "-d", "sql:" + distrusted, "-n", nss::nickname(one), "-t", ",,", "-i",
                testRoot() + "/check-one.crt" })
                    .ok());
        const QString chromium = home + "/.pki/nssdb";
        // ~/.pki/nssdb does not exist yet; the expected results below show the check creating it
        // and filling it.
        QVERIFY(!QFile::exists(chromium));

        const QString record = home + "/record";
        const CheckRun first = runCheck({ one, two }, record);
        const QStringList both { nss::nickname(one), nss::nickname(two) };
        QMap<QString, QStringList> expected;
        expected.insert(chromium, both);
        expected.insert(snapChromium, both);
        expected.insert(empty, both);
        // holding and distrusted get only the second certificate: a nickname already present
        // counts as present whatever its flags, so the ",," set in distrusted stays.
        expected.insert(holding, { nss::nickname(two) });
        expected.insert(distrusted, { nss::nickname(two) });
        QCOMPARE(first.added, expected);
        QCOMPARE(first.failed, QStringList { damaged });
        for (const QString &database : { chromium, snapChromium, empty, holding }) {
            QCOMPARE(trustIn(database, nss::nickname(one)), QString("C,,"));
            QCOMPARE(trustIn(database, nss::nickname(two)), QString("C,,"));
        }
        QCOMPARE(trustIn(distrusted, nss::nickname(one)), QString(",,"));
        // The database the check created must not be readable by group or others.
        QCOMPARE(QFileInfo(chromium).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());
        QVERIFY(nss::hasTrust(one));

        // The second run adds nothing, yet the damaged database fails again, so a failing database
        // is never recorded as done.
        const CheckRun second = runCheck({ one, two }, record);
        QVERIFY(second.added.isEmpty());
        QCOMPARE(second.failed, QStringList { damaged });

        // A certificate more in "ROOT": every database is listed again, whatever the record says.
        QVERIFY(makeSelfSigned(testRoot(), "check-three", "/CN=Check Authority Three"));
        const CertContext three = CertContext::fromPem(readFile(testRoot() + "/check-three.crt"));
        const CheckRun third = runCheck({ one, two, three }, record);
        // QMap keys come out sorted, so they are compared with a sorted list; every working
        // database gets the new certificate, and the damaged one fails again.
        QCOMPARE(third.added.keys(), sorted({ chromium, snapChromium, empty, holding, distrusted }));
        QCOMPARE(third.failed, QStringList { damaged });
    }

    // Ten Firefox profiles made after the certificate was installed: each gets it at the next start, and
    // the start itself only launches the checks.
    void tenNewProfiles()
    {
        if (!nss::certutilAvailable())
            QSKIP("certutil is not installed");
        const QString home = freshFolder("ten-home");
        const HomeScope scope(home, home + "/.config");
        QVERIFY(makeSelfSigned(testRoot(), "ten", "/CN=Ten Profiles Authority"));
        const CertContext authority = CertContext::fromPem(readFile(testRoot() + "/ten.crt"));
        // ~/.pki/nssdb exists and gets the authority before any profile is made, so only the ten
        // profiles lack it.
        QVERIFY(makeDatabase(home + "/.pki/nssdb"));
        QVERIFY(nss::addTrust(authority));
        QStringList names;
        for (int i = 0; i < 10; ++i) {
            names << QString("p%1.default-esr").arg(i);
            QVERIFY(makeDatabase(home + "/.config/mozilla/firefox/" + names.last()));
        }
        QVERIFY(writeFile(home + "/.config/mozilla/firefox/profiles.ini", profilesIni(names).toUtf8()));

        const QString record = home + "/record";
        const CheckRun run = runCheck({ authority }, record);
        QCOMPARE(run.failed, QStringList());
        // Exactly the ten profiles get the authority; ~/.pki/nssdb already holds it and is not in
        // added.
        QCOMPARE(run.added.size(), 10);
        for (const QString &name : qAsConst(names)) {
            const QString profile = home + "/.config/mozilla/firefox/" + name;
            QCOMPARE(run.added.value(profile), QStringList { nss::nickname(authority) });
            QCOMPARE(trustIn(profile, nss::nickname(authority)), QString("C,,"));
        }
        // Timings are only logged, never checked against a limit.
        qInfo("ten new profiles: start() returned after %lld ms, all added after %lld ms", run.startMs,
            run.totalMs);

        // Databases just changed are listed once more; once their files have settled, a listing that
        // finds them complete is recorded and the next start lists nothing.
        QTest::qWait(3000);
        const CheckRun listed = runCheck({ authority }, record);
        QVERIFY(listed.added.isEmpty() && listed.failed.isEmpty());
        // This run still lists the databases, so it is not finished when start() returns; the nine
        // runs after it are covered by the record and finish inside start().
        QVERIFY(!listed.finishedInStart);
        qInfo("ten profiles holding it, listed: start() returned after %lld ms, all checked after %lld ms",
            listed.startMs, listed.totalMs);
        QList<qint64> recordedMs;
        for (int i = 0; i < 9; ++i) {
            const CheckRun recorded = runCheck({ authority }, record);
            QVERIFY(recorded.added.isEmpty() && recorded.failed.isEmpty());
            QVERIFY(recorded.finishedInStart);
            recordedMs << recorded.startMs;
        }
        // Sorting nine times puts the median at index 4 and the longest last.
        std::sort(recordedMs.begin(), recordedMs.end());
        qInfo("ten profiles holding it, recorded: start() took %lld ms (median of 9, longest %lld ms)",
            recordedMs.at(4), recordedMs.last());

        // The record hides no change: the authority deleted from one profile comes back.
        const QString third = home + "/.config/mozilla/firefox/" + names.at(3);
        // Deleting the authority changes this database's files, so the record no longer covers it
        // and the next run adds it back to this profile alone.
        QVERIFY(runProcess("certutil", { "-D", "-d", "sql:" + third, "-n", nss::nickname(authority) }).ok());
        const CheckRun again = runCheck({ authority }, record);
        QCOMPARE(again.failed, QStringList());
        QCOMPARE(again.added.keys(), QStringList { third });
        QCOMPARE(trustIn(third, nss::nickname(authority)), QString("C,,"));
    }
};

QTEST_MAIN(TestNssTrust)
#include "tst_nsstrust.moc"
