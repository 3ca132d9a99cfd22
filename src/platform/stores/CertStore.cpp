/*
 * Keeps a store as files in its folder: readListing parses each fingerprint-named .der file with
 * the .properties file beside it, and readEntries keeps that listing per folder, behind one mutex,
 * while FileStamp stats show nothing changed. certificates and findBySha1 add, for "MY", what
 * registered providers contribute. Writes go through writeFileAtomically, the certificate before
 * its properties, and changes to "ROOT" are also made in NSS trust when certutil is available.
 * systemCaCertificates merges the "ROOT" store into Qt's default CA list and remembers what it
 * added, so that the next call replaces only its own additions.
 */
#include "platform/stores/CertStore.h"

#include "platform/base/WinError.h"
#include "platform/files/FileStamp.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/NssTrust.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtDebug>

#include <QHash>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Certificate files larger than this (1 MiB) are reported as unreadable by readListing and are not
// found by findBySha1.
constexpr qint64 MaxCertificateFileSize = 1 << 20;

// Only the form sha1Hex produces counts: exactly 40 lower-case hexadecimal digits. A name written
// with upper-case digits is reported as a problem and ignored.
bool isFingerprintName(const QString &name)
{
    if (name.size() != 40)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// The contents of one .properties file; added is in milliseconds since the epoch and orders the
// listing.
struct Properties
{
    qint64 added = 0;
    KeyProvInfo keyProvInfo;
};

// Reads at most 64 KiB of key=value lines. Blank lines, lines starting with '#', and lines with no
// '=' or with '=' first are skipped. Unknown keys are ignored, and a repeated key keeps its last
// value. *ok is false only when the file cannot be opened, and then every field keeps its default.
// Numbers that do not parse become 0.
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

// Added is always written. The four key provider lines are written only for a non-null info, so
// writing a null info drops them and the next readProperties yields a null KeyProvInfo.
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

// One certificate of a listing. fingerprint is the file name without ".der", and added comes from
// the properties file, or else from the .der file's modification time.
struct CertStore::Entry
{
    QString fingerprint;
    CertContext context;
    qint64 added = 0;
};

// A store folder's listing as read last, with the stamps of the folder and of every file read for it.
// Creating, removing or renaming a file changes the folder's stamp; rewriting one changes its own.
struct CertStore::Listing
{
    // Stamp of the folder taken before its entries were listed.
    FileStamp folder;
    // Encoded path and stamp of each .der and .properties file looked at, in the order they were
    // read.
    std::vector<std::pair<QByteArray, FileStamp>> files;
    // Already sorted; readEntries copies this list for each caller.
    QList<Entry> entries;
    QStringList problems;

    // Any difference in the folder's stamp or in a recorded file's stamp makes readEntries read
    // the folder again.
    bool isCurrent(const QByteArray &folderPath) const
    {
        if (FileStamp::of(folderPath) != folder)
            return false;
        return std::all_of(files.begin(), files.end(), [](const std::pair<QByteArray, FileStamp> &file) {
            return FileStamp::of(file.first) == file.second;
        });
    }

    // Whether it may be kept: nothing in it changed shortly before it was read.
    bool isSettled(std::time_t readAt) const
    {
        // A listing whose folder or any stamped file is not settled at the read time is handed out
        // once and not cached, so a change made within the same stamp resolution is not missed.
        return folder.isSettled(readAt)
            && std::all_of(
                files.begin(), files.end(), [readAt](const std::pair<QByteArray, FileStamp> &file) {
                    return file.second.isSettled(readAt);
                });
    }

    // Keeps the path in local file-name encoding, the same form isCurrent passes back to
    // FileStamp::of.
    void stamp(const QString &path)
    {
        QByteArray encoded = QFile::encodeName(path);
        const FileStamp fileStamp = FileStamp::of(encoded);
        files.emplace_back(std::move(encoded), fileStamp);
    }
};

CertStore::CertStore(const QString &name)
    : m_name(name)
    , m_folder(platformRootPath() + QStringLiteral("/stores/") + name)
{
    // Stores are opened for every listing; the folders (and the root) are made, with narrow
    // permissions, only when missing.
    m_exists = QFileInfo(m_folder).isDir();
    if (!m_exists) {
        // platformPath is given a trailing "/." so that it creates the store folder itself.
        // m_exists is checked again afterwards, so that openSystemStore can refuse a store whose
        // folder is still missing.
        platformPath(QStringLiteral("stores/") + name + QStringLiteral("/."));
        m_exists = QFileInfo(m_folder).isDir();
    }
}

CertStore::~CertStore() = default;

std::unique_ptr<CertStore> CertStore::openSystemStore(const QString &name)
{
    // The store is named and its folder chosen in upper case, so "root" and "ROOT" share one
    // folder and one cached listing.
    const QString upper = name.toUpper();
    if (upper != QLatin1String("MY") && upper != QLatin1String("CA") && upper != QLatin1String("ROOT")) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return {};
    }
    std::unique_ptr<CertStore> store(new CertStore(upper));
    if (!store->m_exists) {
        setLastError(win::ERROR_ACCESS_DENIED);
        return {};
    }
    return store;
}

