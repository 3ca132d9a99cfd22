/*
 * Collects the parts of one log line as text, each converted when appended (char data from UTF-8,
 * integers in decimal). On flush() or destruction it joins them with single spaces and calls log()
 * on the installed webnest::Logger directly, not through Qt's message handler. printable() escapes
 * outside text for use in such a line.
 */
#include "logging/LogLine.h"

#include "logging/Logger.h"

#include <QByteArray>

namespace {

bool isBidiOrSeparator(const ushort c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString LogLine::printable(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        const ushort c = ch.unicode();
        // Example: a line feed, 0x0A, becomes "%0A", and U+202E becomes "%u202E". Surrogate halves
        // lie above these ranges and pass unchanged.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            result += QLatin1Char('%') + QString::number(c, 16).rightJustified(2, QLatin1Char('0')).toUpper();
        else if (isBidiOrSeparator(c))
            result
                += QLatin1String("%u") + QString::number(c, 16).rightJustified(4, QLatin1Char('0')).toUpper();
        else
            result += ch;
    }
    return result;
}

LogLine::LogLine(int aType)
    : type(aType)
{
}

LogLine::~LogLine()
{
    flush();
}

LogLine &LogLine::append(const QString &text)
{
    parts.append(text);
    return *this;
}

LogLine &LogLine::append(const char *text)
{
    parts.append(QString::fromUtf8(text));
    return *this;
}

LogLine &LogLine::append(const QByteArray &text)
{
    parts.append(QString::fromUtf8(text));
    return *this;
}

LogLine &LogLine::append(int value)
{
    parts.append(QString::number(value));
    return *this;
}

LogLine &LogLine::append(unsigned int value)
{
    parts.append(QString::number(value));
    return *this;
}

LogLine &LogLine::append(long value)
{
    parts.append(QString::number(value));
    return *this;
}

LogLine &LogLine::append(unsigned long value)
{
    parts.append(QString::number(value));
    return *this;
}

LogLine &LogLine::append(long long value)
{
    parts.append(QString::number(value));
    return *this;
}

LogLine &LogLine::append(unsigned long long value)
{
    parts.append(QString::number(value));
    return *this;
}

void LogLine::flush()
{
    // A line with nothing appended logs nothing, not an empty line.
    if (parts.isEmpty())
        return;
    const QString line = parts.join(QLatin1Char(' '));
    // Cleared before logging, so the destructor after an explicit flush() does not log the line a
    // second time.
    parts.clear();
    if (webnest::Logger *logger = webnest::Logger::installedLogger())
        logger->log(static_cast<QtMsgType>(type), line, QString(), QString(), 0);
}
