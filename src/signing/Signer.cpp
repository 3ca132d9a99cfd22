#include "signing/Signer.h"

#include "logging/LogLine.h"
#include "platform/CertStore.h"
#include "registry/SignSettings.h"
#include "signing/CryptoHelper.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"
#include "signing/WindowsSigner.h"
#include "ui/SignDialog.h"
#include "ui/WindowFront.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMessageBox>
#include <QMetaType>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace Ternvik {

namespace {

Signer *signerInstance = nullptr;

// Log lines of the signing flow write the apostrophe as a grave accent.
const char foundSavedPassword[] = "Has found session`s saved password.";
const char notSignedRemovePassword[] = "Message hasn`t signed, remove session`s saved password.";
const char removeSavedPassword[] = ". Remove session`s saved password.";

const int loggedMessageLength = 42;

// A request's Base64 message. Decoding is strict: a lenient decoder skips what it cannot read and
// would have the user sign bytes the page never sent. Line breaks and blanks are tolerated.
QByteArray decodeBase64Message(const QString &text)
{
    QByteArray data = text.toLatin1();
    for (const char blank : { ' ', '\t', '\r', '\n' })
        data.replace(blank, QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(
        data, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw QStringLiteral("The message is not valid Base64.");
    return decoded.decoded;
}

QByteArray certificateKey(const QSslCertificate &certificate)
{
    return certificate.digest(QCryptographicHash::Sha1);
}

QSslCertificate registeredCertificate(const QString &certOrFingerprint)
{
    SignSettings &settings = SignSettings::instance(false);
    return settings.loadCertificate(settings.entryByCert(certOrFingerprint));
}

// Verifies on its own, or fails only for being self-signed.
bool verifiesAlone(const QSslCertificate &certificate)
{
    const QList<QSslError> errors = QSslCertificate::verify({ certificate }, QString());
    return errors.isEmpty()
        || (errors.size() == 1 && errors.first().error() == QSslError::SelfSignedCertificate);
}

// Appends a certificate's validity dates (seconds since the epoch); false when one cannot be read.
bool appendValidityDates(const QSslCertificate &certificate, std::vector<qint64> &dates)
{
    const QDateTime from = certificate.effectiveDate();
    const QDateTime until = certificate.expiryDate();
    if (!from.isValid() || !until.isValid())
        return false;
    dates.push_back(from.toSecsSinceEpoch());
    dates.push_back(until.toSecsSinceEpoch());
    return true;
}

// Narrows the open window [from, until] around now so that no date lies in it or within a second of its
// ends: inside it, every comparison of a date with the current time (in seconds or finer) comes out the
// same. A date equal to now leaves the window empty.
void narrowWindow(const std::vector<qint64> &dates, qint64 now, qint64 &from, qint64 &until)
{
    for (const qint64 date : dates) {
        if (date <= now)
            from = std::max(from, date + 1);
        if (date >= now)
            until = std::min(until, date - 1);
    }
}

// QSslCertificate::verify builds a store of every default authority (some 300) for each call, which made
// a listing cost milliseconds per certificate. Its answer for a lone certificate depends only on that
// certificate, the default authority list and where the current time lies relative to the validity
// dates of the certificate and of the authorities (expired authorities are left out of the store), so
// an answer is kept while none of these changes. The authority list is compared at every call (the same
// shared list compares in constant time); a certificate or authority whose dates Qt cannot read is
// never answered from the cache.
class AcceptanceCache
{
public:
    bool isAcceptable(const QSslCertificate &certificate)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QMutexLocker locker(&mutex);
        refreshAuthorities(now);
        const QByteArray der = certificate.toDer();
        const auto found = entries.constFind(der);
        if (found != entries.cend() && found->from < now && now < found->until)
            return found->acceptable;

        const bool acceptable = verifiesAlone(certificate);
        std::vector<qint64> dates;
        if (authoritiesDated && appendValidityDates(certificate, dates)) {
            qint64 from = authorityFrom;
            qint64 until = authorityUntil;
            narrowWindow(dates, now, from, until);
            if (from < now && now < until) {
                if (entries.size() >= maximumEntries)
                    entries.clear();
                entries.insert(der, Entry { acceptable, from, until });
            }
        }
        return acceptable;
    }

private:
    struct Entry
    {
        bool acceptable;
        qint64 from; // exclusive, seconds since the epoch
        qint64 until; // exclusive
    };

    void refreshAuthorities(qint64 now)
    {
        const QList<QSslCertificate> current = platform::systemCaCertificates();
        if (!known || current != authorities) {
            authorities = current;
            known = true;
            entries.clear();
            authorityDates.clear();
            authoritiesDated = true;
            for (const QSslCertificate &authority : authorities)
                authoritiesDated = appendValidityDates(authority, authorityDates) && authoritiesDated;
            authorityFrom = authorityUntil = now; // computed below
        }
        if (!(authorityFrom < now && now < authorityUntil)) {
            authorityFrom = std::numeric_limits<qint64>::min();
            authorityUntil = std::numeric_limits<qint64>::max();
            narrowWindow(authorityDates, now, authorityFrom, authorityUntil);
        }
    }

    static constexpr int maximumEntries = 4096;
    QMutex mutex;
    bool known = false;
    QList<QSslCertificate> authorities;
    std::vector<qint64> authorityDates;
    bool authoritiesDated = false;
    qint64 authorityFrom = 0;
    qint64 authorityUntil = 0;
    QHash<QByteArray, Entry> entries;
};

// Acceptable for a page: verifies on its own, or fails only for being self-signed.
bool isAcceptable(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return false;
    static AcceptanceCache cache;
    return cache.isAcceptable(certificate);
}

} // namespace

Signer::Signer(QObject *parent)
    : QObject(parent)
{
    // The normalised name is QList<uchar>; callers that name the type as declared find it too.
    qRegisterMetaType<QList<quint8>>();
    qRegisterMetaType<QList<quint8>>("QList<quint8>");
}

Signer::~Signer()
{
    if (signerInstance == this)
        signerInstance = nullptr;
}

Signer *Signer::instance()
{
    if (!signerInstance)
        signerInstance = new Signer(QCoreApplication::instance());
    return signerInstance;
}

bool Signer::isReady()
{
    return true;
}

void Signer::setHash(QString aHashAlgName)
{
    hashAlgName = aHashAlgName;
}

QVariantMap Signer::getParametersForAnswer()
{
    QVariantMap answer;
    for (const char *key : { "algorithm", "cert_body", "hash", "provider" })
        answer.insert(QLatin1String(key), answerParameters.value(QLatin1String(key)));
    return answer;
}

bool Signer::signArray2(QList<quint8> aMethod, QList<quint8> aEncoding, QStringList aMessages,
    QStringList &aCerts, QStringList &aResult)
{
    const int count = aMessages.size();
    if (aMethod.size() < count || aEncoding.size() < count || aCerts.size() < count) {
        // Reading past a shorter list would crash; such a request is refused as a whole.
        LogLine(QtCriticalMsg) << "Sign request lists differ in length:" << aMethod.size() << aEncoding.size()
                               << count << aCerts.size();
        return false;
    }

    QVariantMap params;
    QMap<QByteArray, QVariantMap> requestCache;
    // Each key file is read and decrypted once per request, not once per message.
    const OpenSSLKeyScope keyScope;
    SignSettings &settings = SignSettings::instance(false);

    for (int i = 0; i < count; ++i) {
        try {
            params.clear();

            QVariant message;
            if (aEncoding.at(i) == 0)
                message = aMessages.at(i);
            else
                message = decodeBase64Message(aMessages.at(i));

            const QString text = message.toString();
            LogLine(QtInfoMsg) << "Sign message: " << text.left(loggedMessageLength)
                               << (text.size() > loggedMessageLength ? "\n..." : "\n");

            QSslCertificate cert;
            CertificateEntry entry;
            if (!aCerts.at(i).isEmpty()) {
                QString key;
                QString certOrFingerprint;
                CertificateType type = CertificateType::OpenSSL;
                if (!SignSettings::instance(false).findByCertificate(
                        aCerts.at(i), key, certOrFingerprint, type)
                    && !SignSettings::instance(false).addWindowsCertificate(aCerts.at(i))) {
                    LogLine(QtWarningMsg) << "Certificate is not found." << int(aMethod.at(i));
                    throw QStringLiteral("Failed to find certificate.");
                }
                cert = QSslCertificate(aCerts.at(i).toLocal8Bit(), QSsl::Pem);
                entry = SignSettings::instance(true).entryByCert(certificateFingerprint(cert));
            } else {
                entry = settings.currentEntry();
                cert = settings.loadCertificate(entry);
            }

            const QByteArray key = certificateKey(cert);
            const auto cached = requestCache.constFind(key);
            const auto remembered = settings.rememberedPasswords.constFind(entry.cert_or_fingerprint);
            // The dialog never remembers an empty password, so an empty text means it expired:
            // such a password is forgotten and asked for again instead of failing the signature.
            const QString rememberedPassword
                = remembered != settings.rememberedPasswords.constEnd() ? remembered->value() : QString();
            if (remembered != settings.rememberedPasswords.constEnd() && rememberedPassword.isEmpty())
                settings.rememberedPasswords.remove(entry.cert_or_fingerprint);

            if (cached != requestCache.constEnd()) {
                LogLine(QtInfoMsg) << "Has found password in cache.";
                params = *cached;
            } else if (!rememberedPassword.isEmpty()) {
                LogLine(QtInfoMsg) << foundSavedPassword;
                params.insert(QStringLiteral("hash"), hashAlgName);
                params.insert(QStringLiteral("path"), entry.key_or_name);
                params.insert(QStringLiteral("cert"), entry.cert_or_fingerprint);
                params.insert(QStringLiteral("type"), int(entry.type));
                params.insert(QStringLiteral("password"), rememberedPassword);
                requestCache.insert(key, params);
            } else {
                LogLine(QtInfoMsg) << "Ask password from GUI.";
                QPointer<SignDialog> dialog
                    = new SignDialog(QApplication::activeWindow(), true, aCerts.at(i));
                const int answer = dialog->showSigning();
                if (answer != 1 || !dialog) {
                    LogLine(QtWarningMsg) << "Password input was rejected.";
                    delete dialog.data();
                    return false;
                }
                const CertificateEntry selected = dialog->selectedEntry();
                params.insert(QStringLiteral("hash"), hashAlgName);
                params.insert(QStringLiteral("path"), selected.key_or_name);
                params.insert(QStringLiteral("cert"), selected.cert_or_fingerprint);
                params.insert(QStringLiteral("type"), int(selected.type));
                params.insert(QStringLiteral("password"), dialog->password());
                delete dialog.data();
            }

            std::shared_ptr<ISigner> signer;
            if (params.value(QStringLiteral("type")).toInt() == 0)
                signer = std::make_shared<OpenSSLSigner>();
            else
                signer = std::make_shared<WindowsSigner>();
            if (!signer) {
                LogLine(QtCriticalMsg) << "Error create signer for type: " << int(aMethod.at(i));
                throw QStringLiteral("Failed create signer.");
            }

            signer->setParameters(params);
            const QString signature = signer->sign(aMethod.at(i), message, QString());

            const QString signingCert = params.value(QStringLiteral("cert")).toString();
            if (signature.isEmpty()) {
                LogLine(QtWarningMsg) << notSignedRemovePassword;
                settings.rememberedPasswords.remove(signingCert);
            } else {
                LogLine(QtInfoMsg) << "Message has signed, save password in cache.";
                requestCache.insert(certificateKey(registeredCertificate(signingCert)), params);
            }

            aResult.append(signature);
            if (aCerts.at(i).isEmpty())
                aCerts[i] = QString::fromLatin1(registeredCertificate(signingCert).toPem());

            answerParameters = signer->getParametersForAnswer();
        } catch (const QString &e) {
            LogLine(QtInfoMsg) << "Get exception: " << e << removeSavedPassword;
            settings.rememberedPasswords.remove(params.value(QStringLiteral("cert")).toString());
            showSignError(e);
            return false;
        } catch (int) {
            return false;
        } catch (...) {
            showSignError(tr("Unknown error"));
            return false;
        }
    }
    return true;
}

QStringList Signer::certificateList()
{
    QStringList list;
    for (int i = 0; i < SignSettings::instance(false).count(); ++i) {
        SignSettings &settings = SignSettings::instance(false);
        const QSslCertificate certificate = settings.loadCertificate(settings.entryAt(i));
        if (isAcceptable(certificate))
            list.append(QString::fromLatin1(certificate.toPem()));
    }
    CryptoHelper helper;
    for (const QSslCertificate &certificate : helper.certificatesWithPrivateKey()) {
        if (isAcceptable(certificate))
            list.append(QString::fromLatin1(certificate.toPem()));
    }
    const QSet<QString> unique(list.cbegin(), list.cend());
    return QStringList(unique.cbegin(), unique.cend());
}

void Signer::showSignError(QString text)
{
    LogLine(QtCriticalMsg) << "Exception: " << text;
    QMessageBox box(QMessageBox::Critical, tr("Sign error"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    bringWindowToFront(box.winId());
    box.exec();
}

} // namespace Ternvik
