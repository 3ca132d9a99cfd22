/*
 * Keeps the keys that wait for an issued certificate in the application's QSettings, under
 * "waitingKeys", one group per key named after the SHA-256 of its public key bytes. add writes an
 * entry, replacing one for the same key; find and remove look up by public key; all lists every
 * entry.
 */
#include "keygen/WaitingKeys.h"

#include <QCryptographicHash>
#include <QSettings>

namespace {

const char *const Group = "waitingKeys";

QString entryName(const QByteArray &publicKey)
{
    // 64 hex characters; equal public keys give equal names, so a second add for one key
    // overwrites the first.
    return QString::fromLatin1(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex());
}

// Reads the group the caller has entered; absent values come back as 0 or empty.
WaitingKey read(QSettings &settings)
{
    WaitingKey key;
    key.place = SavePlace(settings.value(QStringLiteral("place")).toInt());
    // The public key is stored as Base64 and the key id as hex; read reverses what add writes.
    key.publicKey = QByteArray::fromBase64(settings.value(QStringLiteral("publicKey")).toByteArray());
    key.subject = settings.value(QStringLiteral("subject")).toString();
    key.folder = settings.value(QStringLiteral("folder")).toString();
    key.tokenName = settings.value(QStringLiteral("tokenName")).toString();
    key.tokenType = settings.value(QStringLiteral("tokenType")).toInt();
    key.keyId = QByteArray::fromHex(settings.value(QStringLiteral("keyId")).toByteArray());
    key.container = settings.value(QStringLiteral("container")).toString();
    key.providerName = settings.value(QStringLiteral("providerName")).toString();
    key.providerType = settings.value(QStringLiteral("providerType")).toInt();
    return key;
}

} // namespace

namespace WaitingKeys {

void add(const WaitingKey &key)
{
    QSettings settings;
    settings.beginGroup(QLatin1String(Group));
    settings.beginGroup(entryName(key.publicKey));
    settings.setValue(QStringLiteral("place"), int(key.place));
    settings.setValue(QStringLiteral("publicKey"), QString::fromLatin1(key.publicKey.toBase64()));
    settings.setValue(QStringLiteral("subject"), key.subject);
    settings.setValue(QStringLiteral("folder"), key.folder);
    settings.setValue(QStringLiteral("tokenName"), key.tokenName);
    settings.setValue(QStringLiteral("tokenType"), key.tokenType);
    settings.setValue(QStringLiteral("keyId"), QString::fromLatin1(key.keyId.toHex()));
    settings.setValue(QStringLiteral("container"), key.container);
    settings.setValue(QStringLiteral("providerName"), key.providerName);
    settings.setValue(QStringLiteral("providerType"), key.providerType);
    settings.endGroup();
    settings.endGroup();
    // sync writes the entry out before the caller hands out the request.
    settings.sync();
}

bool find(const QByteArray &publicKey, WaitingKey &found)
{
    if (publicKey.isEmpty())
        return false;
    QSettings settings;
    settings.beginGroup(QLatin1String(Group));
    const QString name = entryName(publicKey);
    // Checked first so an absent entry is not read back as an all-empty key.
    if (!settings.childGroups().contains(name))
        return false;
    settings.beginGroup(name);
    WaitingKey key = read(settings);
    // The entry's name is a hash: the key itself decides.
    if (key.publicKey != publicKey)
        return false;
    // found is written only on a match; on false it keeps what it held.
    found = key;
    return true;
}

void remove(const QByteArray &publicKey)
{
    QSettings settings;
    settings.beginGroup(QLatin1String(Group));
    // Removing an absent entry changes nothing.
    settings.remove(entryName(publicKey));
    settings.endGroup();
    settings.sync();
}

QList<WaitingKey> all()
{
    QList<WaitingKey> keys;
    QSettings settings;
    settings.beginGroup(QLatin1String(Group));
    // Entries come back in childGroups order, each read whole even when some of its values are
    // missing.
    for (const QString &name : settings.childGroups()) {
        settings.beginGroup(name);
        keys.append(read(settings));
        settings.endGroup();
    }
    return keys;
}

} // namespace WaitingKeys
