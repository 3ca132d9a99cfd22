#pragma once

class QSystemTrayIcon;

// The service's icon in the desktop's notification area and its menu: the product version
// (disabled), the signing configuration, the log folder and quit. GUI thread only.
namespace Tray {

// The icon built by createTrayIcon, or nullptr.
QSystemTrayIcon *trayIcon();

// Builds the actions, the menu and the icon, and shows it. A plain click on the icon opens the
// configuration, as the menu's select-certificate entry does.
void createTrayIcon();

// Builds the icon when the desktop has a notification area; otherwise logs that the service runs
// without one. Returns whether an icon was built.
bool createTrayIconIfAvailable();

// Hides and deletes the icon and its menu.
void destroyTrayIcon();

// The sign dialog in configuration mode, modal; while it is open a second call returns at once.
void openConfiguration();

// Shows the folder of the log files in the desktop's file manager.
void openLogFolder();

} // namespace Tray
