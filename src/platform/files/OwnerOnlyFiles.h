#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Files and folders the process creates from now on are its owner's alone (umask 077).
void restrictNewFileModes();

// An existing folder becomes 0700 and, with `withFiles`, each regular file directly in it 0600; an
// existing file becomes 0600. Links are left alone. False when a mode could not be set.
bool makeOwnerOnly(const QString &path, bool withFiles = false);

// No core file and no attaching by other processes of the user: the process holds passwords and PINs.
void disableCoreDumps();

// The temporary folder as QDir::tempPath() gives it, resolved once per thread for each value of
// TMPDIR: resolving looks up every component of the path.
QString tempFolder();

// Writes `data` to a new owner-only file at `path`: an existing file or link of that name is replaced
// (by a new file renamed into its place), never written through. A reader may see the file before it
// is complete. False when the file could not be written; nothing is left behind then.
bool replaceWithPrivateFile(const QString &path, const QByteArray &data);

// Takes the name `path` for a file of this user's: makes an empty owner-only file there exclusively, or
// finds a regular file or link of this user's already there (replaceWithPrivateFile replaces it later).
// False when the name is held by another user or is something else (a folder, a pipe).
bool reservePrivateFile(const QString &path);

// Reads the file at `path` whole, not through a link, and deletes it. False when there is no such
// regular file or it cannot be read (it is left as it is then).
bool takeFile(const QString &path, QByteArray &data);

} // namespace platform