// The cache is static, keyed by folder and shared by every store object of the process. The mutex
// is held through lookup, reading and copying, so two threads never read a folder at the same
// time.
QList<CertStore::Entry> CertStore::readEntries() const
{
    // Every certificate listing reads the stores; parsing a certificate costs far more than the stats
    // that show the folder unchanged. Each call still hands out contexts of its own.
    static QMutex mutex;
    static QHash<QString, Listing> listings;
    const QByteArray folderPath = QFile::encodeName(m_folder);
    QMutexLocker locker(&mutex);
    Listing fresh;
    const Listing *listing = nullptr;
    const auto found = listings.constFind(m_folder);
    if (found != listings.cend() && found->isCurrent(folderPath)) {
        listing = &*found;
    } else {
        // Either no listing is cached for this folder yet or a stamp differs.
        fresh = readListing(folderPath);
        if (fresh.isSettled(std::time(nullptr))) {
            // insert copies fresh into the hash. The pointer into the hash stays valid because the
            // mutex is held until the entries are copied.
            listing = &*listings.insert(m_folder, fresh);
        } else {
            // An unsettled read also drops an older cached listing, so the next call reads again.
            listings.remove(m_folder);
            listing = &fresh;
        }
    }
    // m_problems is mutable: this const call records what the listing reported, for readProblems.
    m_problems = listing->problems;
    QList<Entry> entries = listing->entries;
    // detached gives each returned context its own properties and no cached provider. A key info
    // set on, or a provider cached on, a returned context therefore never reaches the cached
    // listing or other callers.
    for (Entry &entry : entries)
        entry.context = entry.context.detached();
    return entries;
}

