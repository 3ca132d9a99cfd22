/*
 * Makes the NSS certificate databases of Chromium and Firefox trust given certificates by running
 * the certutil program, never through a shell. databases() collects the candidate folders:
 * ~/.pki/nssdb first (it is created when absent), a snap Chromium database, then every Firefox
 * profile named in profiles.ini in the usual install locations. The free functions run certutil
 * blocking, one database after another, while TrustCheck runs one QProcess chain per database
 * (create or list, then one add per missing certificate) and keeps a record file so a later start
 * can skip databases that have not changed. Each certificate gets a nickname of its display name
 * and the first 16 characters of its SHA-1 hex, which the list, add and delete calls all match on.
 */
#include "platform/stores/NssTrust.h"

#include "platform/files/PlatformRoot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

#include <ctime>

namespace platform {
namespace nss {

namespace {

// Each wait gets this limit: a blocking certutil call can wait for the start, for the end, and
// once more after a kill, so up to three times this value in all.
constexpr int CertutilTimeoutMs = 20000;

// Outcome of one certutil run: ok only on a normal exit with code 0; output is the merged, trimmed
// text of the process, or a reason when it could not run at all.
struct Run
{
    bool ok = false;
    QString output;
};

// certutil with an argument list, never through a shell.
Run certutil(const QStringList &arguments, const QByteArray &input = {})
{
    Run run;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("certutil"));
    if (program.isEmpty()) {
        run.output = QStringLiteral("certutil is not installed");
        return run;
    }
    QProcess process;
    // Merged channels put certutil's error text into output, where the callers report it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(CertutilTimeoutMs)) {
        run.output = process.errorString();
        return run;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closing stdin gives certutil end of input, so a run that reads PEM from stdin does not wait
    // for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(CertutilTimeoutMs)) {
        // After a kill the process is waited for again so it is reaped before the QProcess goes
        // away.
        process.kill();
        process.waitForFinished(CertutilTimeoutMs);
        run.output = QStringLiteral("certutil did not finish");
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    run.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

QString chromiumDatabase()
{
    return QDir::homePath() + QStringLiteral("/.pki/nssdb");
}

bool hasDatabase(const QString &folder)
{
    // Only a folder holding cert9.db, the SQLite format that the "sql:" prefix selects, counts as
    // a database.
    return QFile::exists(folder + QStringLiteral("/cert9.db"));
}

QStringList createArguments(const QString &database)
{
    // An empty password, so the later add and delete calls never ask for one.
    return { QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("sql:") + database,
        QStringLiteral("--empty-password") };
}

QStringList listArguments(const QString &database)
{
    return { QStringLiteral("-L"), QStringLiteral("-d"), QStringLiteral("sql:") + database };
}

QStringList addArguments(const QString &database, const CertContext &certificate)
{
    // Trust "C,," marks a trusted CA for SSL only; -a makes certutil read the PEM that the callers
    // pass on stdin.
    return { QStringLiteral("-A"), QStringLiteral("-d"), QStringLiteral("sql:") + database,
        QStringLiteral("-n"), nickname(certificate), QStringLiteral("-t"), QStringLiteral("C,,"),
        QStringLiteral("-a") };
}

// The folder of ~/.pki/nssdb, private as Chromium makes it; the database in it is still to be made.
bool makeChromiumFolder(QString *error)
{
    const QString folder = chromiumDatabase();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(folder);
        return false;
    }
    // Owner-only permissions on the folder.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

bool ensureChromiumDatabase(QString *error)
{
    // An existing database is left as it is; only a missing one is created.
    if (hasDatabase(chromiumDatabase()))
        return true;
    if (!makeChromiumFolder(error))
        return false;
    const Run run = certutil(createArguments(chromiumDatabase()));
    if (!run.ok && error)
        *error = run.output;
    return run.ok;
}

// profiles.ini as Firefox reads it: "[section]" lines, "key=value" lines with blanks around both
// trimmed, "#" and ";" comment lines; anything else is skipped.
QList<QPair<QString, QMap<QString, QString>>> readIni(const QString &path)
{
    QList<QPair<QString, QMap<QString, QString>>> sections;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return sections;
    QString text = QString::fromUtf8(file.readAll());
    // A UTF-8 byte order mark would otherwise stick to the first line and spoil a leading section
    // header.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'));
            // close > 1 needs a non-empty name, so "[]" and a line without "]" start no section.
            if (close > 1)
                sections.append({ line.mid(1, close - 1), {} });
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // Pairs before the first section and lines with an empty key are dropped; a repeated key
        // keeps the last value.
        if (equals > 0 && !sections.isEmpty())
            sections.last().second.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return sections;
}

bool isProfileSection(const QString &name)
{
    // Only sections named "Profile" plus digits describe profiles; "General" and the like are
    // ignored.
    static const QRegularExpression pattern(QStringLiteral("^Profile[0-9]+$"));
    return pattern.match(name).hasMatch();
}

} // namespace

bool certutilAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty();
}

QStringList firefoxFolders()
{
    const QString home = QDir::homePath();
    // Firefox takes $XDG_CONFIG_HOME only when it is an absolute path.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty or relative value also falls back to ~/.config.
    if (!QDir::isAbsolutePath(config))
        config = home + QStringLiteral("/.config");
    const QString flatpak = home + QStringLiteral("/.var/app/org.mozilla.firefox");
    return { home + QStringLiteral("/.mozilla/firefox"), config + QStringLiteral("/mozilla/firefox"),
        home + QStringLiteral("/snap/firefox/common/.mozilla/firefox"),
        flatpak + QStringLiteral("/.mozilla/firefox"), flatpak + QStringLiteral("/config/mozilla/firefox") };
}

QStringList profilesListedIn(const QString &folder)
{
    QStringList profiles;
    for (const auto &section : readIni(folder + QStringLiteral("/profiles.ini"))) {
        const QMap<QString, QString> &keys = section.second;
        QString path;
        bool relative = false;
        if (isProfileSection(section.first)) {
            path = keys.value(QStringLiteral("Path"));
            const QString isRelative = keys.value(QStringLiteral("IsRelative"));
            // Without IsRelative the path's own form decides; with it only "1" means relative, so
            // IsRelative=0 with "abc.default" is neither relative nor absolute and is skipped
            // below.
            relative = isRelative.isEmpty() ? !QDir::isAbsolutePath(path) : isRelative == QLatin1String("1");
        } else if (section.first.startsWith(QLatin1String("Install"))) {
            // The profile an installation starts with; it is normally also listed as a profile.
            path = keys.value(QStringLiteral("Default"));
            relative = !QDir::isAbsolutePath(path);
        }
        if (path.isEmpty() || (!relative && !QDir::isAbsolutePath(path)))
            continue;
        // A relative path is joined to the profiles.ini folder; cleanPath and the contains check
        // merge an Install Default that repeats a Profile path.
        const QString profile = QDir::cleanPath(relative ? folder + QLatin1Char('/') + path : path);
        if (!profiles.contains(profile))
            profiles << profile;
    }
    return profiles;
}

QStringList databases()
{
    QStringList result;
    QSet<QString> seen;
    // A folder may be reached twice, for example through a ~/.mozilla linked to ~/.config/mozilla.
    const auto addOnce = [&](const QString &folder) {
        // canonicalFilePath is empty for a missing folder, and such a folder is always added; this
        // keeps ~/.pki/nssdb in the list before its database exists.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || !seen.contains(canonical)) {
            seen.insert(canonical);
            result << folder;
        }
    };
    // Chromium's folder comes first whether or not it holds a database, since addTrust and
    // TrustCheck create one there.
    addOnce(chromiumDatabase());
    const QString snapChromium = QDir::homePath() + QStringLiteral("/snap/chromium/current/.pki/nssdb");
    if (hasDatabase(snapChromium))
        addOnce(snapChromium);
    for (const QString &folder : firefoxFolders()) {
        for (const QString &profile : profilesListedIn(folder)) {
            if (hasDatabase(profile))
                addOnce(profile);
        }
    }
    return result;
}

