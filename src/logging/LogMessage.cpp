#include "logging/LogMessage.h"

#include "logging/TimestampFormat.h"

#include <QThread>
#include <QVector>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace webnest {

namespace {

// The thread identifier as "%p" prints it, made once per thread.
const QString &currentThreadText()
{
    thread_local const QString text
        = QString::asprintf("%p", static_cast<void *>(QThread::currentThreadId()));
    return text;
}

// The tag written for "{type}", or none for numbers outside 0 to 4.
const char *typeTag(int type)
{
    switch (type) {
    case QtDebugMsg:
        return "[D]";
    case QtWarningMsg:
        return "[W]";
    case QtCriticalMsg:
        return "[C]";
    case QtFatalMsg:
        return "[F]";
    case QtInfoMsg:
        return "[I]";
    default:
        return nullptr;
    }
}

} // namespace

LogMessage::LogMessage(QtMsgType aType, const QString &aMessage, const QHash<QString, QString> *aLogVars,
    const QString &aFile, const QString &aFunction, int aLine)
    : timestamp(QDateTime::currentDateTimeUtc())
    , type(aType)
    , threadId(QThread::currentThreadId())
    , message(aMessage)
    , file(aFile)
    , function(aFunction)
    , line(aLine)
{
    if (aLogVars)
        logVars = *aLogVars;
}

namespace {

struct StringSink
{
    QString &line;
    void reserve(int size) { line.reserve(size); }
    void text(const QChar *text, int length) { line.append(text, length); }
    void text(const QString &text) { line.append(text); }
    void latin1(const char *text) { line.append(QLatin1String(text)); }
    bool message(const QString &text)
    {
        if (text.contains(QLatin1Char('{')))
            return false;
        line.append(text);
        return true;
    }
};

enum class Narrowed { Ascii, NotAscii, Brace };

// Narrows UTF-16 to bytes while every unit is ASCII (and, if asked, not "{"); stops at the first
// unit that is not, and what was copied up to there is then to be discarded.
Narrowed copyAscii(const ushort *in, int length, char *out, bool stopAtBrace)
{
    int i = 0;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xff80));
    const __m128i brace = _mm_set1_epi16(stopAtBrace ? '{' : 0);
    for (; i + 8 <= length; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i odd = _mm_or_si128(_mm_cmpeq_epi16(units, brace),
            _mm_xor_si128(
                _mm_cmpeq_epi16(_mm_and_si128(units, high), _mm_setzero_si128()), _mm_set1_epi16(-1)));
        if (_mm_movemask_epi8(odd) != 0)
            break; // the scalar loop below finds which
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(units, units));
    }
#endif
    for (; i < length; ++i) {
        if (in[i] >= 0x80)
            return Narrowed::NotAscii;
        if (stopAtBrace && in[i] == '{')
            return Narrowed::Brace;
        out[i] = static_cast<char>(in[i]);
    }
    return Narrowed::Ascii;
}

// Appends UTF-8 straight into the line's bytes; plain ASCII, by far the usual case, is copied
// without a conversion step. The bytes are written through a cursor and the array is only grown
// when it runs out of room; finish() sets its final size.
struct Utf8Sink
{
    QByteArray &line;
    int used;

    explicit Utf8Sink(QByteArray &aLine)
        : line(aLine)
        , used(line.size())
    {
    }
    char *room(int length)
    {
        if (used + length > line.size())
            line.resize(qMax(used + length, 2 * line.size()));
        char *out = line.data() + used;
        used += length;
        return out;
    }
    void reserve(int size)
    {
        room(size);
        used -= size;
    }
    void text(const QChar *text, int length)
    {
        char *out = room(length);
        if (copyAscii(reinterpret_cast<const ushort *>(text), length, out, false) != Narrowed::Ascii) {
            used -= length;
            appendEncoded(text, length);
        }
    }
    // The message text; false when it holds a "{", which the one pass cannot handle.
    bool message(const QString &text)
    {
        const int length = text.size();
        char *out = room(length);
        switch (copyAscii(reinterpret_cast<const ushort *>(text.constData()), length, out, true)) {
        case Narrowed::Ascii:
            return true;
        case Narrowed::Brace:
            used -= length;
            return false;
        case Narrowed::NotAscii:
            break;
        }
        used -= length;
        if (text.contains(QLatin1Char('{')))
            return false;
        appendEncoded(text.constData(), length);
        return true;
    }
    void appendEncoded(const QChar *text, int length)
    {
        const QByteArray encoded = QString::fromRawData(text, length).toUtf8();
        memcpy(room(encoded.size()), encoded.constData(), static_cast<size_t>(encoded.size()));
    }
    void text(const QString &text) { this->text(text.constData(), text.size()); }
    void latin1(const char *text)
    {
        const int length = static_cast<int>(strlen(text));
        memcpy(room(length), text, static_cast<size_t>(length));
    }
    void finish() { line.resize(used); }
};

} // namespace

QString LogMessage::toString(const QString &msgFormat, const QString &timestampFormat) const
{
    // When no inserted text can contain "{", replacing placeholder by placeholder can only ever
    // match the placeholders of the pattern itself, so one pass over the pattern gives the same
    // line. A pattern whose every "{" opens a "{name}" keeps that true; anything else takes the
    // step-by-step path.
    if (canFormatInOnePass()) {
        QString text;
        StringSink sink { text };
        if (formatInOnePass(msgFormat, timestampFormat, sink))
            return text;
    }
    return formatByReplacing(msgFormat, timestampFormat);
}

