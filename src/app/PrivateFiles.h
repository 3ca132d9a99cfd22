#pragma once

#include <QHash>

#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace Startup {

// Makes every file the process creates its owner's alone and brings the existing settings folder and
// file (which hold the server key), the log folder with its files and the platform root to owner-only
// modes. Runs before anything is read or written there.
void protectUserFiles();

// Server mode: no core dumps.
void protectServer();

// The listener's filter in server mode (a webnest::AcceptFilter): only connections from processes of
// the service's own user are served; refusals are logged by a RefusalLog.
std::function<bool(qintptr socketDescriptor)> ownUserConnections();

// The log lines of refused connections. Another account can connect thousands of times a second: the
// first refusal of an owner is logged at once, further ones at most once a minute per owner, with the
// number refused since that owner's previous line.
class RefusalLog
{
public:
    using Clock = std::function<qint64()>; // milliseconds, never going back

    static constexpr qint64 period = 60000;

    explicit RefusalLog(Clock clock = {});

    // One refused connection; no owner when the peer's owner could not be found.
    void refused(std::optional<uid_t> owner);

private:
    struct Owner
    {
        qint64 lastLine = 0;
        qint64 suppressed = 0; // refused since lastLine without a line
    };

    Clock clock;
    std::mutex mutex;
    QHash<qint64, Owner> owners; // by uid, -1 for an unknown owner
};

} // namespace Startup
