#pragma once

#include <QString>

namespace platform {

// Hands a notification to the desktop's notification service on the user's session bus and returns
// without waiting for it. Returns false (and shows nothing) when there is no session bus to reach or
// no notification service on it; a refusal by the service is logged at info level.
bool showDesktopNotification(
    const QString &application, const QString &iconName, const QString &summary, const QString &body);

} // namespace platform
