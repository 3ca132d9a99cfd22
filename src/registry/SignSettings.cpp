/*
 * Keeps the list of signing certificates and the signing settings in the application settings
 * store. On first use, initialize() converts the legacy per-kind layout if the Certificates array
 * is missing, then load() copies the store into the public fields. The setters change those fields
 * and call save(), which rewrites the whole group. Certificates are found through loadCertificate:
 * WindowsCert entries are looked up in the system "MY" store, and OpenSSL entries are read from
 * PEM files through two bounded, mutex-guarded process-wide caches, one keyed by file stamp and
 * one by PEM text.
 */
#include "registry/SignSettings.h"

#include "keylib/utils/CertUtils.h"
#include "platform/files/FileStamp.h"
#include "platform/stores/CertStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

namespace {

// The "MY" certificate with the fingerprint; null when it is not there.
platform::CertContext storeCertificate(const QString &fingerprint)
{
    // The store is opened again on every call. A store that fails to open yields a null context,
    // just as a missing certificate does.
    const auto store = platform::CertStore::openSystemStore(QStringLiteral("MY"));
    return store ? store->findByFingerprint(fingerprint) : platform::CertContext();
}

// The certificates of a PEM text. Parsing one costs some hundred microseconds with OpenSSL 3 (the public
// key goes through the provider decoders, twice as Qt copies the parsed certificate), and every listing
// loads each registered certificate file again; the same text always gives the same certificates, so
// the parsed ones are kept, a bounded number of them.
QList<QSslCertificate> parsedCertificates(const QByteArray &pem)
{
    static QMutex mutex;
    static QHash<QByteArray, QList<QSslCertificate>> parsed;
    const int maximumParsed = 256;
    QMutexLocker locker(&mutex);
    // The key is the exact PEM bytes, so text that differs only in whitespace or line endings is
    // parsed and cached separately.
    const auto found = parsed.constFind(pem);
    if (found != parsed.cend())
        return *found;
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    // When 256 texts are held, the cache is emptied completely before the new one is added, so it
    // never holds more than 256. A text that parses to no certificates is cached too, as an empty
    // list.
    if (parsed.size() >= maximumParsed)
        parsed.clear();
    parsed.insert(pem, certificates);
    return certificates;
}

// The certificates of a registered certificate file (the entry's own first, then the authorities that
// may follow it), read again only when its stamp shows a change: every listing loads every registered
// certificate.
QList<QSslCertificate> certificatesFromFile(const QString &path)
{
    static QMutex mutex;
    static QHash<QString, std::pair<platform::FileStamp, QList<QSslCertificate>>> read;
    const int maximumRead = 256;
    if (path.isEmpty())
        return {};
    const std::time_t now = std::time(nullptr);
    // The stamp is taken before the file is read. If the file changes during the read, the stored
    // stamp is older than the contents and the next call reads the file again.
    const platform::FileStamp stamp
        = platform::FileStamp::of(path); // before reading: a change meanwhile shows
    {
        QMutexLocker locker(&mutex);
        const auto found = read.constFind(path);
        // A hit needs the same path and an equal stamp. The lock is released before the file is
        // read, so reading and parsing happen outside it.
        if (found != read.cend() && found->first == stamp)
            return found->second;
    }
    QFile file(path);
    // An unreadable file gives an empty list and leaves any cached entry for the path untouched.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString text = QString::fromLocal8Bit(file.readAll());
    // The text is decoded as local 8-bit and narrowed to Latin-1 for parsing. PEM's ASCII
    // characters come through the round trip unchanged.
    const QList<QSslCertificate> certificates = parsedCertificates(text.toLatin1());
    QMutexLocker locker(&mutex);
    // The result is cached only for a file that exists and whose stamp passes isSettled(now).
    // Otherwise any earlier entry is dropped, so the next call reads the file again.
    if (stamp.exists() && stamp.isSettled(now)) {
        if (read.size() >= maximumRead)
            read.clear();
        read.insert(path, { stamp, certificates });
    } else {
        read.remove(path);
    }
    return certificates;
}

const char *const groupName = "SignDialog";
const char *const arrayName = "Certificates";
// The legacy layout held at most Item_0 to Item_31 in each kind's group.
const int legacyItemCount = 32;

// The default also for a value that is not a number or does not fit an int (QVariant::toInt would
// cut it to its low 32 bits).
int intValue(const QSettings &s, const QString &key, int defaultValue = 0)
{
    bool ok = false;
    const qlonglong v = s.value(key).toLongLong(&ok);
    // For example, "4294967297" parses as a number but exceeds the int range, so it gives the
    // default. "abc" and a missing key also give the default.
    return ok && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? int(v)
                                                                                              : defaultValue;
}

// Store values are text in some formats; anything that is not clearly a boolean reads as false.
bool boolValue(const QSettings &s, const QString &key)
{
    const QVariant v = s.value(key);
    if (v.type() == QVariant::Bool)
        return v.toBool();
    const QString text = v.toString().trimmed().toLower();
    // For example, " True " and "2" read as true; "0", "yes" and a missing key read as false.
    if (text == QLatin1String("true"))
        return true;
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n != 0;
}

// Number of items of the array group the settings are in. The stored size is not trusted beyond
// the highest item actually present, so that a damaged size cannot make us read millions of empty
// items.
int readArraySize(QSettings &s, const QString &name)
{
    const int stored = intValue(s, name + QStringLiteral("/size"));
    s.beginReadArray(name);
    int highest = 0;
    // A stored size of zero or less gives 0 without looking at the children.
    if (stored > 0) {
        for (const QString &child : s.childGroups()) {
            bool ok = false;
            const int index = child.toInt(&ok);
            // Array children are named "1", "2" and so on. With a stored size of 1000000 and
            // children 1 to 3, the result is 3. With a stored size of 2 and children 1 to 3, it is
            // 2. A gap, such as children 1 and 3, still gives 3, and item 2 then reads as empty.
            if (ok && index > highest && index <= stored)
                highest = index;
        }
    }
    s.endArray();
    return highest;
}

CertificateEntry parseLegacyItem(const QString &item)
{
    // Keeping empty parts holds the positions fixed, so "key;;name" has an empty certificate at
    // index 1. The third part is base64 of the UTF-8 display name, and any further parts are
    // ignored.
    const QStringList parts = item.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    CertificateEntry entry;
    // Text with no ';' gives an empty entry, which readLegacyItems skips.
    if (parts.size() < 2)
        return entry;
    entry.key_or_name = parts.at(0);
    entry.cert_or_fingerprint = parts.at(1);
    if (parts.size() > 2)
        entry.display_name = QString::fromUtf8(QByteArray::fromBase64(parts.at(2).toLatin1()));
    return entry;
}

struct LegacyGroup
{
    QList<CertificateEntry> entries;
    CertificateEntry defaultEntry;
};

// Reads Item_0 .. Item_31 of the current group; `complete` runs completeDisplayName on each.
LegacyGroup readLegacyItems(QSettings &s, bool complete)
{
    LegacyGroup group;
    // A missing Default reads as 0, so Item_0 becomes the default if it survives. An index outside
    // 0 to 31 selects no default.
    const int defaultIndex = intValue(s, QStringLiteral("Default"));
    for (int i = 0; i < legacyItemCount; ++i) {
        CertificateEntry entry = parseLegacyItem(s.value(QStringLiteral("Item_%1").arg(i)).toString());
        if (entry.key_or_name.isEmpty() && entry.cert_or_fingerprint.isEmpty())
            continue;
        // An item that fails completion is dropped from the migration, so it can never become the
        // default either.
        if (complete && !SignSettings::completeDisplayName(entry))
            continue;
        group.entries.append(entry);
        if (i == defaultIndex)
            group.defaultEntry = entry;
    }
    return group;
}

void writeEntry(QSettings &s, const CertificateEntry &entry)
{
    s.setValue(QStringLiteral("key_or_name"), entry.key_or_name);
    s.setValue(QStringLiteral("cert_or_fingerprint"), entry.cert_or_fingerprint);
    s.setValue(QStringLiteral("display_name"), entry.display_name);
    // The type is stored as its integer value, which load() casts back.
    s.setValue(QStringLiteral("type"), static_cast<int>(entry.type));
}

} // namespace

