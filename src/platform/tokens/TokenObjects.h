#pragma once

// Reading a token's objects and naming where a token key lives (internal to the token provider).

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace platform {

class Pkcs11Module;
class Pkcs11Session;

// Where a token key lives: module file, token (serial and label) and CKA_ID, as a pkcs11 URI.
struct TokenKeyLocation
{
    QString modulePath;
    QByteArray serial;
    QByteArray label;
    QByteArray id;

    QString container() const;
    // The token alone: one text for all keys of a token.
    QString tokenKey() const;
    static bool parse(const QString &container, TokenKeyLocation *out);
};

// PKCS#11 codes as the platform's errors.
quint32 errorOfRv(CK_RV rv);

// What a listing reads of a token: the certificate objects and the CKA_IDs of the keys in sight, with
// one search and, for most objects, one call each.
struct TokenListing
{
    std::vector<std::pair<QByteArray, QByteArray>> certificates; // CKA_ID and DER of each
    QList<QByteArray> onToken; // every certificate's DER, with or without CKA_ID
    QSet<QByteArray> keyIds; // of the public and private keys the session can see
    QStringList problems;
};
void readTokenListing(const Pkcs11Session &session, const QString &tokenName, TokenListing *listing);

// The slot holding the token with the serial and label, after a fresh C_GetSlotList.
bool findTokenSlot(Pkcs11Module &module, const QByteArray &serial, const QByteArray &label, CK_SLOT_ID *slot,
    CK_TOKEN_INFO *info);

// The private key with the CKA_ID that the session can see (none before login on most tokens).
CK_RV findPrivateKey(
    const Pkcs11Session &session, const QByteArray &id, std::vector<CK_OBJECT_HANDLE> &found);

} // namespace platform