QStringList listedNicknames(const QString &listing)
{
    // A nickname, blanks, then the three trust fields ("C,,", "CT,C,C", ",,").
    static const QRegularExpression pattern(QStringLiteral("^(.*\\S)\\s+([^\\s,]*,[^\\s,]*,[^\\s,]*)$"));
    QStringList nicknames;
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = pattern.match(line.trimmed());
        if (match.hasMatch())
            nicknames << match.captured(1);
    }
    return nicknames;
}

QString nicknameBase(const QString &displayName)
{
    // An empty display name gives the nickname base "Certificate".
    QString name = displayName.isEmpty() ? QStringLiteral("Certificate") : displayName;
    // A colon would make certutil read the part before it as a token name.
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    return name;
}

QString nickname(const CertContext &certificate)
{
    return QStringLiteral("%1 %2").arg(
        nicknameBase(certificate.simpleDisplayName()), certificate.sha1Hex().left(16));
}

bool addTrust(const CertContext &certificate, QString *error)
{
    if (certificate.isNull())
        return false;
    QString ensureError;
    // A failure to make the Chromium database is recorded, yet the other databases are still
    // tried.
    const bool haveChromium = ensureChromiumDatabase(&ensureError);
    QStringList failures;
    if (!haveChromium)
        failures << ensureError;
    for (const QString &database : databases()) {
        if (database == chromiumDatabase() && !haveChromium)
            continue;
        // The PEM goes to certutil on stdin, read because of -a.
        const Run run = certutil(addArguments(database, certificate), certificate.pem());
        if (!run.ok)
            failures << QStringLiteral("%1: %2").arg(database, run.output);
    }
    if (error)
        *error = failures.join(QStringLiteral("; "));
    // True only when every database took the certificate and the Chromium database exists or was
    // made.
    return failures.isEmpty();
}

