#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QApplication;
class QTranslator;
class WebServer;

// The process's start-up and shut-down: identity, logger, translators, the choice between server
// mode (at most two arguments) and command-line mode (more), and the order of tearing down.
namespace Startup {

inline constexpr char organizationName[] = "Dravinet";
inline constexpr char applicationName[] = "Ternvik client";
inline constexpr char applicationVersion[] = "0.1";
// The version shown to users (tray menu, browser script), apart from the application version.
inline constexpr char productVersion[] = "2.0 build 202101191227";

// The whole life of the process; main() returns its result.
int run(int argc, char **argv);

void setApplicationIdentity();

// "TernvikClient.log" for the server, "TernvikClient_gui.log" for a command-line (worker) run,
// in the writable application data folder.
QString logFilePath(bool worker);

// Rewrites the "logger" group of the settings store, creates the file logger on it and installs
// it, replacing the logger installed before. A folder or store that cannot be written leaves
// records on standard error and changes nothing else.
void configureLogger(bool worker);

// Destroys the installed logger, then its settings object.
void tearDownLogger();

void logStartLines(const QString &programPath);

// The application catalog from the embedded resources and Qt's own catalog of the same language
// (standard buttons, dialogs) from the "translations" folder beside the executable or else from
// Qt's installed translations, each installed when it loads.
struct Translators
{
    std::unique_ptr<QTranslator> application;
    std::unique_ptr<QTranslator> qt;
};
Translators installTranslators();

bool isCommandLineMode(const QStringList &arguments);

// The second argument of a server-mode start that opens the configuration once the service serves
// (the menu entry's action); a service that already runs opens it on every further start.
inline constexpr char settingsOption[] = "--settings";
bool wantsSettings(const QStringList &arguments);

// The lock that one running server holds in the user's runtime folder.
QString instanceLockPath();

// Each mode works with the controller start-up made over the service's context.
int runServerMode(QApplication &app, WebServer &controller);
int runCommandLineMode(WebServer &controller);

// Ends the process at once with `result` as its exit status, after flushing and closing the log.
// A parent process on Linux sees only the low 8 bits of the status (-1 reads as 255, -2 as 254).
[[noreturn]] void terminateProcess(int result);

} // namespace Startup
