/*
 * Reads what a PKCS#11 token holds and names its keys for the token provider. It builds and parses
 * the pkcs11: container text for a key and turns CK_RV codes into Windows error codes.
 * readTokenListing enumerates every object with findEveryObject and reads class, CKA_ID and value
 * in one call per object. For a certificate that the first guess cannot hold, it falls back to
 * readAttributes' two-call read. Certificates with an identifier are paired with it in the
 * listing, and the DER of each readable certificate also goes into onToken. findTokenSlot and
 * findPrivateKey locate a token by serial and label and a key by CKA_ID within a session.
 */
#include "platform/tokens/TokenObjects.h"

#include "platform/base/WinError.h"
#include "platform/tokens/Pkcs11Module.h"

#include <QFile>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace platform {

namespace {

// The number of handles asked for in each C_FindObjects call.
constexpr CK_ULONG FindChunk = 256;

// Attribute values larger than this are skipped as damaged (a certificate is a few kilobytes).
constexpr CK_ULONG MaxAttributeSize = 256 * 1024;

// The first guess at a value's size: enough for an identifier or a label, and for most certificates.
constexpr CK_ULONG GuessedSize = 4096;

} // namespace

QString TokenKeyLocation::container() const
{
    // Example: serial "A1 B2", label "my token", id bytes 01 AB and path /usr/lib/x.so give
    // "pkcs11:serial=A1%20B2;token=my%20token;id=%01%AB?module-path=/usr/lib/x.so". Only the path
    // keeps '/' unencoded. Because ';', '=' and '?' are always encoded, parse can split on them
    // without ambiguity.
    return QStringLiteral("pkcs11:serial=%1;token=%2;id=%3?module-path=%4")
        .arg(QString::fromLatin1(serial.toPercentEncoding()), QString::fromLatin1(label.toPercentEncoding()),
            QString::fromLatin1(id.toPercentEncoding()),
            QString::fromLatin1(QFile::encodeName(modulePath).toPercentEncoding("/")));
}

QString TokenKeyLocation::tokenKey() const
{
    // With the id cleared, the text ends in "id=?module-path=...", so every key on one token maps
    // to the same token key.
    TokenKeyLocation token = *this;
    token.id.clear();
    return token.container();
}

bool TokenKeyLocation::parse(const QString &container, TokenKeyLocation *out)
{
    if (!container.startsWith(QLatin1String("pkcs11:")))
        return false;
    // Values never contain a raw '?', so the first one separates the path part from the query.
    const int query = container.indexOf(QLatin1Char('?'));
    if (query < 0)
        return false;
    // 7 is the length of "pkcs11:", and the 12 below is the length of "module-path=".
    const QString path = container.mid(7, query - 7);
    const QString queryText = container.mid(query + 1);
    if (!queryText.startsWith(QLatin1String("module-path=")))
        return false;
    out->modulePath = QFile::decodeName(QByteArray::fromPercentEncoding(queryText.mid(12).toLatin1()));
    bool haveSerial = false;
    bool haveId = false;
    // A part without '=' rejects the whole text, unknown keys are ignored, and a repeated key
    // keeps its last value.
    for (const QString &part : path.split(QLatin1Char(';'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq < 0)
            return false;
        const QByteArray value = QByteArray::fromPercentEncoding(part.mid(eq + 1).toLatin1());
        const QStringRef key = part.leftRef(eq);
        if (key == QLatin1String("serial")) {
            out->serial = value;
            haveSerial = true;
        } else if (key == QLatin1String("token")) {
            out->label = value;
        } else if (key == QLatin1String("id")) {
            out->id = value;
            haveId = true;
        }
    }
    // The label is optional, but the id must be present and non-empty, so a tokenKey() text never
    // parses as a key location.
    return haveSerial && haveId && !out->id.isEmpty() && !out->modulePath.isEmpty();
}

quint32 errorOfRv(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    // A session that is not logged in is reported as a wrong PIN, the same code as an incorrect
    // PIN.
    case CKR_USER_NOT_LOGGED_IN:
        return win::SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED:
        return win::SCARD_W_CHV_BLOCKED;
    case CKR_PIN_EXPIRED:
        return win::ERROR_PASSWORD_MUST_CHANGE;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SLOT_ID_INVALID:
        return win::SCARD_E_NO_SMARTCARD;
    case CKR_FUNCTION_CANCELED:
        return win::ERROR_CANCELLED;
    case CKR_MECHANISM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
        return win::NTE_BAD_ALGID;
    default:
        return win::NTE_FAIL;
    }
}

namespace {

// One attribute to read: its type, the largest value taken, and where the value goes.
struct AttributeRead
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG maxSize;
    QByteArray *value;
};