bool removeTrust(const CertContext &certificate, QString *error)
{
    if (certificate.isNull())
        return false;
    QStringList failures;
    for (const QString &database : databases()) {
        // Folders without cert9.db, such as a not yet created ~/.pki/nssdb, are passed over
        // without a failure.
        if (!hasDatabase(database))
            continue;
        const QStringList listArgs { QStringLiteral("-L"), QStringLiteral("-d"),
            QStringLiteral("sql:") + database, QStringLiteral("-n"), nickname(certificate) };
        // certutil -D removes one certificate of the nickname per call.
        for (int i = 0; i < 8 && certutil(listArgs).ok; ++i) {
            const Run run = certutil({ QStringLiteral("-D"), QStringLiteral("-d"),
                QStringLiteral("sql:") + database, QStringLiteral("-n"), nickname(certificate) });
            if (!run.ok) {
                failures << QStringLiteral("%1: %2").arg(database, run.output);
                break;
            }
        }
    }
    if (error)
        *error = failures.join(QStringLiteral("; "));
    return failures.isEmpty();
}

bool removeOthersNamed(const QString &displayName, const CertContext &keep, QString *error)
{
    // Matches the same base with any 16 lowercase hex characters after it; escape makes every
    // character of the display name literal.
    const QRegularExpression pattern(
        QStringLiteral("^%1 [0-9a-f]{16}$").arg(QRegularExpression::escape(nicknameBase(displayName))));
    // With a null keep nothing is spared and every nickname of the pattern is deleted.
    const QString kept = keep.isNull() ? QString() : nickname(keep);
    QStringList failures;
    for (const QString &database : databases()) {
        if (!hasDatabase(database))
            continue;
        const Run listing = certutil(listArguments(database));
        if (!listing.ok) {
            failures << QStringLiteral("%1: %2").arg(database, listing.output);
            continue;
        }
        // A set, so a nickname listed twice is deleted once.
        QSet<QString> others;
        for (const QString &listed : listedNicknames(listing.output)) {
            if (listed != kept && pattern.match(listed).hasMatch())
                others.insert(listed);
        }
        for (const QString &other : qAsConst(others)) {
            const Run run = certutil({ QStringLiteral("-D"), QStringLiteral("-d"),
                QStringLiteral("sql:") + database, QStringLiteral("-n"), other });
            if (!run.ok)
                failures << QStringLiteral("%1: %2").arg(database, run.output);
        }
    }
    if (error)
        *error = failures.join(QStringLiteral("; "));
    return failures.isEmpty();
}

