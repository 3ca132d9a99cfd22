#pragma once

#include "registry/CertificateEntry.h"

#include <QByteArray>
#include <QString>

// Key files for the signing-flow tests, made with the openssl command line, and signature checks.

struct KeyPair
{
    QString key;
    QString cert;
    QString password;
    QString pem() const;
    // A registry entry of the PEM key file.
    CertificateEntry entry() const;
};

// `<dir>/<name>.key` (PKCS#8, AES-256 encrypted when a password is given) and a self-signed
// `<dir>/<name>.crt` for CN=<name>; QVERIFY failures are reported to the running test.
KeyPair makeKeyPair(const QString &dir, const QString &name, const QString &password, int days = 365);

// Whether the Base64 raw signature verifies over the message with the certificate's key
// (`openssl dgst -verify`); scratch files go to dir.
bool verifiesRaw(const QString &dir, const KeyPair &pair, const QByteArray &message, const QString &signature,
    const QString &digest = QStringLiteral("sha1"));

QByteArray cp1251(const QString &text);
