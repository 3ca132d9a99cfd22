#include "signing/Signer.h"

#include "logging/LogLine.h"
#include "platform/stores/CryptoProvider.h"
#include "registry/PasswordString.h"
#include "registry/SignSettings.h"
#include "signing/CertificateAcceptance.h"
#include "signing/KeyGenerator.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"
#include "signing/SignError.h"
#include "signing/SignMessage.h"
#include "signing/SignPrompt.h"
#include "signing/WindowsSigner.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <algorithm>
#include <functional>
#include <memory>

namespace Ternvik {

namespace {

Signer *signerInstance = nullptr;

// Log lines of the signing flow write the apostrophe as a grave accent.
const char foundSavedPassword[] = "Has found session`s saved password.";
const char notSignedRemovePassword[] = "Message hasn`t signed, remove session`s saved password.";
const char removeSavedPassword[] = ". Remove session`s saved password.";

const int loggedMessageLength = 42;
// Typed passwords a key may refuse for one message before the request ends.
const int maxPasswordTries = 3;

QByteArray certificateKey(const QSslCertificate &certificate)
{
    return certificate.digest(QCryptographicHash::Sha1);
}

QSslCertificate registeredCertificate(const QString &certOrFingerprint)
{
    SignSettings &settings = SignSettings::instance();
    return settings.loadCertificate(settings.entryByCert(certOrFingerprint));
}

} // namespace

Signer::Signer(
    std::shared_ptr<ISignPrompt> aPrompt, std::shared_ptr<IKeyGenerator> aKeyGenerator, QObject *parent)
    : QObject(parent)
    , prompt(std::move(aPrompt))
    , keyGenerator(std::move(aKeyGenerator))
    , replaced(signerInstance)
{
    signerInstance = this;
    // The normalised name is QList<uchar>; callers that name the type as declared find it too.
    qRegisterMetaType<QList<quint8>>();
    qRegisterMetaType<QList<quint8>>("QList<quint8>");
}

Signer::~Signer()
{
    if (signerInstance == this)
        signerInstance = replaced.data();
}

Signer *Signer::instance()
{
    if (!signerInstance)
        new Signer(nullptr, nullptr, QCoreApplication::instance());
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
    PasswordCache(RememberedPasswords &aRemembered, const RequestSite &aSite)
        : remembered(aRemembered)
        , site(aSite)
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
        // Looked up in any case: an expired password is forgotten here.
        QString rememberedPassword = remembered.passwordFor(entry.cert_or_fingerprint, site);

        if (cached != requestCache.constEnd()) {
            wipeText(rememberedPassword);
            LogLine(QtInfoMsg) << "Has found password in cache.";
            params = *cached;
            return true;
        }
        if (!rememberedPassword.isEmpty()) {
            LogLine(QtInfoMsg) << foundSavedPassword;
            // Shared with params, which wipe it when the request ends.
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
        remembered.forget(cert);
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
    RememberedPasswords &remembered;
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
            if (SignSettings::instance().removeCertificate(cert))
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
    SignSettings &settings = SignSettings::instance();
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
    // The registry is read again from the store before this lookup, so that an entry changed outside
    // this process counts.
    resolved.entry = settings.reload().entryByCert(certificateFingerprint(resolved.cert));
    return resolved;
}

// The signer for the key kind of params ("type": 0 a PEM key file, else a store key, whose provider's
// PIN window the prompt brings to the front).
std::unique_ptr<ISigner> chooseSigner(
    const QVariantMap &params, int method, const std::shared_ptr<ISignPrompt> &prompt)
{
    std::unique_ptr<ISigner> signer;
    if (params.value(QStringLiteral("type")).toInt() == 0)
        signer = std::make_unique<OpenSSLSigner>();
    else if (prompt)
        signer = std::make_unique<WindowsSigner>(
            [prompt](platform::WindowHandle window) { return prompt->bringToFront(window); });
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
    question.remembered = &remembered;

    const QString &hash = request.hashAlgName;
    QVariantMap params;
    const ParametersWiper paramsWiper { params };
    PasswordCache passwords(remembered, request.site);
    // Each key file is read and decrypted once per request, not once per message.
    const OpenSSLKeyScope keyScope;
    ProvisionalEntries provisional;

    // Wrong passwords typed for the message being signed; the request ends at the last allowed.
    int wrongTyped = 0;
    bool refused = false; // the key refused the last password tried for this message
    for (int i = 0; i < count; ++i) {
        bool typed = false;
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
                question.requiredCert = aCerts.at(i);
                question.wrongPassword = refused;
                question.triesLeft = maxPasswordTries - wrongTyped;
                const PasswordAnswer answer = prompt ? prompt->askPassword(question) : PasswordAnswer();
                if (!answer.accepted) {
                    LogLine(QtWarningMsg) << "Password input was rejected.";
                    return false;
                }
                if (answer.remember) {
                    remembered.remember(answer.entry.cert_or_fingerprint, request.site, answer.password,
                        answer.rememberMinutes);
                }
                params = PasswordCache::signerParameters(answer.entry, hash, answer.password);
                typed = true;
            }

            const std::unique_ptr<ISigner> signer = chooseSigner(params, method, prompt);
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
            wrongTyped = 0;
            refused = false;
        } catch (const SignError &e) {
            LogLine(QtInfoMsg) << "Get exception: " << e.text() << removeSavedPassword;
            passwords.forget(params.value(QStringLiteral("cert")).toString());
            if (e.wrongPassword() && (!typed || ++wrongTyped < maxPasswordTries)) {
                // The same message again: the dialog asks once more and says why.
                refused = true;
                --i;
                continue;
            }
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
    CertificateAcceptance acceptance;
    // A registered certificate that is not offered is logged with the reason, so that a user can find
    // out why a page sees nothing.
    const auto offer = [&list](const QSslCertificate &certificate, const ChainVerdict &verdict,
                           const std::function<QString()> &name) {
        if (verdict.offered())
            list.append(QString::fromLatin1(certificate.toPem()));
        else
            LogLine(QtDebugMsg) << "Certificate is not offered:" << name() << "-" << verdict.logText();
    };
    for (int i = 0; i < SignSettings::instance().count(); ++i) {
        const CertificateEntry entry = SignSettings::instance().entryAt(i);
        QSslCertificate certificate;
        const ChainVerdict verdict = acceptance.checkEntry(entry, &certificate);
        offer(certificate, verdict, [&entry] { return entry.display_name; });
    }
    for (const platform::CertContext &context : acceptance.storeCertificates()) {
        if (platform::providers::acquireCertificatePrivateKey(context, 0))
            offer(context.toQSslCertificate(), acceptance.check(context),
                [&context] { return context.simpleDisplayName(); });
    }
    const QSet<QString> unique(list.cbegin(), list.cend());
    return QStringList(unique.cbegin(), unique.cend());
}

void Signer::showSignError(QString text)
{
    LogLine(QtCriticalMsg) << "Exception: " << text;
    if (prompt)
        prompt->showError(text);
}

QString Signer::generateKey(QString aAlgorithm, QString aHash, QDateTime aNotBefore, QDateTime aNotAfter,
    QVariantMap aSubject, quint32 aSerial)
{
    return generateKey(KeyRequest { aAlgorithm, aHash, aNotBefore, aNotAfter, aSubject, aSerial });
}

QString Signer::generateKey(const KeyRequest &request)
{
    if (!keyGenerator) {
        LogLine(QtWarningMsg) << "No key generator is installed.";
        return QString();
    }
    return keyGenerator->generateKey(request);
}

} // namespace Ternvik
