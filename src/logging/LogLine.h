#pragma once

#include <QString>
#include <QStringList>

class QByteArray;

// Collects the pieces of one log line and hands them, joined by one blank, to the installed
// logger (webnest::Logger) with empty file and function names and line 0. Without an installed
// logger the line is discarded. The destructor flushes what is left, so
//     LogLine(QtInfoMsg) << "Start from: " << path;
// writes one line.
class LogLine
{
public:
    // type: QtMsgType number (0 debug, 1 warning, 2 critical, 3 fatal, 4 info)
    explicit LogLine(int type);
    ~LogLine();

    LogLine(const LogLine &) = delete;
    LogLine &operator=(const LogLine &) = delete;

    LogLine &append(const QString &text);
    LogLine &append(const char *text);
    LogLine &append(const QByteArray &text);
    LogLine &append(int value);
    LogLine &append(unsigned int value);
    LogLine &append(long value);
    LogLine &append(unsigned long value);
    LogLine &append(long long value);
    LogLine &append(unsigned long long value);

    template <typename T> LogLine &operator<<(const T &value) { return append(value); }
    LogLine &operator<<(const char *text) { return append(text); }

    void flush();

    // Text from outside (a page, a request) made safe for one log line: control characters (C0,
    // DEL, C1) become %XX and line separators and bidirectional formatting characters %uXXXX, so
    // that it can neither start a line of its own nor reorder what a reader sees.
    static QString printable(const QString &text);

private:
    int type;
    QStringList parts;
};