// Several attributes of an object with two calls (lengths, then values). false with every value empty
// and `problem` set when one is missing, empty or too large.
bool readAttributes(const Pkcs11Session &session, CK_OBJECT_HANDLE object,
    std::initializer_list<AttributeRead> reads, QString *problem)
{
    // Every value is cleared first, so any failure below leaves all outputs empty.
    std::vector<CK_ATTRIBUTE> query;
    for (const AttributeRead &read : reads) {
        read.value->clear();
        query.push_back({ read.type, nullptr, 0 });
    }
    const CK_ULONG count = CK_ULONG(query.size());
    CK_RV rv = session.functions()->C_GetAttributeValue(session.handle(), object, query.data(), count);
    // With several attributes asked, one missing still leaves the lengths of the others.
    const bool lengthsRead = rv == CKR_OK || (count > 1 && rv == CKR_ATTRIBUTE_TYPE_INVALID);
    std::vector<QByteArray> values;
    values.reserve(query.size()); // the pointers handed to the module stay where they are
    for (size_t i = 0; i < query.size(); ++i) {
        const AttributeRead &read = reads.begin()[i];
        const CK_ULONG length = query[i].ulValueLen;
        if (!lengthsRead || length == CK_UNAVAILABLE_INFORMATION) {
            *problem = QStringLiteral("attribute 0x%1 missing (%2)").arg(read.type, 0, 16).arg(rv);
            return false;
        }
        // A zero length counts as empty, and a length above maxSize is refused before any buffer
        // is allocated.
        if (length == 0 || length > read.maxSize) {
            *problem = QStringLiteral("attribute 0x%1 of %2 bytes").arg(read.type, 0, 16).arg(length);
            return false;
        }
        values.emplace_back(int(length), '\0');
        query[i].pValue = values.back().data();
    }
    rv = session.functions()->C_GetAttributeValue(session.handle(), object, query.data(), count);
    for (size_t i = 0; i < query.size(); ++i) {
        const AttributeRead &read = reads.begin()[i];
        // A value longer than its buffer would mean it changed between the two calls, so that case
        // is refused as unreadable.
        if (rv != CKR_OK || query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION
            || query[i].ulValueLen > CK_ULONG(values[i].size())) {
            *problem = QStringLiteral("attribute 0x%1 unreadable (%2)").arg(read.type, 0, 16).arg(rv);
            return false;
        }
        values[i].resize(int(query[i].ulValueLen));
    }
    // Values are copied out only after every attribute has been read, so callers never see a
    // partial result.
    for (size_t i = 0; i < query.size(); ++i)
        *reads.begin()[i].value = values[i];
    return true;
}

// Every object the session can see, in chunks.
CK_RV findEveryObject(const Pkcs11Session &session, std::vector<CK_OBJECT_HANDLE> &found)
{
    found.clear();
    CK_FUNCTION_LIST *p11 = session.functions();
    CK_RV rv = p11->C_FindObjectsInit(session.handle(), nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    for (;;) {
        const size_t before = found.size();
        // The vector grows by one chunk, the module fills its free tail, and the vector then
        // shrinks to what came back. With 300 objects, the first call returns 256 (a full chunk,
        // so the loop goes on), the second returns 44 and ends the loop, and 300 handles remain.
        found.resize(before + FindChunk);
        CK_ULONG got = 0;
        rv = p11->C_FindObjects(session.handle(), found.data() + before, FindChunk, &got);
        found.resize(before + (rv == CKR_OK ? std::min<CK_ULONG>(got, FindChunk) : 0));
        // A short batch marks the end. When the count is an exact multiple of 256, one more call
        // returns 0 and stops the loop.
        if (rv != CKR_OK || got < FindChunk)
            break;
    }
    // C_FindObjectsFinal runs even after a failed C_FindObjects, so the search is always closed.
    // The first error wins over the one from Final.
    const CK_RV final = p11->C_FindObjectsFinal(session.handle());
    return rv != CKR_OK ? rv : final;
}

// The length the module gave an attribute in a template it answered, or CK_UNAVAILABLE_INFORMATION.
CK_ULONG answeredLength(CK_RV rv, const CK_ATTRIBUTE &attribute)
{
    // These codes still leave every other attribute of the template processed.
    const bool answered = rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID
        || rv == CKR_BUFFER_TOO_SMALL;
    // Any other code leaves every length undefined, so each one counts as unavailable.
    return answered ? attribute.ulValueLen : CK_UNAVAILABLE_INFORMATION;
}

} // namespace

