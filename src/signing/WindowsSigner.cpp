#include "signing/WindowsSigner.h"

#include "registry/CertificateEntry.h"
#include "signing/CryptoHelper.h"
#include "signing/SignError.h"

#include <QSslCertificate>
#include <QTextCodec>

namespace {

// What every signing operation runs inside: the PIN window watcher first, then a CryptoHelper
// for this operation. Leaving the scope, by return or by exception, destroys the helper and then
// stops the watcher and waits for its thread.
struct SignFrame
{
    SignFrame(const SignWindowPopupper::WindowRaiser &raise, const QString &hash)
        : popupper(raise)
    {
        helper.setHash(hash);
    }

    SignWindowPopupper popupper;
    CryptoHelper helper;
};

} // namespace

WindowsSigner::WindowsSigner(SignWindowPopupper::WindowRaiser aRaise)
    : raise(std::move(aRaise))
{
}

WindowsSigner::~WindowsSigner() = default;

void WindowsSigner::setParameters(const QVariantMap &aParams)
{
    if (!aParams.contains(QStringLiteral("cert")))
        throw Ternvik::SignError(tr("Not found parameter %1.").arg(QStringLiteral("cert")));
    cert = aParams.value(QStringLiteral("cert")).toString();
    if (aParams.contains(QStringLiteral("hash")))
        hash = aParams.value(QStringLiteral("hash")).toString();
    // The digest a key used is reported for its own signatures only.
    params.remove(QStringLiteral("hash"));
    if (aParams.contains(QStringLiteral("password")))
        params.insert(QStringLiteral("password"), aParams.value(QStringLiteral("password")));
}

Ternvik::SignError WindowsSigner::failure(CryptoHelper &helper, int result)
{
    if (result == CryptoHelper::TimeoutResult)
        return Ternvik::SignError(QStringLiteral("Sign timeout"));
    const bool wrongPin = helper.wrongPin();
    const QString text = tr("Sign error: %1.").arg(helper.errors.join(QLatin1Char('\n')));
    helper.errors.clear();
    return Ternvik::SignError(text, wrongPin);
}

QString WindowsSigner::sign(int method, const QVariant &message, const QString &certificatePem)
{
    SignFrame frame(raise, hash);
    const QVariantList list { message };
    QString fingerprint = cert;
    if (!certificatePem.isEmpty()) {
        const QSslCertificate certificate(certificatePem.toLatin1(), QSsl::Pem);
        // A text that holds no certificate names none: the lookup then fails with its own record.
        fingerprint = certificate.isNull() ? QString() : certificateFingerprint(certificate);
    }
    QStringList results;
    const int result = frame.helper.SignMessages(fingerprint, list, results, params, method);
    // A PKCS#7 signature that ran out of time ends the request silently.
    if (result == CryptoHelper::TimeoutResult)
        throw Ternvik::SignAbort(result);
    if (result < 0)
        throw failure(frame.helper, result);
    return results.isEmpty() ? QString() : results.first();
}

QString WindowsSigner::signData(const QByteArray &data)
{
    SignFrame frame(raise, hash);
    QString text;
    const int result = frame.helper.SignMessage(cert, data, text, params);
    if (result != 0)
        throw failure(frame.helper, result);
    return text;
}

QString WindowsSigner::signPKCS7Data(const QByteArray &data)
{
    SignFrame frame(raise, hash);
    QString text;
    const int result = frame.helper.SignMessagePKCS7(cert, data, text, params);
    if (result == CryptoHelper::TimeoutResult)
        throw Ternvik::SignAbort(CryptoHelper::TimeoutResult);
    if (result != 0)
        throw failure(frame.helper, result);
    return text;
}

QString WindowsSigner::signPKCS7Text(const QString &text)
{
    SignFrame frame(raise, hash);
    QString signature;
    const int result
        = frame.helper.SignMessagePKCS7(cert, frame.helper.codec->fromUnicode(text), signature, params);
    if (result == CryptoHelper::TimeoutResult)
        throw Ternvik::SignAbort(CryptoHelper::TimeoutResult);
    if (result != 0)
        throw failure(frame.helper, result);
    return signature;
}

QVariantMap WindowsSigner::getParametersForAnswer()
{
    // What the helper reported ("algorithm", "provider", a GOST key's own "hash"), never the PIN it
    // was given; else the requested hash.
    QVariantMap answer = params;
    answer.remove(QStringLiteral("password"));
    if (!answer.contains(QStringLiteral("hash")))
        answer.insert(QStringLiteral("hash"), hash);
    CryptoHelper helper;
    const QSslCertificate certificate = helper.certificate(cert);
    answer.insert(QStringLiteral("cert_body"),
        certificate.isNull() ? QString() : QString::fromLatin1(certificate.toPem()));
    return answer;
}

QStringList WindowsSigner::signAll(QMap<int, QVariantList> messages)
{
    SignFrame frame(raise, hash);
    QStringList results;
    for (auto entry = messages.constBegin(); entry != messages.constEnd(); ++entry) {
        const int before = results.size();
        const int result = frame.helper.SignMessages(cert, entry.value(), results, params, entry.key());
        // A step that failed without a negative code still signed fewer messages than asked:
        // the list would no longer line up with the messages, so that is a failure too.
        if (result != 0 || results.size() - before != entry.value().size())
            throw failure(frame.helper, result);
    }
    return results;
}
