#pragma once

#include <QDateTime>
#include <QString>

namespace webnest {

// The same text as dateTime.toLocalTime().toString(format). Patterns made only of "yyyy", "MM",
// "dd", "hh", "mm", "ss", "zzz" and characters that are neither letters nor quotes (the logger's
// usual ones) are formatted directly, several times faster than through QDateTime; any other
// pattern goes to Qt.
QString formatLocalTimestamp(const QDateTime &dateTime, const QString &format);

} // namespace webnest
