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

// The same with a GOST R 34.10 key: `algorithm` is gost2012_256, gost2012_512 or gost2001 (parameter
// set A), made with the GOST engine.
KeyPair makeGostKeyPair(
    const QString &dir, const QString &name, const QString &algorithm, const QString &password);

// Whether the Base64 raw signature verifies over the message with the certificate's key
// (`openssl dgst -verify`; GOST digests such as md_gost12_256 through the GOST engine); scratch files
// go to dir.
bool verifiesRaw(const QString &dir, const KeyPair &pair, const QByteArray &message, const QString &signature,
    const QString &digest = QStringLiteral("sha1"));

QByteArray cp1251(const QString &text);
