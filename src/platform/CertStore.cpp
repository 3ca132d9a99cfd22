/*
 * Keeps a certificate store as a folder of files: each certificate is a DER file named by its
 * 40-digit hex SHA-1 fingerprint, with an optional text ".properties" file beside it holding when
 * it was added and its key provider info. Only the "MY" and "ROOT" stores can be opened, and every
 * listing or lookup reads the folder again, so nothing is cached between calls. Listings and
 * lookups in "MY" also take in certificates offered by the crypto providers. Adding to or deleting
 * from "ROOT" also updates NSS trust when certutil is present. systemCaCertificates merges the
 * "ROOT" store into Qt's default CA list. Failures set the last error to one of the win codes.
 */
#include "platform/CertStore.h"

#include "platform/CryptoProvider.h"
#include "platform/NssTrust.h"
#include "platform/PlatformRoot.h"
#include "platform/WinError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtDebug>

#include <algorithm>

namespace platform {

namespace {

// Certificate files larger than 1 MiB (1 << 20 = 1048576 bytes) are treated as unreadable, both in
// listings and in lookups by SHA-1.
constexpr qint64 MaxCertificateFileSize = 1 << 20;

// True only for exactly 40 lowercase hex digits, the form readEntries compares against sha1Hex; a
// file named with uppercase digits fails here and is reported as a problem instead of being read.
bool isFingerprintName(const QString &name)
{
    if (name.size() != 40)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// Contents of a certificate's ".properties" file; added is in milliseconds since the epoch, and 0
// means unknown.
struct Properties
{
    qint64 added = 0;
    KeyProvInfo keyProvInfo;
};

// Reads "key=value" lines from at most the first 64 KiB, trimming both sides, so "KeySpec = 2"
// gives keySpec 2. Unknown keys are ignored, and a later line with the same key overwrites an
// earlier one. *ok only reports whether the file opened, so a file that opens but is garbled still
// gives ok, with zeroed fields.
Properties readProperties(const QString &path, bool *ok)
{
    Properties properties;
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return properties;
    const QByteArray content = file.read(64 * 1024);
    for (const QByteArray &rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        const int eq = line.indexOf('=');
        // eq <= 0 covers both a line with no '=' (-1) and one with an empty key such as "=x" (0).
        if (line.isEmpty() || line.startsWith('#') || eq <= 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QString value = QString::fromUtf8(line.mid(eq + 1).trimmed());
        if (key == "Added")
            properties.added = value.toLongLong();
        else if (key == "ProviderName")
            properties.keyProvInfo.providerName = value;
        else if (key == "ProviderType")
            properties.keyProvInfo.providerType = value.toUInt();
        else if (key == "ContainerName")
            properties.keyProvInfo.containerName = value;
        else if (key == "KeySpec")
            properties.keyProvInfo.keySpec = value.toUInt();
    }
    return properties;
}

// Values are single lines: line breaks in a provider or container name would end the value.
QByteArray propertyValue(const QString &value)
{
    QString clean = value;
    clean.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return clean.toUtf8();
}

// Added is always written; the four key fields only when the key info is not null, so the file of
// a certificate without key info holds one line.
QByteArray encodeProperties(const Properties &properties)
{
    QByteArray text = "Added=" + QByteArray::number(properties.added) + "\n";
    const KeyProvInfo &info = properties.keyProvInfo;
    if (!info.isNull()) {
        text += "ProviderName=" + propertyValue(info.providerName) + "\n";
        text += "ProviderType=" + QByteArray::number(info.providerType) + "\n";
        text += "ContainerName=" + propertyValue(info.containerName) + "\n";
        text += "KeySpec=" + QByteArray::number(info.keySpec) + "\n";
    }
    return text;
}

} // namespace

// One certificate read from the folder; added is the first sort key of listings.
struct CertStore::Entry
{
    QString fingerprint;
    CertContext context;
    qint64 added = 0;
};

CertStore::CertStore(const QString &name)
    : m_name(name)
    , m_folder(platformPath(QStringLiteral("stores/") + name + QStringLiteral("/.")).chopped(2))
{
}

CertStore::~CertStore() = default;

// The name matches in any case and is stored uppercase, so "root" opens the "ROOT" store. An
// unknown name gives CRYPT_E_NOT_FOUND and a known store whose folder is missing gives
// ERROR_ACCESS_DENIED; both return null, and the folder is never created here.
std::unique_ptr<CertStore> CertStore::openSystemStore(const QString &name)
{
    const QString upper = name.toUpper();
    if (upper != QLatin1String("MY") && upper != QLatin1String("ROOT")) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return {};
    }
    std::unique_ptr<CertStore> store(new CertStore(upper));
    if (!QDir(store->m_folder).exists()) {
        setLastError(win::ERROR_ACCESS_DENIED);
        return {};
    }
    return store;
}

// A ".der" file is listed only if its name is a fingerprint and its content parses to a
// certificate with that same SHA-1, so a renamed or damaged file never appears and only adds a
// problem line. Entries are ordered by added time, then by fingerprint: entries added at 100 and
// at 50 come back with 50 first, and two with equal times come in fingerprint order.
QList<CertStore::Entry> CertStore::readEntries() const
{
    // Cleared first, so readProblems reports only the files skipped by the latest read.
    m_problems.clear();
    QList<Entry> entries;
    const QDir dir(m_folder);
    // Filtered here rather than with a name filter, which QDir compiles into a regular expression
    // at every call (the store is read for every certificate listing); like QDir's filter, the
    // extension matches in any case.
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    for (const QString &fileName : files) {
        if (!fileName.endsWith(QLatin1String(".der"), Qt::CaseInsensitive))
            continue;
        // chopped(4) drops the extension in whatever case it was written, so "....DER" and
        // "....der" both give the bare fingerprint.
        const QString fingerprint = fileName.chopped(4);
        if (!isFingerprintName(fingerprint)) {
            m_problems << QStringLiteral("%1: not named by a fingerprint, ignored").arg(fileName);
            continue;
        }
        QFile file(dir.filePath(fileName));
        // A file that fails to open and one over the size limit get the same problem message.
        if (!file.open(QIODevice::ReadOnly) || file.size() > MaxCertificateFileSize) {
            m_problems << QStringLiteral("%1: cannot be read, ignored").arg(fileName);
            continue;
        }
        CertContext context = CertContext::fromDer(file.readAll());
        if (context.isNull() || context.sha1Hex() != fingerprint) {
            m_problems
                << QStringLiteral("%1: not a certificate with this fingerprint, ignored").arg(fileName);
            continue;
        }
        bool ok = false;
        const Properties properties
            = readProperties(dir.filePath(fingerprint + QStringLiteral(".properties")), &ok);
        Entry entry;
        entry.fingerprint = fingerprint;
        // Without a readable properties file, the DER file's modification time serves as the added
        // time, so the entry still gets a place in the order.
        entry.added = ok ? properties.added : QFileInfo(file).lastModified().toMSecsSinceEpoch();
        // Applied even when the properties file is missing, in which case properties still holds
        // its default key info.
        context.setKeyProvInfo(properties.keyProvInfo);
        entry.context = context;
        entries << entry;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.added != b.added ? a.added < b.added : a.fingerprint < b.fingerprint;
    });
    return entries;
}

// Folder entries come first, in readEntries order. For "MY", provider certificates follow,
// skipping any SHA-1 already seen, so a certificate in both places appears once, as the folder's
// copy, and providers' duplicates of one another are dropped too.
QList<CertContext> CertStore::certificates() const
{
    QList<CertContext> result;
    QSet<QByteArray> seen;
    for (const Entry &entry : readEntries()) {
        result << entry.context;
        seen.insert(entry.context.sha1());
    }
    if (m_name == QLatin1String("MY")) {
        for (const auto &provider : providers::all()) {
            for (const CertContext &context : provider->storeCertificates()) {
                if (!seen.contains(context.sha1())) {
                    seen.insert(context.sha1());
                    result << context;
                }
            }
        }
    }
    return result;
}

// Accepts upper- or lowercase hex, unlike the file names: fromHex and then toHex in findBySha1
// yield lowercase, so "ABCD..." finds the same file as "abcd...". Anything that is not 40 hex
// characters fails with CRYPT_E_NOT_FOUND without touching the disk.
CertContext CertStore::findByFingerprint(const QString &fingerprint) const
{
    const bool wellFormed = fingerprint.size() == 40
        && std::all_of(fingerprint.begin(), fingerprint.end(),
            [](QChar c) { return QByteArray("0123456789abcdefABCDEF").contains(char(c.unicode())); });
    if (!wellFormed) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return {};
    }
    return findBySha1(QByteArray::fromHex(fingerprint.toLatin1()));
}

