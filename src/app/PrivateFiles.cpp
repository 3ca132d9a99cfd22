/*
 * Narrows who can reach the user's files and the server. New files get owner-only modes, the
 * settings store, the data folder and the platform root are tightened, core dumps are switched off
 * in server mode, and the listener's filter passes only peers owned by the process's effective
 * user. Refused peers go to one RefusalLog shared by every copy of the filter, which limits their
 * warning lines per owner under its own mutex.
 */
#include "app/PrivateFiles.h"

#include "logging/LogLine.h"
#include "platform/files/OwnerOnlyFiles.h"
#include "platform/files/PeerCredentials.h"
#include "platform/files/PlatformRoot.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <chrono>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace Startup {

void protectUserFiles()
{
    platform::restrictNewFileModes();
    // The default QSettings path comes from the organization and application names, so the
    // identity must be set before this runs.
    const QString settingsFile = QSettings().fileName();
    platform::makeOwnerOnly(QFileInfo(settingsFile).path());
    platform::makeOwnerOnly(settingsFile);
    platform::makeOwnerOnly(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation), true);
    platform::makeOwnerOnly(platform::platformRoot());
}

void protectServer()
{
    platform::disableCoreDumps();
}

std::function<bool(qintptr socketDescriptor)> ownUserConnections()
{
    // The effective uid is read once, when the filter is made; each call compares the peer's owner
    // with it.
    const uid_t self = ::geteuid();
    // Shared by every copy of the returned function, so the once-a-minute limit holds across all
    // of them.
    auto refusals = std::make_shared<RefusalLog>();
    // Every account of the machine can reach the loopback port; only the user's own programs (the
    // browsers among them) may list certificates or ask for signatures.
    return [self, refusals](qintptr socketDescriptor) {
        const std::optional<uid_t> owner = platform::peerSocketOwner(socketDescriptor);
        if (owner && *owner == self)
            return true;
        // A peer whose owner cannot be found is refused as well and counted under its own key.
        refusals->refused(owner);
        return false;
    };
}

RefusalLog::RefusalLog(Clock aClock)
    : clock(aClock ? std::move(aClock) : [] {
        using namespace std::chrono;
        // Steady clock, so the period does not move when the wall clock is changed.
        return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    })
{
}

void RefusalLog::refused(std::optional<uid_t> owner)
{
    // Uids are unsigned, so widening them to qint64 keeps every one apart from -1.
    const qint64 key = owner ? qint64(*owner) : -1;
    qint64 suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const qint64 now = clock();
        // Owners with nothing left to report are forgotten after a period: their next refusal is logged
        // at once anyway.
        for (auto it = owners.begin(); it != owners.end();)
            it = now - it->lastLine >= period && it->suppressed == 0 ? owners.erase(it) : std::next(it);
        const auto found = owners.find(key);
        // A line at 0 and refusals at 10 s and 30 s leave suppressed at 2. A refusal at 61 s is
        // logged with "(2 more …)", and the entry becomes {61000, 0}.
        if (found != owners.end() && now - found->lastLine < period) {
            ++found->suppressed;
            return;
        }
        if (found != owners.end())
            suppressed = found->suppressed;
        // Replaces the old entry, which resets its suppressed count.
        owners.insert(key, Owner { now, 0 });
    }
    // Built after the mutex is released, so writing the line holds up no other refusal.
    LogLine line(QtWarningMsg);
    if (owner)
        line << "Refused a connection from uid" << qulonglong(*owner);
    else
        line << "Refused a connection from an unknown owner";
    if (suppressed > 0)
        line << QStringLiteral("(%1 more refused since the previous line)").arg(suppressed);
}

} // namespace Startup