SignSettings &SignSettings::instance()
{
    // The function-local static is initialised once, even when several threads call at the same
    // time. The object is never deleted.
    static SignSettings *settings = [] {
        auto *s = new SignSettings;
        s->initialize();
        return s;
    }();
    return *settings;
}

SignSettings &SignSettings::reload()
{
    // Unlike initialize(), this only rereads the store and never migrates.
    load();
    return *this;
}

void SignSettings::initialize()
{
    QStringList children;
    {
        QSettings s;
        s.beginGroup(QLatin1String(groupName));
        children = s.childGroups();
        s.endGroup();
    }
    // Migration runs only when the SignDialog group has no Certificates child group. migrateLegacy
    // writes that array.
    if (!children.contains(QLatin1String(arrayName), Qt::CaseSensitive))
        migrateLegacy();
    load();
}

void SignSettings::load()
{
    QSettings s;
    // The server identity keys are read at top level, before the group is entered.
    version = intValue(s, QStringLiteral("version"));
    p1 = s.value(QStringLiteral("p1")).toString();
    p2 = s.value(QStringLiteral("p2")).toString();

    s.beginGroup(QLatin1String(groupName));
    current = s.value(QStringLiteral("CurrentCerrificate")).toString();
    rememberPassword = boolValue(s, QStringLiteral("RememberPassword"));
    rememberPasswordMinutes = intValue(s, QStringLiteral("RememberPasswordTime"));

    // Earlier entries are dropped, so a reload never duplicates entries.
    certificates.clear();
    // The size is worked out before beginReadArray, because readArraySize opens and closes the
    // same array itself.
    const int size = readArraySize(s, QLatin1String(arrayName));
    s.beginReadArray(QLatin1String(arrayName));
    for (int i = 0; i < size; ++i) {
        s.setArrayIndex(i);
        CertificateEntry entry;
        // A missing type reads as 0, which is OpenSSL.
        entry.type = static_cast<CertificateType>(intValue(s, QStringLiteral("type")));
        entry.key_or_name = s.value(QStringLiteral("key_or_name")).toString();
        entry.cert_or_fingerprint = s.value(QStringLiteral("cert_or_fingerprint")).toString();
        entry.display_name = s.value(QStringLiteral("display_name")).toString();
        certificates.append(entry);
    }
    s.endArray();
    s.endGroup();
}