CertStore::Listing CertStore::readListing(const QByteArray &folderPath) const
{
    Listing listing;
    // Stamped before the folder is listed, so a file created during the read changes the folder's
    // stamp seen by the next isCurrent.
    listing.folder = FileStamp::of(folderPath);
    QStringList &problems = listing.problems;
    QList<Entry> &entries = listing.entries;
    const QDir dir(m_folder);
    // Filtered here rather than with a name filter, which QDir compiles into a regular expression
    // at every call (the store is read for every certificate listing); like QDir's filter, the
    // extension matches in any case.
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    // Names come sorted; files without a .der extension are skipped without a problem being
    // recorded.
    for (const QString &fileName : files) {
        if (!fileName.endsWith(QLatin1String(".der"), Qt::CaseInsensitive))
            continue;
        // chopped(4) drops the extension whatever its case, but the remaining name must still be
        // lower-case hexadecimal.
        const QString fingerprint = fileName.chopped(4);
        if (!isFingerprintName(fingerprint)) {
            problems << QStringLiteral("%1: not named by a fingerprint, ignored").arg(fileName);
            continue;
        }
        // Stamped before reading: a change during the read shows at the next call.
        listing.stamp(dir.filePath(fileName));
        QFile file(dir.filePath(fileName));
        // A file larger than 1 MiB is not read at all.
        if (!file.open(QIODevice::ReadOnly) || file.size() > MaxCertificateFileSize) {
            problems << QStringLiteral("%1: cannot be read, ignored").arg(fileName);
            continue;
        }
        CertContext context = CertContext::fromDer(file.readAll());
        // The content must hash to the file's name, so a renamed or altered file is skipped rather
        // than listed under a wrong fingerprint.
        if (context.isNull() || context.sha1Hex() != fingerprint) {
            problems << QStringLiteral("%1: not a certificate with this fingerprint, ignored").arg(fileName);
            continue;
        }
        const QString propertiesPath = dir.filePath(fingerprint + QStringLiteral(".properties"));
        // The properties file is stamped whether or not it exists.
        listing.stamp(propertiesPath);
        bool ok = false;
        const Properties properties = readProperties(propertiesPath, &ok);
        Entry entry;
        entry.fingerprint = fingerprint;
        // Without a readable properties file, the .der file's modification time in milliseconds
        // orders the entry.
        entry.added = ok ? properties.added : QFileInfo(file).lastModified().toMSecsSinceEpoch();
        // A missing properties file gives a null KeyProvInfo, which clears any key info on the
        // context.
        context.setKeyProvInfo(properties.keyProvInfo);
        entry.context = context;
        entries << entry;
    }
    // Ordered by added time, and on equal times by fingerprint. For example, two entries both
    // added at 1000 ms list "0a…" before "ff…".
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.added != b.added ? a.added < b.added : a.fingerprint < b.fingerprint;
    });
    return listing;
}

// Store entries come first. A provider certificate whose SHA-1 is already present, from the store
// or from an earlier provider, is left out.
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

CertContext CertStore::findByFingerprint(const QString &fingerprint) const
{
    // Either case is accepted; fromHex then yields the same 20 bytes for "AB…" and "ab…".
    const bool wellFormed = fingerprint.size() == 40
        && std::all_of(fingerprint.begin(), fingerprint.end(),
            [](QChar c) { return QByteArray("0123456789abcdefABCDEF").contains(char(c.unicode())); });
    if (!wellFormed) {
        setLastError(win::CRYPT_E_NOT_FOUND);
        return {};
    }
    return findBySha1(QByteArray::fromHex(fingerprint.toLatin1()));
}