bool hasTrust(const CertContext &certificate)
{
    // Only the Chromium database is checked; true when certutil -V with usage L validates the
    // certificate under its nickname.
    if (certificate.isNull() || !hasDatabase(chromiumDatabase()))
        return false;
    return certutil(
        { QStringLiteral("-V"), QStringLiteral("-u"), QStringLiteral("L"), QStringLiteral("-d"),
            QStringLiteral("sql:") + chromiumDatabase(), QStringLiteral("-n"), nickname(certificate) })
        .ok;
}

// State of one database during a TrustCheck.
struct TrustCheck::Database
{
    enum class Step { Create, List, Add };

    QString folder;
    FileStamp before; // of cert9.db, taken before the listing
    // List is the first step when cert9.db exists; start sets Create otherwise.
    Step step = Step::List;
    // Certificates still to add; while an Add runs its certificate is the first entry.
    QList<CertContext> missing;
    QStringList added;
    QProcess *process = nullptr; // a child of the check
};

TrustCheck::TrustCheck(QList<CertContext> certificates, QString recordPath, QObject *parent)
    : QObject(parent)
    , certificates(std::move(certificates))
    , recordPath(std::move(recordPath))
{
    // Sorting makes the digest independent of the order of the certificates; a different set gives
    // different record lines, which then never match.
    QStringList nicknames;
    for (const CertContext &certificate : qAsConst(this->certificates))
        nicknames << nickname(certificate);
    nicknames.sort();
    certificatesDigest
        = QCryptographicHash::hash(nicknames.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha1)
              .toHex();
}

TrustCheck::~TrustCheck()
{
    // Disconnecting before the kill keeps the finished handler from running stepFinished on an
    // object being destroyed.
    for (const std::unique_ptr<Database> &database : running) {
        if (database->process && database->process->state() != QProcess::NotRunning) {
            database->process->disconnect(this);
            database->process->kill();
            database->process->waitForFinished(CertutilTimeoutMs);
        }
    }
}

void TrustCheck::start()
{
    started = true;
    // Without certutil or certificates no folder is checked, pending is 0 and finish writes an
    // empty record.
    const QStringList folders = certutilAvailable() && !certificates.isEmpty() ? databases() : QStringList();
    // The record: per line the stamp of cert9.db, the digest of the nicknames, the database folder.
    QByteArrayList recorded;
    QFile record(recordPath);
    if (record.open(QIODevice::ReadOnly))
        recorded = record.readAll().split('\n');
    const std::time_t now = std::time(nullptr);
    // pending counts the databases not yet done; each path below lowers it once.
    pending = folders.size();
    for (const QString &folder : folders) {
        const FileStamp stamp = FileStamp::of(folder + QStringLiteral("/cert9.db"));
        const QByteArray line = stamp.text() + '\t' + certificatesDigest + '\t' + folder.toUtf8();
        // Skipped only when cert9.db exists, its stamp has settled, and the same stamp,
        // certificate digest and folder are recorded; the line is carried over so the new record
        // keeps it.
        if (stamp.exists() && stamp.isSettled(now) && recorded.contains(line)) {
            completeLines << line;
            --pending;
            continue;
        }
        running.push_back(std::make_unique<Database>());
        Database &database = *running.back();
        database.folder = folder;
        database.before = stamp;
        if (stamp.exists()) {
            launch(database, listArguments(folder));
            continue;
        }
        // Only ~/.pki/nssdb is listed without a database in it.
        QString error;
        database.step = Database::Step::Create;
        // A Create failure calls stepFinished at once, which lowers pending inside this loop.
        if (makeChromiumFolder(&error))
            launch(database, createArguments(folder));
        else
            stepFinished(database, false, error);
    }
    if (pending == 0)
        finish();
}

