#pragma once

#include "signing/ISigner.h"
#include "signing/SignError.h"
#include "signing/SignWindowPopupper.h"

#include <QCoreApplication>
#include <QString>
#include <QVariantMap>

class CryptoHelper;

// Signs with the key of a certificate in the "MY" store, found by its SHA-1 fingerprint. Every
// signing operation makes its own CryptoHelper and keeps a SignWindowPopupper watching for the
// provider's PIN window while it runs.
//
// Failures are thrown as Ternvik::SignError with tr("Sign error: %1.") and the texts the
// CryptoHelper recorded, or "Sign timeout" when a raw signature's provider did not answer in time;
// a PKCS#7 signature that runs out of time throws Ternvik::SignAbort (the request ends silently).
class WindowsSigner : public Ternvik::ISigner
{
    Q_DECLARE_TR_FUNCTIONS(WindowsSigner)

public:
    // `raise` brings a provider's PIN window to the front while a signature is made.
    explicit WindowsSigner(SignWindowPopupper::WindowRaiser raise = {});
    ~WindowsSigner() override;

    // "cert" (required), "hash", "password"; other keys are ignored.
    void setParameters(const QVariantMap &params) override;
    // method 4: detached PKCS#7; method 5: CAdES-BES; any other method: a raw signature. A non-empty
    // certificatePem selects the certificate by its own fingerprint instead of "cert".
    QString sign(int method, const QVariant &message, const QString &certificatePem) override;
    QString signData(const QByteArray &data) override;
    QString signPKCS7Data(const QByteArray &data) override;
    QString signPKCS7Text(const QString &text) override;
    // "hash", "cert_body" (PEM of the store certificate, empty when it is not there) and what the
    // last signature set: "algorithm", "provider".
    QVariantMap getParametersForAnswer() override;
    QStringList signAll(QMap<int, QVariantList> messages) override;

private:
    Ternvik::SignError failure(CryptoHelper &helper, int result);

    SignWindowPopupper::WindowRaiser raise;
    QString cert;
    QString hash = QStringLiteral("sha1");
    QVariantMap params;
};