// Reads the one named file directly rather than the cached listing, and leaves m_problems as it
// is. Anything other than 20 bytes, or a file that is absent, unreadable or does not hash to its
// name, falls through. For "MY", the providers are then searched; otherwise the call fails with
// CRYPT_E_NOT_FOUND.
CertContext CertStore::findBySha1(const QByteArray &sha1) const
{
    if (sha1.size() == 20) {
        const QString fingerprint = QString::fromLatin1(sha1.toHex());
        QFile file(m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der"));
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCertificateFileSize) {
            CertContext context = CertContext::fromDer(file.readAll());
            if (!context.isNull() && context.sha1() == sha1) {
                bool ok = false;
                // A missing properties file gives the context a null key info.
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

bool CertStore::addEncodedCertificate(const QByteArray &der, quint32 disposition, CertContext *added)
{
    // A parse failure returns false with the last error fromDer left.
    CertContext context = CertContext::fromDer(der);
    if (context.isNull())
        return false;
    const QString fingerprint = context.sha1Hex();
    const QString derPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".der");
    const QString propertiesPath = m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties");
    // For "MY", this can also find a provider certificate that has no file in the folder.
    const CertContext existing = findBySha1(context.sha1());
    Properties properties;
    // New certificates are stamped with the current time. A replaced one keeps its old added time
    // below, so its place in the order stays the same.
    properties.added = QDateTime::currentMSecsSinceEpoch();
    if (!existing.isNull()) {
        bool ok = false;
        const Properties old = readProperties(propertiesPath, &ok);
        if (ok && old.added)
            properties.added = old.added;
        // ADD_NEW fails when the certificate exists, and USE_EXISTING returns the stored context
        // without writing. INHERIT_PROPERTIES keeps the existing key info. Any other disposition
        // rewrites both files with a null key info.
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
    // The context handed back carries the key info just written.
    context.setKeyProvInfo(properties.keyProvInfo);
    // NSS trust is only added on a best-effort basis: a failure is logged, and the certificate
    // stays in the store with the call still succeeding.
    if (m_name == QLatin1String("ROOT") && nss::certutilAvailable()) {
        QString error;
        if (!nss::addTrust(context, &error))
            qWarning().noquote() << "NSS trust for" << fingerprint << "not added:" << error;
    }
    if (added)
        *added = context;
    return true;
}

// Works only for a certificate that has a file in this folder, so provider certificates of "MY"
// give CRYPT_E_NOT_FOUND. The added time is kept; a missing or zero one becomes the current time.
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

bool CertStore::deleteCertificate(const CertContext &certificate)
{
    if (certificate.isNull()) {
        setLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The file is found by the context's own SHA-1, so any context of the same certificate deletes
    // it.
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
    // The properties file goes after the certificate, and a failure to remove it is not reported.
    QFile::remove(m_folder + QLatin1Char('/') + fingerprint + QStringLiteral(".properties"));
    if (m_name == QLatin1String("ROOT") && nss::certutilAvailable()) {
        QString error;
        if (!nss::removeTrust(certificate, &error))
            qWarning().noquote() << "NSS trust for" << fingerprint << "not removed:" << error;
    }
    return true;
}

// What the last listing read through this object reported; empty before any certificates call.
QStringList CertStore::readProblems() const
{
    return m_problems;
}

// The statics remember the previous call. All of them are guarded by the mutex, so concurrent
// calls run one after another.
QList<QSslCertificate> systemCaCertificates()
{
    static QMutex mutex;
    static QList<CertContext> lastRootContexts; // the "ROOT" store at the last call
    static QList<QSslCertificate> lastRoot; // the same as Qt's certificates
    static QList<QSslCertificate> added; // what the last call added to the default list
    static QList<QSslCertificate> lastResult;
    QMutexLocker locker(&mutex);

    QList<CertContext> rootContexts;
    // A store that cannot be opened counts as empty, so the certificates added earlier are taken
    // out of the default list.
    if (const std::unique_ptr<CertStore> store = CertStore::openSystemStore(QStringLiteral("ROOT")))
        rootContexts = store->certificates();
    QList<QSslCertificate> root = lastRoot;
    // CertContext comparison avoids converting every certificate to QSslCertificate again when the
    // store is unchanged.
    if (rootContexts != lastRootContexts) {
        root.clear();
        for (const CertContext &context : qAsConst(rootContexts))
            root << context.toQSslCertificate();
        lastRootContexts = rootContexts;
    }
    const QList<QSslCertificate> current = QSslConfiguration::defaultConfiguration().caCertificates();
    // Fast path: neither the store nor Qt's default list changed since the last call.
    if (root == lastRoot && current == lastResult)
        return current;

    QList<QSslCertificate> result;
    // Starts from the default list without this function's earlier additions, so a certificate
    // removed from "ROOT" drops out while additions made elsewhere are kept.
    for (const QSslCertificate &certificate : current) {
        if (!added.contains(certificate))
            result << certificate;
    }
    added.clear();
    // Certificates already in the list, or whose conversion is null, are not added. For example,
    // with current [A, B, R1], added [R1] and root [R2, A], result becomes [A, B], added becomes
    // [R2] and the result is [A, B, R2].
    for (const QSslCertificate &certificate : qAsConst(root)) {
        if (!certificate.isNull() && !result.contains(certificate))
            added << certificate;
    }
    result << added;
    if (result != current) {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QSslSocket::setDefaultCaCertificates(result);
        QT_WARNING_POP
    }
    lastRoot = root;
    // Read back from Qt, so the next fast-path comparison is made against what Qt actually holds.
    lastResult = QSslConfiguration::defaultConfiguration().caCertificates();
    return lastResult;
}

} // namespace platform
