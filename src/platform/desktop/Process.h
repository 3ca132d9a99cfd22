#pragma once

#include <QString>

namespace platform {

// TerminateProcess(GetCurrentProcess(), code): ends the process at once with the code (a parent
// sees its low 8 bits). The caller flushes its log first.
[[noreturn]] void terminateCurrentProcess(int code);

// Shows a folder in the desktop's file manager (for a file: its folder).
bool showInFileManager(const QString &path);

} // namespace platform
