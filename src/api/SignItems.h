#pragma once

#include "api/CommandResult.h"
#include "signing/SignMessage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The items of a sign request: one message (with its method and encoding) and one certificate text
// per item, in order.
struct SignItems
{
    QString hashAlg;
    QVector<Ternvik::SignMessage> messages;
    QStringList certs;
    bool objectForm = false; // some item had the object form
};

// Reads a sign request body. Qt's parser decides whether it is JSON (parseRequestJson); its document
// is dropped before the messages are taken out of the body's own text, so a large message never lies
// in memory as body, document and message at once. A top-level array, or a "data" that is no array,
// has no items; an element of "data" that is neither array nor object is BadSignItem.
CommandResult readSignRequest(const QByteArray &body, SignItems &items);
