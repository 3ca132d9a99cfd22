#pragma once

#include <QString>
#include <QtGlobal>

// Gives a fuzz target its own HOME, XDG folders, TMPDIR and platform root under a fresh folder of the
// temporary folder, as tests/hermetic.sh does for a test, so that the developer's settings, registered
// certificates and keys are never read or changed. Call before the application object exists; the
// folder is removed when the process exits normally. Empty when the folder could not be made.
QString makeHermeticEnvironment();

// A message handler for fuzz targets: drops every message (the code under test logs freely) and
// aborts on a fatal one, so that libFuzzer reports it as a crash.
void dropMessages(QtMsgType type, const QMessageLogContext &context, const QString &message);