void SignSettings::save()
{
    QSettings s;
    // Removing the whole group first ensures that entries beyond the new count, and the legacy
    // subgroups and SelectedTab, do not remain in the store.
    s.remove(QLatin1String(groupName));
    s.beginGroup(QLatin1String(groupName));
    s.setValue(QStringLiteral("CurrentCerrificate"), current);
    s.setValue(QStringLiteral("RememberPassword"), rememberPassword);
    s.setValue(QStringLiteral("RememberPasswordTime"), rememberPasswordMinutes);
    s.beginWriteArray(QLatin1String(arrayName), certificates.size());
    for (int i = 0; i < certificates.size(); ++i) {
        s.setArrayIndex(i);
        writeEntry(s, certificates.at(i));
    }
    s.endArray();
    s.endGroup();
}

void SignSettings::migrateLegacy()
{
    QSettings s;
    s.beginGroup(QLatin1String(groupName));
    // A SelectedTab of 1 makes the legacy Windows default the current certificate.
    const int selectedTab = intValue(s, QStringLiteral("SelectedTab"));

    s.beginGroup(QStringLiteral("OpenSSL"));
    // OpenSSL items are completed here, so items whose key or certificate file is missing are not
    // carried over.
    const LegacyGroup openSsl = readLegacyItems(s, true);
    const bool remember = boolValue(s, QStringLiteral("RememberPassword"));
    const int minutes = intValue(s, QStringLiteral("RememberPasswordTime"));
    s.endGroup();

    s.beginGroup(QStringLiteral("WindowsCert"));
    // Read for completeness of the old layout; this flag is not carried over.
    (void)boolValue(s, QStringLiteral("RememberPassword"));
    // Windows items name store certificates rather than files, so they are not completed.
    const LegacyGroup windows = readLegacyItems(s, false);
    s.endGroup();

    // The remember flags are taken from the legacy OpenSSL group and written at SignDialog level.
    s.setValue(QStringLiteral("RememberPassword"), remember);
    s.setValue(QStringLiteral("RememberPasswordTime"), minutes);

    // The current certificate starts as the OpenSSL default's path. It is empty when there was no
    // usable OpenSSL default.
    QString currentCert = openSsl.defaultEntry.cert_or_fingerprint;

    QList<CertificateEntry> items;
    for (CertificateEntry entry : openSsl.entries) {
        entry.type = CertificateType::OpenSSL;
        items.append(entry);
    }
    // Of the Windows group, only its default item is carried over. For example, with SelectedTab 0
    // and two OpenSSL entries, the current certificate stays the OpenSSL default; with no OpenSSL
    // entries, it becomes the Windows default.
    if (!windows.defaultEntry.key_or_name.isEmpty()) {
        CertificateEntry entry = windows.defaultEntry;
        entry.type = CertificateType::WindowsCert;
        if (entry.display_name.isEmpty())
            entry.display_name = entry.key_or_name;
        items.append(entry);
        if (selectedTab == 1 || openSsl.entries.isEmpty())
            currentCert = entry.cert_or_fingerprint;
    }

    // The legacy subgroups stay in the store until the next save() removes the whole group.
    s.beginWriteArray(QLatin1String(arrayName), items.size());
    for (int i = 0; i < items.size(); ++i) {
        s.setArrayIndex(i);
        writeEntry(s, items.at(i));
    }
    s.endArray();
    s.setValue(QStringLiteral("CurrentCerrificate"), currentCert);
    s.endGroup();
}

