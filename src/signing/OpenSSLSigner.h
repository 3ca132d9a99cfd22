#pragma once

#include "platform/base/OpenSslOwners.h"
#include "signing/ISigner.h"

#include <QCoreApplication>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;

// Signs with a private key kept in a PEM file (PKCS#8 or traditional, encrypted or not). The password
// opens the key as its Windows-1251 bytes, else (a password beyond ASCII) as its UTF-8 bytes.
// Parameters: "path" (key file), "cert" (certificate file), "password", optional "hash" ("sha256",
// "sha1", anything else MD5; any case). Signatures are Base64 of what EVP_SignFinal gives for the
// key (PKCS#1 v1.5 for RSA). A GOST key signs with its own GOST R 34.11 hash whatever "hash" says;
// the answer then names that hash. Method 5 makes a CAdES-BES signature instead (CadesSignature.h).
class OpenSSLSigner : public Ternvik::ISigner
{
    Q_DECLARE_TR_FUNCTIONS(OpenSSLSigner)

public:
    OpenSSLSigner();
    ~OpenSSLSigner() override;
    OpenSSLSigner(const OpenSSLSigner &) = delete;
    OpenSSLSigner &operator=(const OpenSSLSigner &) = delete;

    void setParameters(const QVariantMap &params) override;
    QString sign(int method, const QVariant &message, const QString &certificatePem) override;
    QString signData(const QByteArray &data) override;
    QVariantMap getParametersForAnswer() override;
    QStringList signAll(QMap<int, QVariantList> messages) override;

    // The bytes a message is signed as: Windows-1251 for text, QVariant::toByteArray otherwise.
    static QByteArray messageBytes(const QVariant &message);

private:
    // A CAdES-BES signature (Base64 of the detached CMS) with the certificate file's certificate
    // and its intermediates.
    QString signCades(const QByteArray &data);
    static int passwordCallback(char *buf, int size, int rwflag, void *userData);
    platform::ossl::Pkey readKey();
    // Throws the text for the first queued OpenSSL error; badPassword forces the wrong-password text.
    [[noreturn]] void raiseOpenSslError(int place, bool badPassword = false);

    QString path;
    QString cert;
    QString password;
    QString hash = QStringLiteral("sha1");
    bool passwordAsked = false;
    // The byte form of `password` that the pass-phrase callback hands to OpenSSL while a key is read.
    const QByteArray *passphrase = nullptr;
    // The hash the last signature was made with (OpenSSL's short name in lower case, "sha256" or
    // "md_gost12_256"); empty before the first.
    QString usedHash;
};
