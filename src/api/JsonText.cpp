/*
 * Reads JSON text in place, without building a document. A JsonTextValue is a kind plus a begin
 * and end offset into a caller's byte array, which must outlive it. Its end is found by skipping
 * strings with memchr and counting bracket depth, and its strings are decoded in fixed-size pieces
 * handed to a callback. repeatsJsonKey makes one pass with a stack of open containers, decoding
 * only object keys, and parseRequestJson uses it to refuse a body before QJsonDocument reads it.
 */
#include "api/JsonText.h"

#include "httpserver/HexDigit.h"
#include "logging/LogLine.h"

#include <QSet>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Only the four characters that JSON counts as whitespace.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int skipSpace(const QByteArray &text, int position)
{
    while (position < text.size() && isSpace(text.at(position)))
        ++position;
    return position;
}

// The position after the closing quote of the string whose opening quote is at `position`, or -1 when
// the text ends first.
int stringEnd(const QByteArray &text, int position)
{
    const char *data = text.constData();
    const int size = text.size();
    // Long runs without quote or backslash are passed over by memchr.
    const auto find = [&](char c, int from, int to) {
        const void *found = std::memchr(data + from, c, size_t(to - from));
        return found ? int(static_cast<const char *>(found) - data) : to;
    };
    // Example with the text "a\"b" at positions 0 to 5: the first quote found is the escaped one
    // at 3. The backslash at 2 moves the position to 4, past it, so the search resumes and finds
    // 5, which no backslash precedes; the result is 6.
    ++position;
    int quote = find('"', position, size);
    while (position < size) {
        const int escape = find('\\', position, quote);
        // With no backslash before it, the quote closes the string, unless no quote was found and
        // the quote's position is the text's size.
        if (escape == quote)
            return quote < size ? quote + 1 : -1;
        position = escape + 2;
        if (position > quote) // the quote was escaped
            quote = find('"', std::min(position, size), size);
    }
    return -1;
}

int skipString(const QByteArray &text, int position)
{
    const int end = stringEnd(text, position);
    // An unterminated string runs to the end of the text, so every scan over it stops there.
    return end < 0 ? text.size() : end;
}

// The position after the value that starts at `position`.
int skipValue(const QByteArray &text, int position)
{
    const int size = text.size();
    if (position >= size)
        return size;
    const char first = text.at(position);
    if (first == '"')
        return skipString(text, position);
    // Numbers, true, false, null and any other bare token end at a comma, a closing bracket or
    // whitespace.
    if (first != '[' && first != '{') {
        while (position < size) {
            const char c = text.at(position);
            if (c == ',' || c == ']' || c == '}' || isSpace(c))
                break;
            ++position;
        }
        return position;
    }
    // Brackets inside strings are never counted because strings are skipped whole; [1,{}] gives
    // depths 1, 2, 1, 0 and ends after its last bracket, at 6.
    int depth = 0;
    while (position < size) {
        const char c = text.at(position);
        if (c == '"') {
            position = skipString(text, position);
            continue;
        }
        ++position;
        if (c == '[' || c == '{')
            ++depth;
        else if ((c == ']' || c == '}') && --depth == 0)
            break;
    }
    return position;
}

// Decodes the string token [begin, end) (quotes included) into pieces for sink.
void decode(const QByteArray &text, int begin, int end, const std::function<void(const QChar *, int)> &sink)
{
    // Units collect in a fixed buffer that goes to sink whenever it is full, so no whole string is
    // built here.
    QChar piece[JsonTextValue::pieceLength];
    int used = 0;
    const auto add = [&](char16_t unit) {
        if (used == JsonTextValue::pieceLength) {
            sink(piece, used);
            used = 0;
        }
        piece[used++] = QChar(unit);
    };
    const auto *data = reinterpret_cast<const uchar *>(text.constData());
    int position = begin + 1;
    const int last = end - 1; // the closing quote
    while (position < last) {
        const uchar c = data[position];
        if (c == '\\') {
            const uchar escaped = data[position + 1];
            position += 2;
            switch (escaped) {
            case 'b':
                add(u'\b');
                break;
            case 'f':
                add(u'\f');
                break;
            case 'n':
                add(u'\n');
                break;
            case 'r':
                add(u'\r');
                break;
            case 't':
                add(u'\t');
                break;
            case 'u': {
                if (position + 4 > last) { // cut short: only a text the parser refused ends so
                    position = last;
                    break;
                }
                char16_t unit = 0;
                for (int i = 0; i < 4; ++i)
                    unit = char16_t(unit * 16 + webnest::hexDigitValue(char(data[position + i])));
                position += 4;
                add(unit);
                break;
            }
            default: // '"', '\\', '/' and the unknown escapes Qt reads as the character itself
                add(escaped);
                break;
            }
        } else if (c < 0x80) {
            add(c);
            ++position;
        } else {
            // Valid UTF-8 (the parser refused anything else): a lead byte and its continuation bytes.
            const int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            // A sequence that would run into the closing quote ends the decoding.
            if (position + length > last)
                break;
            uint codePoint = c & (0x7f >> length);
            for (int i = 1; i < length; ++i)
                codePoint = (codePoint << 6) | (data[position + i] & 0x3f);
            position += length;
            // Code points above 0xFFFF take two units; U+1F600 becomes D83D DE00.
            if (codePoint > 0xffff) {
                add(QChar::highSurrogate(codePoint));
                add(QChar::lowSurrogate(codePoint));
            } else {
                add(char16_t(codePoint));
            }
        }
    }
    if (used > 0)
        sink(piece, used);
}

} // namespace

