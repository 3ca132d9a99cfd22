#pragma once

#include "ui/GenkeyDialog.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A key made for a certificate request, waiting for the certificate an authority issues from it.
struct WaitingKey
{
    SavePlace place = SavePlace::Files;
    QByteArray publicKey; // DER SubjectPublicKeyInfo: what an issued certificate is matched by
    QString subject; // the request's subject, for the log
    QString folder; // key files: the key folder; token: the folder holding the request
    QString tokenName; // token: "model\label"
    int tokenType = 0; // token: the library that made the key (Keylib::TokenType)
    QByteArray keyId; // token: the key's CKA_ID
    QString container; // store: the key container
    QString providerName; // store: the provider and its type
    int providerType = 0;
};

// The waiting keys, kept in the settings store (group "waitingKeys", one entry per public key) so
// that a certificate can be installed after a restart. GUI thread only.
namespace WaitingKeys {

void add(const WaitingKey &key);
// The waiting key with this public key; false when none waits.
bool find(const QByteArray &publicKey, WaitingKey &found);
void remove(const QByteArray &publicKey);
QList<WaitingKey> all();

} // namespace WaitingKeys
