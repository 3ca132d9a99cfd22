#include "logging/TimestampFormat.h"

#include <limits>

namespace webnest {

namespace {

constexpr qint64 msecsPerDay = 86400000;
constexpr qint64 julianDayOfEpoch = 2440588; // 1970-01-01

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Offset of local time from UTC at an instant, in milliseconds. Asking the C library for the time
// zone checks the zone file on disk each time, so the answer is kept for the rest of the second
// (per thread, as the logger formats on the logging threads).
qint64 localOffsetMsecs(qint64 msecsSinceEpoch)
{
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local qint64 cachedOffset = 0;
    const qint64 second = floorDiv(msecsSinceEpoch, 1000);
    if (second != cachedSecond) {
        cachedOffset
            = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime).offsetFromUtc()) * 1000;
        cachedSecond = second;
    }
    return cachedOffset;
}

void putNumber(QChar *&out, int value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = QLatin1Char(static_cast<char>('0' + value % 10));
        value /= 10;
    }
    out += digits;
}

// Whether every letter run of the pattern is one of the fields formatted directly, and whether
// a date field is among them.
bool isSimplePattern(const QString &format, bool &needsDate)
{
    const QChar *pattern = format.constData();
    const int length = format.size();
    needsDate = false;
    for (int i = 0; i < length;) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('\''))
            return false;
        if (!c.isLetter()) {
            ++i;
            continue;
        }
        int run = 1;
        while (i + run < length && pattern[i + run] == c)
            ++run;
        const char letter = c.toLatin1();
        const bool known = (letter == 'y' && run == 4) || (letter == 'M' && run == 2)
            || (letter == 'd' && run == 2) || (letter == 'h' && run == 2) || (letter == 'm' && run == 2)
            || (letter == 's' && run == 2) || (letter == 'z' && run == 3);
        if (!known)
            return false;
        needsDate = needsDate || letter == 'y' || letter == 'M' || letter == 'd';
        i += run;
    }
    return true;
}

} // namespace

QString formatLocalTimestamp(const QDateTime &dateTime, const QString &format)
{
    if (!dateTime.isValid())
        return dateTime.toLocalTime().toString(format);

    // Lines come in bursts within one millisecond: keep the last text of this thread. Only the
    // direct formatting below stores one, so a hit needs no second look at the pattern.
    thread_local qint64 lastInstant = std::numeric_limits<qint64>::min();
    thread_local QString lastFormat;
    thread_local QString lastText;
    const qint64 utc = dateTime.toMSecsSinceEpoch();
    if (utc == lastInstant && (format.isSharedWith(lastFormat) || format == lastFormat))
        return lastText;

    bool needsDate = false;
    if (!isSimplePattern(format, needsDate))
        return dateTime.toLocalTime().toString(format);

    const qint64 local = utc + localOffsetMsecs(utc);
    const qint64 day = floorDiv(local, msecsPerDay);
    const int msecOfDay = static_cast<int>(local - day * msecsPerDay);

    int year = 0, month = 0, dayOfMonth = 0;
    if (needsDate) {
        QDate::fromJulianDay(day + julianDayOfEpoch).getDate(&year, &month, &dayOfMonth);
        if (year < 1000 || year > 9999)
            return dateTime.toLocalTime().toString(format);
    }

    const int length = format.size();
    const QChar *pattern = format.constData();
    QString text(length, Qt::Uninitialized);
    QChar *out = text.data();
    for (int i = 0; i < length;) {
        const QChar c = pattern[i];
        if (!c.isLetter()) {
            *out++ = c;
            ++i;
            continue;
        }
        switch (c.toLatin1()) {
        case 'y':
            putNumber(out, year, 4);
            i += 4;
            break;
        case 'M':
            putNumber(out, month, 2);
            i += 2;
            break;
        case 'd':
            putNumber(out, dayOfMonth, 2);
            i += 2;
            break;
        case 'h':
            putNumber(out, msecOfDay / 3600000, 2);
            i += 2;
            break;
        case 'm':
            putNumber(out, msecOfDay / 60000 % 60, 2);
            i += 2;
            break;
        case 's':
            putNumber(out, msecOfDay / 1000 % 60, 2);
            i += 2;
            break;
        default: // 'z'
            putNumber(out, msecOfDay % 1000, 3);
            i += 3;
            break;
        }
    }
    lastInstant = utc;
    lastFormat = format;
    lastText = text;
    return text;
}

} // namespace webnest