void LogMessage::appendUtf8Line(
    QByteArray &out, const QString &msgFormat, const QString &timestampFormat) const
{
    if (canFormatInOnePass()) {
        const int start = out.size();
        Utf8Sink sink(out);
        if (formatInOnePass(msgFormat, timestampFormat, sink)) {
            sink.finish();
            return;
        }
        out.resize(start);
    }
    out.append(formatByReplacing(msgFormat, timestampFormat).toUtf8());
}

bool LogMessage::canFormatInOnePass() const
{
    // The message is checked as it is copied (Sink::message).
    return logVars.isEmpty() && !file.contains(QLatin1Char('{')) && !function.contains(QLatin1Char('{'));
}

namespace {

// A line pattern split into literal text and placeholders, kept per thread for the pattern last
// used, since a logger formats every line with the same one.
struct ParsedPattern
{
    enum Kind { Literal, Msg, Timestamp, TypeNr, Type, File, Function, Line, Thread };
    struct Token
    {
        Kind kind;
        int start; // of the literal text, or of the whole "{name}"
        int length;
    };

    QString pattern;
    QVector<Token> tokens;
    bool onePass = false; // every "{" opens a "{name}"
};

const ParsedPattern &parsePattern(const QString &msgFormat)
{
    thread_local ParsedPattern parsed;
    thread_local bool valid = false;
    if (valid && (parsed.pattern.isSharedWith(msgFormat) || parsed.pattern == msgFormat))
        return parsed;

    parsed.pattern = msgFormat;
    parsed.tokens.clear();
    parsed.onePass = false;
    valid = true;

    const QChar *pattern = msgFormat.constData();
    const int length = msgFormat.size();
    int i = 0;
    while (i < length) {
        const int open = msgFormat.indexOf(QLatin1Char('{'), i);
        if (open < 0) {
            parsed.tokens.append({ ParsedPattern::Literal, i, length - i });
            break;
        }
        if (open > i)
            parsed.tokens.append({ ParsedPattern::Literal, i, open - i });
        int close = open + 1;
        while (close < length && pattern[close] != QLatin1Char('}')) {
            if (pattern[close] == QLatin1Char('{'))
                return parsed;
            ++close;
        }
        if (close == length)
            return parsed;

        const QStringView name(pattern + open + 1, close - open - 1);
        ParsedPattern::Kind kind = ParsedPattern::Literal;
        if (name == QLatin1String("msg"))
            kind = ParsedPattern::Msg;
        else if (name == QLatin1String("timestamp"))
            kind = ParsedPattern::Timestamp;
        else if (name == QLatin1String("typeNr"))
            kind = ParsedPattern::TypeNr;
        else if (name == QLatin1String("type"))
            kind = ParsedPattern::Type;
        else if (name == QLatin1String("file"))
            kind = ParsedPattern::File;
        else if (name == QLatin1String("function"))
            kind = ParsedPattern::Function;
        else if (name == QLatin1String("line"))
            kind = ParsedPattern::Line;
        else if (name == QLatin1String("thread"))
            kind = ParsedPattern::Thread;
        parsed.tokens.append({ kind, open, close + 1 - open });
        i = close + 1;
    }
    parsed.onePass = true;
    return parsed;
}

} // namespace

template <typename Sink>
bool LogMessage::formatInOnePass(const QString &msgFormat, const QString &timestampFormat, Sink &sink) const
{
    const ParsedPattern &parsed = parsePattern(msgFormat);
    if (!parsed.onePass)
        return false;
    const QChar *pattern = parsed.pattern.constData();
    sink.reserve(parsed.pattern.size() + message.size() + 48);

    for (const ParsedPattern::Token &token : parsed.tokens) {
        switch (token.kind) {
        case ParsedPattern::Literal:
            sink.text(pattern + token.start, token.length);
            break;
        case ParsedPattern::Msg:
            if (!sink.message(message))
                return false;
            break;
        case ParsedPattern::Timestamp: {
            const QString time = formatLocalTimestamp(timestamp, timestampFormat);
            if (time.contains(QLatin1Char('{')))
                return false;
            sink.text(time);
            break;
        }
        case ParsedPattern::TypeNr:
            sink.text(QString::number(type));
            break;
        case ParsedPattern::Type:
            if (const char *tag = typeTag(type))
                sink.latin1(tag);
            else
                sink.text(pattern + token.start, token.length);
            break;
        case ParsedPattern::File:
            sink.text(file);
            break;
        case ParsedPattern::Function:
            sink.text(function);
            break;
        case ParsedPattern::Line:
            sink.text(QString::number(line));
            break;
        case ParsedPattern::Thread:
            sink.text(currentThreadText());
            break;
        }
    }
    sink.latin1("\n");
    return true;
}

QString LogMessage::formatByReplacing(const QString &msgFormat, const QString &timestampFormat) const
{
    QString decorated = msgFormat + QLatin1Char('\n');
    decorated.replace(QLatin1String("{msg}"), message);

    if (decorated.contains(QLatin1String("{timestamp}")))
        decorated.replace(QLatin1String("{timestamp}"), formatLocalTimestamp(timestamp, timestampFormat));

    decorated.replace(QLatin1String("{typeNr}"), QString::number(type));
    if (const char *tag = typeTag(type))
        decorated.replace(QLatin1String("{type}"), QLatin1String(tag));

    decorated.replace(QLatin1String("{file}"), file);
    decorated.replace(QLatin1String("{function}"), function);
    decorated.replace(QLatin1String("{line}"), QString::number(line));
    decorated.replace(QLatin1String("{thread}"), currentThreadText());

    if (decorated.contains(QLatin1Char('{')) && !logVars.isEmpty()) {
        for (auto it = logVars.constBegin(); it != logVars.constEnd(); ++it)
            decorated.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return decorated;
}

} // namespace webnest
