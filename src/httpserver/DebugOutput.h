#pragma once

#include <QLoggingCategory>

namespace webnest {

// Whether qDebug output is wanted at all. Debug lines on the path of every request are formatted
// only then: with debug output off, formatting them would cost a good share of a keep-alive
// request.
inline bool debugOutputEnabled()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

} // namespace webnest