// Looks in the folder first, then, for "MY", among the providers' certificates. Only the one file
// is read, so no problems are recorded, and a file whose content does not match its name falls
// through to the providers. Key info comes from the properties file; since ok is not checked, a
// missing file gives default key info.
CertContext CertStore::findBySha1(const QByteArray &sha1) const
{
    if (sha1.size() == 20) {
        const QString fingerprint = QString::fromLatin1(sha1.toHex());
        QFile file(m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der"));
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCertificateFileSize) {
            CertContext context = CertContext::fromDer(file.readAll());
            if (!context.isNull() && context.sha1() == sha1) {
                bool ok = false;
                context.setKeyProvInfo(readProperties(
                    m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties"), &ok)
                                           .keyProvInfo);
                return context;
            }
        }
        if (m_name == QLatin1String("MY")) {
            for (const auto &provider : providers::all()) {
                for (const CertContext &context : provider->storeCertificates()) {
                    if (context.sha1() == sha1)
                        return context;
                }
            }
        }
    }
    setLastError(win::CRYPT_E_NOT_FOUND);
    return {};
}

// When the certificate is already there, CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS,
// CERT_STORE_ADD_USE_EXISTING returns the existing one without writing,
// CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES rewrites it keeping its key info, and any
// other value rewrites it without key info. The range check of disposition is made only for a
// certificate that is not there yet.
bool CertStore::addEncodedCertificate(const QByteArray &der, quint32 disposition, CertContext *added)
{
    CertContext context = CertContext::fromDer(der);
    if (context.isNull())
        return false;
    const QString fingerprint = context.sha1Hex();
    const QString derPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der");
    const QString propertiesPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties");
    // For "MY" this also finds certificates that only a provider offers. These count as present,
    // and a replace then writes them into the folder, with the current time since no properties
    // file exists.
    const CertContext existing = findBySha1(context.sha1());
    Properties properties;
    properties.added = QDateTime::currentMSecsSinceEpoch();
    if (!existing.isNull()) {
        bool ok = false;
        const Properties old = readProperties(propertiesPath, &ok);
        if (ok && old.added)
            properties.added = old.added;
        // The old Added time is kept on replace: a certificate first added at time T and added
        // again still sorts at T in listings.
        switch (disposition) {
        case win::CERT_STORE_ADD_NEW:
            setLastError(win::CRYPT_E_EXISTS);
            return false;
        case win::CERT_STORE_ADD_USE_EXISTING:
            if (added)
                *added = existing;
            return true;
        case win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            properties.keyProvInfo = existing.keyProvInfo();
            break;
        default:
            break;
        }
    } else if (disposition < win::CERT_STORE_ADD_NEW
        || disposition > win::CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The certificate first, then its properties: a reader in between sees a certificate without
    // key info, never key info of a certificate that is not there.
    if (!writeFileAtomically(derPath, der, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !writeFileAtomically(propertiesPath, encodeProperties(properties))) {
        setLastError(win::CRYPT_E_FILE_ERROR);
        return false;
    }
    // The returned context carries the same key info that was written to the properties file.
    context.setKeyProvInfo(properties.keyProvInfo);
    // A failure to add NSS trust only logs a warning; the certificate stays in the store and true
    // is returned.
    if (m_name == QLatin1String("ROOT") && nss::certutilAvailable()) {
        QString error;
        if (!nss::addTrust(context, &error))
            qWarning().noquote() << "NSS trust for" << fingerprint << "not added:" << error;
    }
    if (added)
        *added = context;
    return true;
}

// Only a certificate with a ".der" file in the folder qualifies; provider-only certificates give
// CRYPT_E_NOT_FOUND. The properties file is rewritten whole, keeping its Added time, or stamping
// the current time when the file is missing or holds Added 0.
bool CertStore::setKeyProvInfo(const QByteArray &sha1, const KeyProvInfo &info)
{
    const QString fingerprint = QString::fromLatin1(sha1.toHex());
    if (sha1.size() != 20
        || !QFile::exists(m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der"))) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return false;
    }
    const QString propertiesPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties");
    bool ok = false;
    Properties properties = readProperties(propertiesPath, &ok);
    if (!ok || !properties.added)
        properties.added = QDateTime::currentMSecsSinceEpoch();
    properties.keyProvInfo = info;
    if (!writeFileAtomically(propertiesPath, encodeProperties(properties))) {
        setLastError(win::CRYPT_E_FILE_ERROR);
        return false;
    }
    return true;
}

// Success depends only on removing the DER file. A provider-only certificate in "MY" has no file
// and gives CRYPT_E_NOT_FOUND.
bool CertStore::deleteCertificate(const CertContext &certificate)
{
    if (certificate.isNull()) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    const QString fingerprint = certificate.sha1Hex();
    const QString derPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der");
    if (!QFile::exists(derPath)) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return false;
    }
    if (!QFile::remove(derPath)) {
        setLastError(win::ERROR_ACCESS_DENIED);
        return false;
    }
    // Its result is not checked; the properties file goes on a best-effort basis after the
    // certificate.
    QFile::remove(m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties"));
    if (m_name == QLatin1String("ROOT") && nss::certutilAvailable()) {
        QString error;
        if (!nss::removeTrust(certificate, &error))
            qWarning().noquote() << "NSS trust for" << fingerprint << "not removed:" << error;
    }
    return true;
}

// The problems found by the last readEntries call, which certificates() makes; empty before any
// listing.
QStringList CertStore::readProblems() const
{
    return m_problems;
}

// Keeps Qt's default CA list in step with the "ROOT" store across calls. It drops what it added on
// the last call from the current default list, then appends the store's certificates that are not
// already there, so CAs Qt held on its own stay. Example: default {A,B}, store {B,C}: the first
// call adds only C, giving {A,B,C}; once C is deleted from the store, the next call removes C,
// giving {A,B}. The statics are shared, so the mutex serialises calls.
QList<QSslCertificate> systemCaCertificates()
{
    static QMutex mutex;
    static QList<QSslCertificate> lastRoot; // the "ROOT" store at the last call
    static QList<QSslCertificate> added; // what the last call added to the default list
    static QList<QSslCertificate> lastResult;
    QMutexLocker locker(&mutex);

    QList<QSslCertificate> root;
    // A "ROOT" folder that is missing gives an empty list, which removes everything earlier calls
    // had added.
    if (const std::unique_ptr<CertStore> store = CertStore::openSystemStore(QStringLiteral("ROOT"))) {
        for (const CertContext &context : store->certificates())
            root << context.toQSslCertificate();
    }
    const QList<QSslCertificate> current = QSslConfiguration::defaultConfiguration().caCertificates();
    // Early return when neither the store nor the default list has changed. Comparing current with
    // lastResult also triggers a rebuild after the default list was changed elsewhere.
    if (root == lastRoot && current == lastResult)
        return current;

    QList<QSslCertificate> result;
    for (const QSslCertificate &certificate : current) {
        if (!added.contains(certificate))
            result << certificate;
    }
    added.clear();
    for (const QSslCertificate &certificate : qAsConst(root)) {
        if (!certificate.isNull() && !result.contains(certificate))
            added << certificate;
    }
    result << added;
    // The default list is replaced only when the merged list differs from it.
    if (result != current) {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QSslSocket::setDefaultCaCertificates(result);
        QT_WARNING_POP
    }
    lastRoot = root;
    // Read back after the change, so the next early-return check compares against what Qt actually
    // holds.
    lastResult = QSslConfiguration::defaultConfiguration().caCertificates();
    return lastResult;
}

} // namespace platform
