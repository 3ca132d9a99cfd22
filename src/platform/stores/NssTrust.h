#pragma once

#include "platform/files/FileStamp.h"
#include "platform/stores/CertContext.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace platform {

// Browser trust for "ROOT" on Linux: the NSS databases browsers read (~/.pki/nssdb, created when
// missing; the Chromium snap's; every Firefox profile with a cert9.db). Needs NSS's certutil; when
// it is not installed these do nothing and report false.
namespace nss {

bool certutilAvailable();
// Folders where Firefox keeps its profiles.ini: ~/.mozilla/firefox, $XDG_CONFIG_HOME/mozilla/firefox
// (where current releases make new profiles), and those of the snap and the flatpak.
QStringList firefoxFolders();
// Profile folders the profiles.ini in `folder` lists, as absolute paths, whether they exist or not;
// empty when there is no readable profiles.ini.
QStringList profilesListedIn(const QString &folder);
// Database folders in use for the current $HOME (the first one is ~/.pki/nssdb), each once.
QStringList databases();
// Nicknames in a `certutil -L` listing.
QStringList listedNicknames(const QString &listing);
// Nickname under which a certificate is kept: its display name and fingerprint prefix.
QString nickname(const CertContext &certificate);
// Adds the certificate with the trust "C,," (a TLS server authority only) to every database.
bool addTrust(const CertContext &certificate, QString *error = nullptr);
// Removes it from every database that holds it.
bool removeTrust(const CertContext &certificate, QString *error = nullptr);
// Removes from every database the certificates kept under a nickname made for `displayName` (see
// nickname()) other than `keep`'s own: earlier certificates of that name, also those that have left
// "ROOT" some other way.
bool removeOthersNamed(const QString &displayName, const CertContext &keep, QString *error = nullptr);
// Whether the ~/.pki/nssdb database holds it as a server authority (certutil -V -u L).
bool hasTrust(const CertContext &certificate);

// Adds certificates to the databases that lack them: profiles and browsers that appeared since the
// certificates were added. A database that holds a certificate's nickname is left as it is, so a
// trust the user changed in the browser stays. One listing per database; the certutil runs of all
// databases go on at the same time in child processes followed by the event loop, so start() returns
// at once. A database found complete is recorded with its file's stamp (in `recordPath`) and is not
// listed again while the file stays as it was and the certificates are the same. Destroying the
// object ends the runs still going.
class TrustCheck : public QObject
{
    Q_OBJECT
public:
    TrustCheck(QList<CertContext> certificates, QString recordPath, QObject *parent = nullptr);
    ~TrustCheck() override;

    // Starts the checks; finished() follows, also when there is nothing to check.
    void start();
    bool isFinished() const { return started && pending == 0; }

signals:
    // `database` got the certificates of `nicknames`.
    void added(const QString &database, const QStringList &nicknames);
    void failed(const QString &database, const QString &error);
    void finished();

private:
    struct Database;

    void launch(Database &database, const QStringList &arguments, const QByteArray &input = {});
    void stepFinished(Database &database, bool ok, const QString &output);
    void addNext(Database &database);
    void databaseDone(Database &database, bool complete);
    void finish();

    QList<CertContext> certificates;
    QString recordPath;
    QByteArray certificatesDigest;
    // Lines of the record for the databases found complete.
    QByteArrayList completeLines;
    std::vector<std::unique_ptr<Database>> running;
    int pending = 0;
    bool started = false;
};

} // namespace nss
} // namespace platform
