#pragma once

#include "registry/CertificateEntry.h"

#include <QByteArray>
#include <QString>

#include <QList>

// Key files for the tests of signing and of the registry, made with the openssl command line, and
// signature checks.

struct KeyPair
{
    QString key;
    QString cert;
    QString password;
    QString commonName;
    QString pem() const;
    // A registry entry of the PEM key file, shown as `display` (empty: the common name).
    CertificateEntry entry(const QString &display = QString()) const;
};

// `<dir>/<name>.key` (PKCS#8, AES-256 encrypted when a password is given) and a self-signed
// `<dir>/<name>.crt` for CN=<commonName> (empty: <name>); QVERIFY failures are reported to the running
// test.
KeyPair makeKeyPair(const QString &dir, const QString &name, const QString &password, int days = 365,
    const QString &commonName = QString());

// The same with a GOST R 34.10 key: `algorithm` is gost2012_256, gost2012_512 or gost2001 (parameter
// set A), made with the GOST engine.
KeyPair makeGostKeyPair(
    const QString &dir, const QString &name, const QString &algorithm, const QString &password);

// Whether the Base64 raw signature verifies over the message with the certificate's key
// (testsupport::verifyRaw).
bool verifiesRaw(const KeyPair &pair, const QByteArray &message, const QString &signature,
    const QString &digest = QStringLiteral("sha1"));

// Makes `list` the registered certificates (SignSettings) with `current` the current one.
void registerEntries(
    const QList<CertificateEntry> &list, const QString &current, bool remember = false, int minutes = 0);
