#pragma once

#include "registry/PasswordString.h"
#include "signing/RequestSite.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace Ternvik {

// Key passwords the user chose to remember, by certificate (cert_or_fingerprint), each with the
// site it was confirmed for and its expiry. Kept in this process only, never stored; a forgotten or
// expired password is wiped. Used on the GUI thread only.
class RememberedPasswords
{
public:
    RememberedPasswords() = default;
    RememberedPasswords(const RememberedPasswords &) = delete;
    RememberedPasswords &operator=(const RememberedPasswords &) = delete;

    // Keeps the password typed for the certificate for `minutes`, bound to the site's scope. A site
    // without a scope and an empty password keep nothing; minutes < 1 forget the certificate's
    // password.
    void remember(const QString &cert, const RequestSite &site, const QString &password, int minutes);

    // The password remembered for the certificate and confirmed for this site; empty when there is
    // none, it belongs to another site or it has expired (an expired one is forgotten).
    QString passwordFor(const QString &cert, const RequestSite &site);
    // As passwordFor(), without forgetting an expired password: what a dialog may fill in.
    QString peek(const QString &cert, const RequestSite &site) const;
    bool contains(const QString &cert) const { return entries.contains(cert); }

    void forget(const QString &cert);
    void forgetAll() { entries.clear(); }
    // After the settings changed: everything goes when remembering is off, otherwise the passwords of
    // certificates no longer registered.
    void settingsChanged(bool rememberPassword, const QStringList &registeredCerts);

    // Replaces the current time for every password, kept ones included (tests); empty restores it.
    void setClock(PasswordString::Clock now) { clock = std::move(now); }

private:
    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTime(); }

    struct Entry
    {
        PasswordString password;
        QString scope; // RequestSite::scope() of the site it was confirmed for
    };

    QMap<QString, Entry> entries;
    PasswordString::Clock clock;
};

} // namespace Ternvik
