/*
 * Refuses command bodies in which an object repeats a key and hands the rest to Qt's JSON parser.
 * repeatsJsonKey walks the bytes once with a stack of open containers, each object keeping the
 * keys it has seen so far. Only keys are decoded; other strings are skipped and all other syntax
 * is ignored.
 */
#include "api/RequestJson.h"

#include "httpserver/HexDigit.h"
#include "logging/LogLine.h"

#include <QSet>
#include <QString>

#include <vector>

namespace {

// One open object or array of the text being scanned.
struct Container
{
    bool object = false;
    // Set on '{' and after each comma of the object, and cleared once a key is read, so the value
    // after a colon is never taken as a key.
    bool expectKey = false; // the next string of an object is a key
    QSet<QString> keys;
};

// Moves `position` past the closing quote of the string that starts after the quote at `position`;
// false when the text ends first.
bool skipString(const QByteArray &text, int &position)
{
    const int size = text.size();
    while (position < size) {
        const char c = text.at(position++);
        if (c == '"')
            return true;
        // The escaped byte is stepped over unread, so an escaped quote never ends the string.
        if (c == '\\')
            ++position;
    }
    return false;
}

// skipString that also decodes the string (bytes outside escapes are UTF-8).
bool readString(const QByteArray &text, int &position, QString &value)
{
    QByteArray run;
    const int size = text.size();
    while (position < size) {
        const char c = text.at(position++);
        if (c == '"') {
            // Bytes are decoded in runs that end at an escape or at the closing quote. Escapes
            // start with an ASCII backslash, so no UTF-8 sequence is split between runs.
            value += QString::fromUtf8(run);
            return true;
        }
        if (c != '\\') {
            run += c;
            continue;
        }
        if (position >= size)
            return false;
        const char escaped = text.at(position++);
        value += QString::fromUtf8(run);
        run.clear();
        switch (escaped) {
        case 'b':
            value += QLatin1Char('\b');
            break;
        case 'f':
            value += QLatin1Char('\f');
            break;
        case 'n':
            value += QLatin1Char('\n');
            break;
        case 'r':
            value += QLatin1Char('\r');
            break;
        case 't':
            value += QLatin1Char('\t');
            break;
        case 'u': {
            if (position + 4 > size)
                return false;
            int unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = webnest::hexDigitValue(text.at(position + i));
                if (digit < 0)
                    return false;
                unit = unit * 16 + digit;
            }
            position += 4;
            value += QChar(ushort(unit));
            break;
        }
        default:
            value += QLatin1Char(escaped);
            break;
        }
    }
    return false;
}

} // namespace

bool repeatsJsonKey(const QByteArray &text)
{
    std::vector<Container> open;
    int position = 0;
    while (position < text.size()) {
        const char c = text.at(position++);
        switch (c) {
        case '"': {
            if (open.empty() || !open.back().object || !open.back().expectKey) {
                if (!skipString(text, position))
                    return false;
                break;
            }
            QString key;
            if (!readString(text, position, key))
                return false;
            Container &object = open.back();
            object.expectKey = false;
            if (object.keys.contains(key))
                return true;
            object.keys.insert(key);
            break;
        }
        case '{':
            open.push_back(Container { true, true, {} });
            break;
        case '[':
            open.push_back(Container {});
            break;
        case '}':
        case ']':
            if (!open.empty())
                open.pop_back();
            break;
        case ',':
            if (!open.empty() && open.back().object)
                open.back().expectKey = true;
            break;
        default:
            break;
        }
    }
    // Text that ends inside a string or a container finds no repeat, and parseRequestJson then
    // leaves it to the parser to reject.
    return false;
}

QJsonDocument parseRequestJson(const QByteArray &body)
{
    if (repeatsJsonKey(body)) {
        LogLine(QtWarningMsg) << "The request repeats a key in an object; it is refused.";
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(body);
}