void SignSettings::setCertificates(
    const QList<CertificateEntry> &list, const QString &currentCert, bool remember, int minutes)
{
    if (list != certificates)
        certificates = list;
    current = currentCert;
    rememberPassword = remember;
    rememberPasswordMinutes = minutes;
    // The store is rewritten on every call, even when nothing changed.
    save();
}

void SignSettings::setServerIdentity(const QString &aP1, const QString &aP2, int aVersion)
{
    p1 = aP1;
    p2 = aP2;
    version = aVersion;
    QSettings s;
    s.setValue(QStringLiteral("version"), version);
    s.setValue(QStringLiteral("p1"), p1);
    s.setValue(QStringLiteral("p2"), p2);
    // sync writes the store out first, so the permission change applies to the written file. The
    // isFile check skips stores that are not a file.
    s.sync();
    // p2 is the server's private key: keep the store file readable by its owner only.
    if (s.format() == QSettings::NativeFormat && QFileInfo(s.fileName()).isFile())
        QFile::setPermissions(s.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

int SignSettings::count() const
{
    return certificates.size();
}

CertificateEntry SignSettings::currentEntry() const
{
    // When current names no entry, the result is the empty "not found" entry.
    return entryByCert(current);
}

CertificateEntry SignSettings::entryAt(int index) const
{
    if (index < 0 || index >= certificates.size())
        return CertificateEntry();
    return certificates.at(index);
}

CertificateEntry SignSettings::entryByCert(const QString &cert) const
{
    for (const CertificateEntry &entry : certificates) {
        // When several entries share the same id, the first one wins.
        if (entry.cert_or_fingerprint == cert)
            return entry;
    }
    return CertificateEntry();
}

bool SignSettings::findByCertificate(
    const QString &pem, QString &key, QString &cert, CertificateType &type) const
{
    key.clear();
    cert.clear();
    const QSslCertificate wanted(pem.toLocal8Bit(), QSsl::Pem);
    // Two null certificates compare equal: a PEM that does not parse must match nothing.
    if (wanted.isNull())
        return false;
    for (const CertificateEntry &entry : certificates) {
        // Each entry's certificate is loaded in turn. File entries go through the caches, and
        // store entries open the store each time.
        const QSslCertificate candidate = loadCertificate(entry);
        if (!candidate.isNull() && candidate == wanted) {
            key = entry.key_or_name;
            cert = entry.cert_or_fingerprint;
            type = entry.type;
            return true;
        }
    }
    return false;
}

QSslCertificate SignSettings::loadCertificate(const CertificateEntry &entry)
{
    if (entry.type == CertificateType::WindowsCert) {
        const platform::CertContext context = storeCertificate(entry.cert_or_fingerprint);
        return context.isNull() ? QSslCertificate() : context.toQSslCertificate();
    }
    const QList<QSslCertificate> certificates = certificatesFromFile(entry.cert_or_fingerprint);
    // A file holding several certificates yields its first one only.
    return certificates.isEmpty() ? QSslCertificate() : certificates.first();
}

QList<QSslCertificate> SignSettings::loadCertificateChain(const CertificateEntry &entry)
{
    // For a file entry, the chain is every certificate in the file. A store entry's chain is the
    // certificate alone.
    if (entry.type == CertificateType::OpenSSL)
        return certificatesFromFile(entry.cert_or_fingerprint);
    const QSslCertificate certificate = loadCertificate(entry);
    return certificate.isNull() ? QList<QSslCertificate>() : QList<QSslCertificate> { certificate };
}

bool SignSettings::addWindowsCertificate(const QString &pem)
{
    const QSslCertificate certificate(pem.toLocal8Bit(), QSsl::Pem);
    if (certificate.isNull())
        return false;
    const QString fingerprint = certificateFingerprint(certificate);
    // The fingerprint is computed from the given PEM, and the entry is added only when the
    // personal store holds that exact certificate.
    const platform::CertContext context = storeCertificate(fingerprint);
    if (context.isNull())
        return false;
    // The attribute value is cut to 254 characters. No check for an existing entry is made, so an
    // already registered certificate is appended again.
    const QString commonName = context.nameAttribute(QStringLiteral("2.5.4.3")).left(254);

    CertificateEntry entry;
    entry.key_or_name = commonName;
    entry.cert_or_fingerprint = fingerprint;
    entry.display_name = commonName;
    entry.type = CertificateType::WindowsCert;
    certificates.append(entry);
    save();
    return true;
}

bool SignSettings::removeCertificate(const QString &certOrFingerprint)
{
    const int before = certificates.size();
    // Every entry with that id is removed, not just the first. save() runs only when something was
    // removed.
    certificates.erase(
        std::remove_if(certificates.begin(), certificates.end(),
            [&](const CertificateEntry &entry) { return entry.cert_or_fingerprint == certOrFingerprint; }),
        certificates.end());
    if (certificates.size() == before)
        return false;
    save();
    return true;
}

bool SignSettings::addKeyFile(const QString &certPath, const QString &keyPath, const QString &displayName)
{
    CertificateEntry entry;
    entry.key_or_name = keyPath;
    entry.cert_or_fingerprint = certPath;
    // For example, "/certs/signer.crt.pem" gives "signer", since baseName stops at the first dot.
    entry.display_name = displayName.isEmpty() ? QFileInfo(certPath).baseName() : displayName;
    entry.type = CertificateType::OpenSSL;
    certificates.append(entry);
    save();
    return true;
}

bool SignSettings::completeDisplayName(CertificateEntry &entry)
{
    const QString &keyPath = entry.key_or_name;
    const QString &certPath = entry.cert_or_fingerprint;
    const bool keyExists = !keyPath.isEmpty() && QFileInfo::exists(keyPath);
    const bool certExists = !certPath.isEmpty() && QFileInfo::exists(certPath);
    if (keyExists && certExists) {
        if (entry.display_name.isEmpty()) {
            const QString commonName = Keylib::certificateFileCommonName(certPath);
            // For example, this gives "CN value (key.pem)": the certificate's common name followed
            // by the key file's name.
            entry.display_name = QStringLiteral("%1 (%2)").arg(commonName, QFileInfo(keyPath).fileName());
        }
        return true;
    }
    // When both files are missing, the key file is the one named in the message.
    if (!keyExists) {
        entry.display_name = QObject::tr("#file_not_found").arg(keyPath);
        return false;
    }
    entry.display_name = QObject::tr("#file_not_found").arg(certPath);
    return false;
}

QString SignSettings::iniFilePath()
{
    return QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("ternvik.ini");
}

int SignSettings::onlyToken()
{
    QSettings ini(iniFilePath(), QSettings::IniFormat);
    // The file is read with the Windows-1251 codec, and sync rereads it from disk, so each call
    // sees the file's current contents.
    ini.setIniCodec("Windows-1251");
    ini.sync();
    return intValue(ini, QStringLiteral("sign_dialog/only_token"));
}