JsonTextValue::JsonTextValue(const QByteArray *text, int begin)
    : m_text(text)
    , m_begin(begin)
    , m_end(begin)
{
    if (begin >= text->size())
        return;
    // The kind comes from the first character alone; anything not listed, such as a digit or '-',
    // counts as a number.
    switch (text->at(begin)) {
    case '{':
        m_kind = Object;
        break;
    case '[':
        m_kind = Array;
        break;
    case '"':
        m_kind = String;
        break;
    case 'n':
        m_kind = Null;
        break;
    case 't':
    case 'f':
        m_kind = Bool;
        break;
    default:
        m_kind = Number;
        break;
    }
    m_end = skipValue(*text, begin);
}

JsonTextValue JsonTextValue::root(const QByteArray &text)
{
    int position = 0;
    // A UTF-8 byte order mark is passed over before the leading whitespace.
    if (text.startsWith("\xef\xbb\xbf"))
        position = 3;
    return JsonTextValue(&text, skipSpace(text, position));
}

JsonTextValue JsonTextValue::member(QLatin1String key) const
{
    if (m_kind != Object)
        return JsonTextValue();
    const QByteArray &text = *m_text;
    int position = skipSpace(text, m_begin + 1);
    // Walks the members while each begins with a quote; a value starts after the single character
    // that follows the name, the colon, and any whitespace.
    while (position < m_end && text.at(position) == '"') {
        const JsonTextValue name(m_text, position);
        const int colon = skipSpace(text, name.m_end);
        const JsonTextValue value(m_text, skipSpace(text, colon + 1));
        // Keys are compared decoded, piece by piece: a long key is not copied.
        bool same = true;
        int compared = 0;
        name.decodeString([&](const QChar *units, int count) {
            // A piece that would run past the key's length already differs, so comparison stops
            // there without reading beyond the key.
            if (!same || compared + count > key.size()) {
                same = false;
                return;
            }
            for (int i = 0; i < count && same; ++i)
                same = units[i] == key.at(compared + i);
            compared += count;
        });
        // The first member with the name is returned.
        if (same && compared == key.size())
            return value;
        position = skipSpace(text, value.m_end);
        if (position < m_end && text.at(position) == ',')
            position = skipSpace(text, position + 1);
    }
    return JsonTextValue();
}

void JsonTextValue::forEachElement(const std::function<bool(const JsonTextValue &)> &visit) const
{
    if (m_kind != Array)
        return;
    const QByteArray &text = *m_text;
    int position = skipSpace(text, m_begin + 1);
    // An empty array stops at once at its ']'; a visit returning false ends the walk.
    while (position < m_end && text.at(position) != ']') {
        const JsonTextValue element(m_text, position);
        if (!visit(element))
            return;
        position = skipSpace(text, element.m_end);
        if (position < m_end && text.at(position) == ',')
            position = skipSpace(text, position + 1);
    }
}

double JsonTextValue::toDouble() const
{
    if (m_kind != Number)
        return 0;
    bool ok = false;
    // A view on the token, not a copy; a token that does not convert reads as 0, like any
    // non-number.
    const double value = QByteArray::fromRawData(m_text->constData() + m_begin, textLength()).toDouble(&ok);
    return ok ? value : 0;
}

QString JsonTextValue::toString() const
{
    QString value;
    decodeString([&](const QChar *units, int count) { value.append(units, count); });
    return value;
}

void JsonTextValue::decodeString(const std::function<void(const QChar *, int)> &sink) const
{
    // Values other than strings give no pieces, so toString returns an empty text for them.
    if (m_kind == String)
        decode(*m_text, m_begin, m_end, sink);
}

namespace {

// One open object or array of the text being scanned for repeated keys.
struct Container
{
    bool object = false;
    bool expectKey = false; // the next string of an object is a key
    QSet<QString> keys;
};

} // namespace

bool repeatsJsonKey(const QByteArray &text)
{
    std::vector<Container> open;
    int position = 0;
    while (position < text.size()) {
        const char c = text.at(position);
        switch (c) {
        case '"': {
            const int end = stringEnd(text, position);
            // An unterminated string ends the scan with no repeat found, and Qt's parser then
            // refuses the text.
            if (end < 0)
                return false;
            if (!open.empty() && open.back().object && open.back().expectKey) {
                QString key;
                decode(
                    text, position, end, [&key](const QChar *units, int count) { key.append(units, count); });
                Container &object = open.back();
                object.expectKey = false;
                if (object.keys.contains(key))
                    return true;
                object.keys.insert(key);
            }
            position = end;
            continue;
        }
        case '{':
            // An object starts out expecting a key; an array is pushed too, so commas inside it do
            // not mark a key in the enclosing object.
            open.push_back(Container { true, true, {} });
            break;
        case '[':
            open.push_back(Container {});
            break;
        case '}':
        case ']':
            // A closing bracket with nothing open is passed over.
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
        ++position;
    }
    return false;
}

QJsonDocument parseRequestJson(const QByteArray &body)
{
    // A refused body comes back as a null document, which is neither an object nor an array.
    if (repeatsJsonKey(body)) {
        LogLine(QtWarningMsg) << "The request repeats a key in an object; it is refused.";
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(body);
}
