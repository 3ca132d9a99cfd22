#include "logging/LogLine.h"

#include "logging/Logger.h"

#include <QByteArray>

LogLine::LogLine(int type)
    : type(type)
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
    if (parts.isEmpty())
        return;
    const QString line = parts.join(QLatin1Char(' '));
    parts.clear();
    if (webnest::Logger *logger = webnest::Logger::installedLogger())
        logger->log(static_cast<QtMsgType>(type), line, QString(), QString(), 0);
}
