/*
 * Manages the trust of certificates in the NSS databases of the user's browsers by running the
 * certutil tool with argument lists. The databases are the one at chromiumDatabase's path plus the
 * snap and profile folders found under the home folder that already hold a cert9.db. Only the
 * chromiumDatabase one is created when missing, and only by addTrust. Each certificate is stored
 * under a nickname made of its display name and the first 16 hex digits of its fingerprint, and
 * removal, checks and cleanup find it again by that nickname. Failures in each database are
 * collected and joined with "; " into the error text, without stopping at the first.
 */
#include "platform/NssTrust.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace platform {
namespace nss {

namespace {

// Used for starting, for finishing and again after a kill, so one stuck run can block its caller
// for up to about 60 seconds.
constexpr int CertutilTimeoutMs = 20000;

struct Run
{
    bool ok = false;
    QString output;
};

// certutil with an argument list, never through a shell.
Run certutil(const QStringList &arguments, const QByteArray &input = {})
{
    // ok needs a normal exit with code 0. The output merges stdout and stderr, so on failure it
    // carries certutil's own message, or the reason the process did not start or finish.
    Run run;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("certutil"));
    if (program.isEmpty()) {
        run.output = QStringLiteral("certutil is not installed");
        return run;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(CertutilTimeoutMs)) {
        run.output = process.errorString();
        return run;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closed even when there is no input, so a certutil that reads stdin sees end of input instead
    // of waiting out the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(CertutilTimeoutMs)) {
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

// An existing database is recognised by its cert9.db. Otherwise the folder is created, limited to
// its owner, and set up by certutil -N as a new database with an empty password.
bool ensureChromiumDatabase(QString *error)
{
    const QString folder = chromiumDatabase();
    if (QFile::exists(folder + QStringLiteral("/cert9.db")))
        return true;
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(folder);
        return false;
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const Run run = certutil({ QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("sql:") + folder,
        QStringLiteral("--empty-password") });
    if (!run.ok && error)
        *error = run.output;
    return run.ok;
}

// Adds each direct subfolder holding a cert9.db; others are skipped, and a missing folder adds
// nothing.
void addProfiles(const QString &firefoxFolder, QStringList *databases)
{
    const QDir dir(firefoxFolder);
    for (const QString &profile : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = dir.filePath(profile);
        if (QFile::exists(path + QStringLiteral("/cert9.db")))
            *databases << path;
    }
}

} // namespace

bool certutilAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty();
}

// The chromiumDatabase path always comes first, whether it exists or not; the others only when
// they already hold a cert9.db. Only addTrust uses it when it lacks cert9.db, after creating it.
QStringList databases()
{
    QStringList result { chromiumDatabase() };
    const QString home = QDir::homePath();
    const QString snapChromium = home + QStringLiteral("/snap/chromium/current/.pki/nssdb");
    if (QFile::exists(snapChromium + QStringLiteral("/cert9.db")))
        result << snapChromium;
    addProfiles(home + QStringLiteral("/.mozilla/firefox"), &result);
    addProfiles(home + QStringLiteral("/snap/firefox/common/.mozilla/firefox"), &result);
    return result;
}

QString nicknameBase(const QString &displayName)
{
    QString name = displayName.isEmpty() ? QStringLiteral("Certificate") : displayName;
    // A colon would make certutil read the part before it as a token name.
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    return name;
}

// Example: display name "My CA: Test" and a fingerprint starting "0123456789abcdef" give "My CA_
// Test 0123456789abcdef".
QString nickname(const CertContext &certificate)
{
    return QStringLiteral("%1 %2").arg(
        nicknameBase(certificate.simpleDisplayName()), certificate.sha1Hex().left(16));
}

// Trust "C,," marks the certificate as a trusted CA for SSL, with no email or object-signing
// trust, and -a makes certutil read the PEM text from stdin. A null certificate returns false
// without setting error. If the chromiumDatabase one cannot be created, its error is recorded and
// the other databases are still tried.
bool addTrust(const CertContext &certificate, QString *error)
{
    if (certificate.isNull())
        return false;
    QString ensureError;
    const bool haveChromium = ensureChromiumDatabase(&ensureError);
    QStringList failures;
    if (!haveChromium)
        failures << ensureError;
    for (const QString &database : databases()) {
        // Skipped because it has no database; the reason is already in failures.
        if (database == chromiumDatabase() && !haveChromium)
            continue;
        const Run run
            = certutil({ QStringLiteral("-A"), QStringLiteral("-d"), QStringLiteral("sql:") + database,
                           QStringLiteral("-n"), nickname(certificate), QStringLiteral("-t"),
                           QStringLiteral("C,,"), QStringLiteral("-a") },
                certificate.pem());
        if (!run.ok)
            failures << QStringLiteral("%1: %2").arg(database, run.output);
    }
    if (error)
        *error = failures.join(QStringLiteral("; "));
    return failures.isEmpty();
}

// For each database with a cert9.db, it alternates certutil -L, which succeeds while the nickname
// is still there, with certutil -D, for at most 8 rounds. A failed -L ends the rounds without an
// error, as it means the nickname is gone; a failed -D is recorded and ends that database.
bool removeTrust(const CertContext &certificate, QString *error)
{
    if (certificate.isNull())
        return false;
    QStringList failures;
    for (const QString &database : databases()) {
        if (!QFile::exists(database + QStringLiteral("/cert9.db")))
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

// Deletes from every existing database each certificate whose nickname is the base of displayName
// plus any 16-hex suffix, except keep's own nickname; a null keep spares none. A listing line must
// be the nickname, whitespace and one trust field, as in "My CA 0123456789abcdef   C,,". Nicknames
// are gathered in a set, so each is deleted once even when listed twice.
bool removeOthersNamed(const QString &displayName, const CertContext &keep, QString *error)
{
    const QRegularExpression pattern(QStringLiteral("^(%1 [0-9a-f]{16})\\s+\\S+$")
                                         .arg(QRegularExpression::escape(nicknameBase(displayName))));
    const QString kept = keep.isNull() ? QString() : nickname(keep);
    QStringList failures;
    for (const QString &database : databases()) {
        if (!QFile::exists(database + QStringLiteral("/cert9.db")))
            continue;
        const Run listing
            = certutil({ QStringLiteral("-L"), QStringLiteral("-d"), QStringLiteral("sql:") + database });
        if (!listing.ok) {
            failures << QStringLiteral("%1: %2").arg(database, listing.output);
            continue;
        }
        QSet<QString> others;
        for (const QString &line : listing.output.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = pattern.match(line.trimmed());
            if (match.hasMatch() && match.captured(1) != kept)
                others.insert(match.captured(1));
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

// Checks only the chromiumDatabase database: true when certutil -V verifies the nickname's
// certificate for usage "L", an SSL CA. False for a null certificate or when that database has no
// cert9.db.
bool hasTrust(const CertContext &certificate)
{
    if (certificate.isNull() || !QFile::exists(chromiumDatabase() + QStringLiteral("/cert9.db")))
        return false;
    return certutil(
        { QStringLiteral("-V"), QStringLiteral("-u"), QStringLiteral("L"), QStringLiteral("-d"),
            QStringLiteral("sql:") + chromiumDatabase(), QStringLiteral("-n"), nickname(certificate) })
        .ok;
}

} // namespace nss
} // namespace platform
