#pragma once

#include <memory>

class ISiteApproval;
class QSystemTrayIcon;

// The service's icon in the desktop's notification area and its menu: the product version
// (disabled), the signing configuration, the log folder and quit. GUI thread only.
namespace Tray {

// The icon built by createTrayIcon, or nullptr.
QSystemTrayIcon *trayIcon();

// Builds the actions, the menu and the icon, and shows it. A plain click on the icon opens the
// configuration, as the menu's select-certificate entry does, with the approved sites of `approval`.
void createTrayIcon(std::shared_ptr<ISiteApproval> approval = nullptr);

// Builds the icon when the desktop has a notification area; otherwise logs that the service runs
// without one. Returns whether an icon was built.
bool createTrayIconIfAvailable(std::shared_ptr<ISiteApproval> approval = nullptr);

// While the service prepares its certificate the icon says so in its tooltip and the configuration
// cannot be opened yet; the tooltip goes once the service listens.
void setPreparing(bool preparing);

// Tells through the desktop's notifications, when it has them, that there is no icon and that the
// configuration opens from the menu entry.
void notifyNoTray();

// Hides and deletes the icon and its menu.
void destroyTrayIcon();

// The sign dialog in configuration mode, modal; while it is open a second call raises it and returns.
// It lists the sites `approval` has approved (none without one) and takes off those the user removed.
void openConfiguration(ISiteApproval *approval = nullptr);

// Shows the folder of the log files in the desktop's file manager.
void openLogFolder();

} // namespace Tray
