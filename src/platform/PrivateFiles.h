#pragma once

#include <QString>

namespace platform {

// Files and folders the process creates from now on are its owner's alone (umask 077).
void restrictNewFileModes();

// An existing folder becomes 0700 and, with `withFiles`, each regular file directly in it 0600; an
// existing file becomes 0600. Links are left alone. False when a mode could not be set.
bool makeOwnerOnly(const QString &path, bool withFiles = false);

// No core file and no attaching by other processes of the user: the process holds passwords and PINs.
void disableCoreDumps();

} // namespace platform