void TrustCheck::launch(Database &database, const QStringList &arguments, const QByteArray &input)
{
    // deleteLater, since launch runs from inside the previous process's finished handler;
    // disconnecting first keeps that process from reporting again.
    if (database.process) {
        database.process->disconnect(this);
        database.process->deleteLater();
    }
    auto *process = new QProcess(this);
    database.process = process;
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The lambdas hold a reference to the Database; running owns it through a unique_ptr, so its
    // address stays fixed while more are pushed.
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [this, &database, process](int exitCode, QProcess::ExitStatus status) {
            stepFinished(database, status == QProcess::NormalExit && exitCode == 0,
                QString::fromLocal8Bit(process->readAll()).trimmed());
        });
    connect(
        process, &QProcess::errorOccurred, this, [this, &database, process](QProcess::ProcessError error) {
            // Only FailedToStart is handled here, as no finished signal follows it; a crash or the
            // timeout kill arrives through finished as a failure.
            if (error == QProcess::FailedToStart)
                stepFinished(database, false, process->errorString());
        });
    // The timer is a child of the process, so it goes away with it; the kill turns an overrun into
    // a CrashExit failure.
    QTimer::singleShot(CertutilTimeoutMs, process, [process]() { process->kill(); });
    process->start(QStandardPaths::findExecutable(QStringLiteral("certutil")), arguments);
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
}

void TrustCheck::stepFinished(Database &database, bool ok, const QString &output)
{
    // Create ok makes every certificate missing, List ok the ones not listed, Add ok moves the
    // first missing one to added; any failure emits failed with certutil's output and ends the
    // database incomplete.
    switch (database.step) {
    case Database::Step::Create:
        if (!ok)
            break;
        database.missing = certificates;
        addNext(database);
        return;
    case Database::Step::List: {
        if (!ok)
            break;
        const QStringList present = listedNicknames(output);
        for (const CertContext &certificate : qAsConst(certificates)) {
            if (!present.contains(nickname(certificate)))
                database.missing << certificate;
        }
        addNext(database);
        return;
    }
    case Database::Step::Add:
        if (!ok)
            break;
        database.added << nickname(database.missing.takeFirst());
        addNext(database);
        return;
    }
    emit failed(database.folder, output);
    databaseDone(database, false);
}

void TrustCheck::addNext(Database &database)
{
    // An empty missing list, after a listing that found all nicknames or after the last add,
    // completes the database.
    if (database.missing.isEmpty()) {
        databaseDone(database, true);
        return;
    }
    database.step = Database::Step::Add;
    const CertContext &certificate = database.missing.first();
    launch(database, addArguments(database.folder, certificate), certificate.pem());
}

void TrustCheck::databaseDone(Database &database, bool complete)
{
    if (!database.added.isEmpty())
        emit added(database.folder, database.added);
    // A database this check changed is listed once more at the next start, when its stamp has settled;
    // a stamp taken before the listing cannot hide a change made during it.
    if (complete && database.added.isEmpty() && database.before.isSettled(std::time(nullptr))
        && !database.folder.contains(QLatin1Char('\n')))
        completeLines << database.before.text() + '\t' + certificatesDigest + '\t' + database.folder.toUtf8();
    // The last database to finish, in whichever order, writes the record.
    if (--pending == 0)
        finish();
}

void TrustCheck::finish()
{
    // The whole record is replaced by this run's lines, so databases no longer found drop out of
    // it; an empty recordPath writes nothing.
    if (!recordPath.isEmpty())
        writeFileAtomically(recordPath, completeLines.join('\n'));
    emit finished();
}

} // namespace nss
} // namespace platform
