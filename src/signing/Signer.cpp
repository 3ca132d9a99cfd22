#include "signing/Signer.h"

#include "logging/LogLine.h"
#include "platform/CertStore.h"
#include "registry/PasswordString.h"
#include "registry/SignSettings.h"
#include "signing/KeyGenerator.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"
#include "signing/SignError.h"
#include "signing/SignMessage.h"
#include "signing/SignPrompt.h"
#include "signing/StoreErrors.h"
#include "signing/StoreLookup.h"
#include "signing/WindowsSigner.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QMutex>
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
// an answer is kept while none of these changes. The caller passes the authority list (read once per
// listing), which is compared at every call (the same shared list compares in constant time); a
// certificate or authority whose dates Qt cannot read is never answered from the cache.
class AcceptanceCache
{
public:
    bool isAcceptable(const QSslCertificate &certificate, const QList<QSslCertificate> &currentAuthorities)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QMutexLocker locker(&mutex);
        refreshAuthorities(now, currentAuthorities);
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

    void refreshAuthorities(qint64 now, const QList<QSslCertificate> &current)
    {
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

// Acceptable for a page: verifies on its own against the system authorities (as
// platform::systemCaCertificates gives them), or fails only for being self-signed.
bool isAcceptable(const QSslCertificate &certificate, const QList<QSslCertificate> &authorities)
{
    if (certificate.isNull())
        return false;
    static AcceptanceCache cache;
    return cache.isAcceptable(certificate, authorities);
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

namespace {

// The passwords a request signs with without asking: those this request has already signed with
// (by certificate) and those remembered in the process.
class PasswordCache
{
public:
    PasswordCache(SignSettings &settings, const RequestSite &site)
        : settings(settings)
        , site(site)
    {
    }
    PasswordCache(const PasswordCache &) = delete;
    PasswordCache &operator=(const PasswordCache &) = delete;

    // The passwords of the request do not outlive it.
    ~PasswordCache()
    {
        for (QVariantMap &params : requestCache)
            wipePassword(params);
    }

    // Fills params from this request's cache or a remembered password; false when the user must be
    // asked.
    bool find(
        const QSslCertificate &cert, const CertificateEntry &entry, const QString &hash, QVariantMap &params)
    {
        const auto cached = requestCache.constFind(certificateKey(cert));
        const auto remembered = settings.rememberedPasswords.constFind(entry.cert_or_fingerprint);
        // The dialog never remembers an empty password, so an empty text means it expired: such a
        // password is forgotten and asked for again instead of failing the signature.
        const QString rememberedPassword
            = remembered != settings.rememberedPasswords.constEnd() ? remembered->value() : QString();
        if (remembered != settings.rememberedPasswords.constEnd() && rememberedPassword.isEmpty())
            settings.rememberedPasswords.remove(entry.cert_or_fingerprint);

        if (cached != requestCache.constEnd()) {
            LogLine(QtInfoMsg) << "Has found password in cache.";
            params = *cached;
            return true;
        }
        if (!rememberedPassword.isEmpty() && isRememberedFor(settings, entry.cert_or_fingerprint, site)) {
            LogLine(QtInfoMsg) << foundSavedPassword;
            params = signerParameters(entry, hash, rememberedPassword);
            requestCache.insert(certificateKey(cert), params);
            return true;
        }
        return false;
    }

    // A signature was made with params: later messages of the request for its certificate use them.
    void signedWith(const QVariantMap &params)
    {
        const QString cert = params.value(QStringLiteral("cert")).toString();
        requestCache.insert(certificateKey(registeredCertificate(cert)), params);
    }

    // Forgets the password remembered for the certificate, and this request's too: a password that
    // just failed is not tried again on the next message (a token would count every try).
    void forget(const QString &cert)
    {
        settings.rememberedPasswords.remove(cert);
        settings.rememberedPasswordSites.remove(cert);
        for (auto entry = requestCache.begin(); entry != requestCache.end();) {
            if (entry->value(QStringLiteral("cert")).toString() == cert) {
                wipePassword(*entry);
                entry = requestCache.erase(entry);
            } else
                ++entry;
        }
    }

    static QVariantMap signerParameters(
        const CertificateEntry &entry, const QString &hash, const QString &password)
    {
        QVariantMap params;
        params.insert(QStringLiteral("hash"), hash);
        params.insert(QStringLiteral("path"), entry.key_or_name);
        params.insert(QStringLiteral("cert"), entry.cert_or_fingerprint);
        params.insert(QStringLiteral("type"), int(entry.type));
        params.insert(QStringLiteral("password"), password);
        return params;
    }

private:
    SignSettings &settings;
    const RequestSite site;
    QMap<QByteArray, QVariantMap> requestCache;
};

// Wipes the password of the parameters it guards when the request ends, however it ends.
struct ParametersWiper
{
    QVariantMap &params;
    ~ParametersWiper() { wipePassword(params); }
};

// The registry entry and certificate of one message: the certificate the page named (registered,
// or a store certificate registered now), else the current one.
struct ResolvedCertificate
{
    CertificateEntry entry;
    QSslCertificate cert;
    bool registeredNow = false; // a store certificate that this request added to the registry
};

// Store certificates that a request registered to sign with: each stays registered only once a
// signature was made with it; the others leave the registry when the request ends, however it ends.
class ProvisionalEntries
{
public:
    ProvisionalEntries() = default;
    ProvisionalEntries(const ProvisionalEntries &) = delete;
    ProvisionalEntries &operator=(const ProvisionalEntries &) = delete;
    ~ProvisionalEntries()
    {
        for (const QString &cert : qAsConst(entries)) {
            if (SignSettings::instance(false).removeCertificate(cert))
                LogLine(QtInfoMsg) << "Not signed with; the certificate is not kept:" << cert;
        }
    }

    void add(const QString &cert) { entries.insert(cert); }
    void signedWith(const QString &cert) { entries.remove(cert); }

private:
    QSet<QString> entries;
};

ResolvedCertificate resolveCertificate(const QString &requiredCert, int method)
{
    SignSettings &settings = SignSettings::instance(false);
    ResolvedCertificate resolved;
    if (requiredCert.isEmpty()) {
        resolved.entry = settings.currentEntry();
        resolved.cert = settings.loadCertificate(resolved.entry);
        return resolved;
    }
    QString key;
    QString certOrFingerprint;
    CertificateType type = CertificateType::OpenSSL;
    if (!settings.findByCertificate(requiredCert, key, certOrFingerprint, type)) {
        if (!settings.addWindowsCertificate(requiredCert)) {
            LogLine(QtWarningMsg) << "Certificate is not found." << method;
            throw SignError(QStringLiteral("Failed to find certificate."));
        }
        resolved.registeredNow = true;
    }
    resolved.cert = QSslCertificate(requiredCert.toLocal8Bit(), QSsl::Pem);
    resolved.entry = SignSettings::instance(true).entryByCert(certificateFingerprint(resolved.cert));
    return resolved;
}

// The signer for the key kind of params ("type": 0 a PEM key file, else a store key).
std::unique_ptr<ISigner> chooseSigner(const QVariantMap &params, int method)
{
    std::unique_ptr<ISigner> signer;
    if (params.value(QStringLiteral("type")).toInt() == 0)
        signer = std::make_unique<OpenSSLSigner>();
    else
        signer = std::make_unique<WindowsSigner>();
    if (!signer) {
        LogLine(QtCriticalMsg) << "Error create signer for type: " << method;
        throw SignError(QStringLiteral("Failed create signer."));
    }
    return signer;
}

} // namespace

bool Signer::isKnownHash(const QString &name)
{
    return name == QLatin1String("md5") || name == QLatin1String("sha1") || name == QLatin1String("sha256");
}

bool Signer::signArray2(QList<quint8> aMethod, QList<quint8> aEncoding, QStringList aMessages,
    QStringList &aCerts, QStringList &aResult)
{
    if (aMethod.size() < aMessages.size() || aEncoding.size() < aMessages.size()) {
        // Reading past a shorter list would crash; such a request is refused as a whole.
        LogLine(QtCriticalMsg) << "Sign request lists differ in length:" << aMethod.size() << aEncoding.size()
                               << aMessages.size() << aCerts.size();
        answerParameters.clear();
        return false;
    }
    const QVector<SignMessage> messages = SignMessage::fromTexts(aMethod, aEncoding, aMessages);
    aMessages.clear();
    // Callers of the meta-object entry run in this process: they sign as this computer.
    SignOutcome outcome;
    const bool signedAll
        = signRequest(SignRequest { RequestSite::local(), hashAlgName }, messages, aCerts, aResult, outcome);
    answerParameters = outcome.answerParameters;
    return signedAll;
}

bool Signer::signRequest(const SignRequest &request, const QVector<SignMessage> &messages,
    QStringList &aCerts, QStringList &aResult, SignOutcome &outcome)
{
    // Nothing of an earlier command may reach this one's answer.
    answerParameters.clear();
    outcome.answerParameters.clear();
    const int count = messages.size();
    if (aCerts.size() < count) {
        // Reading past a shorter list would crash; such a request is refused as a whole.
        LogLine(QtCriticalMsg) << "Sign request lists differ in length:" << count << aCerts.size();
        return false;
    }

    SignPromptRequest question;
    question.site = request.site;
    question.messages = messages;

    const QString &hash = request.hashAlgName;
    QVariantMap params;
    const ParametersWiper paramsWiper { params };
    PasswordCache passwords(SignSettings::instance(false), request.site);
    // Each key file is read and decrypted once per request, not once per message.
    const OpenSSLKeyScope keyScope;
    ProvisionalEntries provisional;

    for (int i = 0; i < count; ++i) {
        try {
            params.clear();

            const SignMessage &message = messages.at(i);
            const int method = message.method();
            if (!message.isValid())
                throw SignError(QStringLiteral("The message is not valid Base64."));

            // Only the start is logged; a large message is not converted whole for it. A character
            // takes at most four bytes of a decoded message.
            const QString text = message.isText()
                ? message.head().left(loggedMessageLength + 1)
                : QString::fromUtf8(message.bytes().left(4 * (loggedMessageLength + 1)));
            LogLine(QtInfoMsg) << "Sign message: " << LogLine::printable(text.left(loggedMessageLength))
                               << (text.size() > loggedMessageLength ? "\n..." : "\n");

            const ResolvedCertificate resolved = resolveCertificate(aCerts.at(i), method);
            if (resolved.registeredNow)
                provisional.add(resolved.entry.cert_or_fingerprint);
            if (!passwords.find(resolved.cert, resolved.entry, hash, params)) {
                const UserPromptGate gate;
                if (!gate.acquired()) {
                    LogLine(QtWarningMsg) << "Another request waits for the user; this one is refused.";
                    outcome.busy = true;
                    return false;
                }
                LogLine(QtInfoMsg) << "Ask password from GUI.";
                const std::shared_ptr<ISignPrompt> prompt = signPrompt();
                question.requiredCert = aCerts.at(i);
                const PasswordAnswer answer = prompt ? prompt->askPassword(question) : PasswordAnswer();
                if (!answer.accepted) {
                    LogLine(QtWarningMsg) << "Password input was rejected.";
                    return false;
                }
                params = PasswordCache::signerParameters(answer.entry, hash, answer.password);
            }

            const std::unique_ptr<ISigner> signer = chooseSigner(params, method);
            signer->setParameters(params);
            // A store key signs the text of a PKCS#7 message as UTF-8; every other text is signed
            // as Windows-1251.
            const bool utf8Text = message.isText() && method == 4
                && params.value(QStringLiteral("type")).toInt() != int(CertificateType::OpenSSL);
            const QString signature
                = signer->sign(method, QVariant(utf8Text ? message.utf8() : message.bytes()), QString());

            const QString signingCert = params.value(QStringLiteral("cert")).toString();
            if (signature.isEmpty()) {
                LogLine(QtWarningMsg) << notSignedRemovePassword;
                passwords.forget(signingCert);
            } else {
                LogLine(QtInfoMsg) << "Message has signed, save password in cache.";
                passwords.signedWith(params);
                provisional.signedWith(signingCert);
            }

            aResult.append(signature);
            if (aCerts.at(i).isEmpty())
                aCerts[i] = QString::fromLatin1(registeredCertificate(signingCert).toPem());

            outcome.answerParameters = signer->getParametersForAnswer();
            answerParameters = outcome.answerParameters;
        } catch (const SignError &e) {
            LogLine(QtInfoMsg) << "Get exception: " << e.text() << removeSavedPassword;
            passwords.forget(params.value(QStringLiteral("cert")).toString());
            showSignError(e.text());
            return false;
        } catch (const SignAbort &) {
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
    // Also makes the default authority list of Qt (which the verification uses) current.
    const QList<QSslCertificate> authorities = platform::systemCaCertificates();
    for (int i = 0; i < SignSettings::instance(false).count(); ++i) {
        SignSettings &settings = SignSettings::instance(false);
        const QSslCertificate certificate = settings.loadCertificate(settings.entryAt(i));
        if (isAcceptable(certificate, authorities))
            list.append(QString::fromLatin1(certificate.toPem()));
    }
    StoreErrors errors;
    for (const QSslCertificate &certificate : StoreLookup(errors).certificatesWithPrivateKey()) {
        if (isAcceptable(certificate, authorities))
            list.append(QString::fromLatin1(certificate.toPem()));
    }
    const QSet<QString> unique(list.cbegin(), list.cend());
    return QStringList(unique.cbegin(), unique.cend());
}

void Signer::showSignError(QString text)
{
    LogLine(QtCriticalMsg) << "Exception: " << text;
    if (const std::shared_ptr<ISignPrompt> prompt = signPrompt())
        prompt->showError(text);
}

QString Signer::generateKey(QString aAlgorithm, QString aHash, QDateTime aNotBefore, QDateTime aNotAfter,
    QVariantMap aSubject, quint32 aSerial)
{
    return generateKey(KeyRequest { aAlgorithm, aHash, aNotBefore, aNotAfter, aSubject, aSerial });
}

QString Signer::generateKey(const KeyRequest &request)
{
    const std::shared_ptr<IKeyGenerator> generator = keyGenerator();
    if (!generator) {
        LogLine(QtWarningMsg) << "No key generator is installed.";
        return QString();
    }
    return generator->generateKey(request);
}

} // namespace Ternvik