void readTokenListing(const Pkcs11Session &session, const QString &tokenName, TokenListing *listing)
{
    std::vector<CK_OBJECT_HANDLE> objects;
    const CK_RV rv = findEveryObject(session, objects);
    if (rv != CKR_OK)
        listing->problems << QStringLiteral("%1: finding objects failed: %2").arg(tokenName).arg(rv);
    constexpr CK_ULONG MaxIdSize = 1024;
    for (CK_OBJECT_HANDLE object : objects) {
        // Class, CKA_ID and value in one call; a key's value is sensitive or no attribute at all.
        CK_OBJECT_CLASS objectClass = 0;
        QByteArray id(int(MaxIdSize), '\0');
        QByteArray value(int(GuessedSize), '\0');
        // The fixed buffers make one call enough in most cases. A certificate over 4096 bytes
        // makes the module report CKR_BUFFER_TOO_SMALL with that value unavailable, which leads to
        // the slower read further down.
        CK_ATTRIBUTE query[] = { { CKA_CLASS, &objectClass, sizeof objectClass },
            { CKA_ID, id.data(), MaxIdSize }, { CKA_VALUE, value.data(), GuessedSize } };
        const CK_RV got = session.functions()->C_GetAttributeValue(session.handle(), object, query, 3);
        // An object whose class cannot be read, or whose class has an unexpected size, is skipped
        // without a problem entry.
        if (answeredLength(got, query[0]) != sizeof objectClass)
            continue;
        const CK_ULONG idLength = answeredLength(got, query[1]);
        const CK_ULONG valueLength = answeredLength(got, query[2]);
        const bool idRead = idLength != CK_UNAVAILABLE_INFORMATION && idLength > 0 && idLength <= MaxIdSize;
        const bool valueRead
            = valueLength != CK_UNAVAILABLE_INFORMATION && valueLength > 0 && valueLength <= GuessedSize;
        // For keys only the identifier is recorded. A private key's value is sensitive, so the
        // value is not needed here.
        if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
            if (idRead)
                listing->keyIds.insert(id.left(int(idLength)));
            continue;
        }
        if (objectClass != CKO_CERTIFICATE)
            continue;
        if (idRead && valueRead) {
            value.truncate(int(valueLength));
            listing->certificates.emplace_back(id.left(int(idLength)), value);
            listing->onToken << value;
            continue;
        }
        // Read again one step at a time, which names what is wrong (or takes a large value).
        QString problem;
        QByteArray der;
        // The second read asks for exact lengths, which admits certificates of up to 256 KiB, and
        // readAttributes' problem text names the failing attribute.
        if (readAttributes(session, object,
                { { CKA_ID, MaxIdSize, &id }, { CKA_VALUE, MaxAttributeSize, &der } }, &problem)) {
            listing->certificates.emplace_back(id, der);
            listing->onToken << der;
            continue;
        }
        listing->problems << QStringLiteral("%1: certificate object %2 skipped: %3")
                                 .arg(tokenName)
                                 .arg(object)
                                 .arg(problem);
        // An authority's certificate may come without CKA_ID; it still links a chain.
        if (readAttributes(session, object, { { CKA_VALUE, MaxAttributeSize, &der } }, &problem))
            listing->onToken << der;
    }
}

bool findTokenSlot(Pkcs11Module &module, const QByteArray &serial, const QByteArray &label, CK_SLOT_ID *slot,
    CK_TOKEN_INFO *info)
{
    std::vector<CK_SLOT_ID> slotIds;
    // An error listing the slots ends the search. An error on one slot's token info only skips
    // that slot.
    if (module.slotsWithToken(slotIds) != CKR_OK)
        return false;
    for (CK_SLOT_ID candidate : slotIds) {
        if (module.tokenInfo(candidate, *info) != CKR_OK)
            continue;
        // The first slot whose serial and label both match wins, so two tokens with identical
        // serial and label resolve to whichever the module lists first.
        if (pkcs11Text(info->serialNumber, sizeof info->serialNumber) == serial
            && pkcs11Text(info->label, sizeof info->label) == label) {
            *slot = candidate;
            return true;
        }
    }
    return false;
}

CK_RV findPrivateKey(const Pkcs11Session &session, const QByteArray &id, std::vector<CK_OBJECT_HANDLE> &found)
{
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    // A copy is made because the CK_ATTRIBUTE template needs a non-const pointer to the id bytes.
    QByteArray value = id;
    CK_ATTRIBUTE search[] = { { CKA_CLASS, &privateClass, sizeof privateClass },
        { CKA_ID, value.data(), CK_ULONG(value.size()) } };
    return session.findObjects(search, 2, found, 1);
}

} // namespace platform
