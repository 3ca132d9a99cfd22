#include "signing/RememberedPasswords.h"

namespace Ternvik {

void RememberedPasswords::remember(
    const QString &cert, const RequestSite &site, const QString &password, int minutes)
{
    if (!site.hasScope() || password.isEmpty())
        return;
    if (minutes < 1) {
        forget(cert);
        return;
    }
    entries.insert(
        cert, Entry { PasswordString(password, minutes * 60, [this] { return now(); }), site.scope() });
}

QString RememberedPasswords::passwordFor(const QString &cert, const RequestSite &site)
{
    const auto found = entries.constFind(cert);
    if (found == entries.constEnd())
        return QString();
    // A password is never remembered empty, so an empty text means it expired: it is forgotten and
    // asked for again instead of failing the signature.
    QString password = found->password.value();
    if (password.isEmpty()) {
        entries.remove(cert);
        return QString();
    }
    if (!site.hasScope() || found->scope != site.scope()) {
        wipeText(password);
        return QString();
    }
    return password;
}

QString RememberedPasswords::peek(const QString &cert, const RequestSite &site) const
{
    const auto found = entries.constFind(cert);
    if (!site.hasScope() || found == entries.constEnd() || found->scope != site.scope())
        return QString();
    return found->password.value();
}

void RememberedPasswords::forget(const QString &cert)
{
    // The entry's destructor wipes the password.
    entries.remove(cert);
}

void RememberedPasswords::settingsChanged(bool rememberPassword, const QStringList &registeredCerts)
{
    if (!rememberPassword) {
        forgetAll();
        return;
    }
    for (auto it = entries.begin(); it != entries.end();)
        it = registeredCerts.contains(it.key()) ? std::next(it) : entries.erase(it);
}

} // namespace Ternvik
