#pragma once

#include <QString>

namespace platform {

// Shows a desktop notification through the session's notification service. Returns without
// waiting; false (and nothing shown) when no session bus or no notification service is there.
bool notifyDesktop(const QString &summary, const QString &body);

} // namespace platform
