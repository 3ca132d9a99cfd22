#pragma once

// Reading a token's objects and naming where a token key lives (internal to the token provider).

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>
#include <vector>

namespace platform {

class Pkcs11Module;
class Pkcs11Session;

// Attribute values larger than this are skipped as damaged (a certificate is a few kilobytes).
constexpr CK_ULONG MaxAttributeSize = 256 * 1024;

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

// An attribute's value: empty with `problem` set when it is missing, empty or too large.
QByteArray readAttribute(const Pkcs11Session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
    QString *problem, CK_ULONG maxSize = MaxAttributeSize);

// One attribute to read: its type, the largest value taken, and where the value goes.
struct AttributeRead
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG maxSize;
    QByteArray *value;
};

// Several attributes of an object at once: one call when the values fit a first guess at their size,
// otherwise two (lengths, then values). false with every value empty and `problem` set when one is
// missing, empty or too large.
bool readAttributes(const Pkcs11Session &session, CK_OBJECT_HANDLE object,
    std::initializer_list<AttributeRead> reads, QString *problem);

// Every object of the class (all of them, in chunks); with a subject (DER), only those of that subject.
CK_RV findAll(const Pkcs11Session &session, CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE> &found,
    const QByteArray &subject = QByteArray());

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
