#pragma once

#include <QByteArray>
#include <QChar>
#include <QJsonDocument>
#include <QLatin1String>
#include <QString>

#include <functional>

// The one reader of command bodies. A body is taken as JSON only when no object in it repeats a key:
// Qt's parser keeps the last of repeated keys and leaks the value it drops when that is a non-empty
// object or array, so such a body never reaches it (a page could make the service grow without bound).
// What it accepted is then read as a document (parseRequestJson) or, for large values, where it lies
// (JsonTextValue).

// A command body as a JSON document; a null document when the body is not JSON or when an object in
// it repeats a key.
QJsonDocument parseRequestJson(const QByteArray &body);

// Whether some object of the JSON text repeats a key (keys compared as decoded strings). The text need
// not be valid: it is scanned as far as it goes.
bool repeatsJsonKey(const QByteArray &text);

// A value inside a JSON text that is known to be valid: parseRequestJson accepted it, so its strings
// are valid UTF-8 and no object repeats a key. Values are found and read where they lie, without a
// document, so a large string is decoded a piece at a time instead of copied whole. Reads what Qt's
// parser reads: unknown escapes stand for the escaped character, a leading byte order mark is skipped.
// The text must outlive every value taken from it.
class JsonTextValue
{
public:
    enum Kind { Missing, Null, Bool, Number, String, Array, Object };

    // Units per piece given to a string's sink (the last piece may be shorter).
    static constexpr int pieceLength = 4096;

    JsonTextValue() = default;
    // The top-level value of the text.
    static JsonTextValue root(const QByteArray &text);

    Kind kind() const { return m_kind; }
    // Objects: the value of the key (keys compared decoded); Missing when absent or not an object.
    JsonTextValue member(QLatin1String key) const;
    // Arrays: each element in order until visit returns false; nothing for other kinds.
    void forEachElement(const std::function<bool(const JsonTextValue &)> &visit) const;
    // Numbers: the value as QJsonValue::toDouble gives it; 0 for other kinds.
    double toDouble() const;
    // Strings: the decoded text; empty for other kinds.
    QString toString() const;
    // Strings: the decoded text in pieces of at most pieceLength UTF-16 units; nothing for other kinds.
    void decodeString(const std::function<void(const QChar *, int)> &sink) const;
    // Bytes of the value's JSON text.
    int textLength() const { return m_end - m_begin; }

private:
    JsonTextValue(const QByteArray *text, int begin);

    const QByteArray *m_text = nullptr;
    int m_begin = 0;
    int m_end = 0;
    Kind m_kind = Missing;
};
