#pragma once

#include <QByteArray>
#include <QJsonDocument>

// A command body as a JSON document; a null document when the body is not JSON or when an object
// in it repeats a key. Qt's parser keeps the last of repeated keys and leaks the value it drops
// when that is a non-empty object or array, so such a body never reaches it: a page could make the
// service grow without bound.
QJsonDocument parseRequestJson(const QByteArray &body);

// Whether some object of the JSON text repeats a key (keys compared as decoded strings). The text
// need not be valid: it is scanned as far as it goes.
bool repeatsJsonKey(const QByteArray &text);
