#include "app/PrivateFiles.h"

#include "httpserver/HttpListener.h"
#include "logging/LogLine.h"
#include "platform/PeerCredentials.h"
#include "platform/PlatformRoot.h"
#include "platform/PrivateFiles.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <unistd.h>

namespace Startup {

void protectUserFiles()
{
    platform::restrictNewFileModes();
    const QString settingsFile = QSettings().fileName();
    platform::makeOwnerOnly(QFileInfo(settingsFile).path());
    platform::makeOwnerOnly(settingsFile);
    platform::makeOwnerOnly(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation), true);
    platform::makeOwnerOnly(platform::platformRoot());
}

void protectServer()
{
    platform::disableCoreDumps();
    const uid_t self = ::geteuid();
    // Every account of the machine can reach the loopback port; only the user's own programs (the
    // browsers among them) may list certificates or ask for signatures.
    webnest::installAcceptFilter([self](qintptr socketDescriptor) {
        const std::optional<uid_t> owner = platform::peerSocketOwner(socketDescriptor);
        if (owner && *owner == self)
            return true;
        if (owner)
            LogLine(QtWarningMsg) << "Refused a connection from uid" << qulonglong(*owner);
        else
            LogLine(QtWarningMsg) << "Refused a connection from an unknown owner";
        return false;
    });
}

} // namespace Startup
