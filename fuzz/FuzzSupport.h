#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// Gives a fuzz target its own HOME, XDG folders, TMPDIR and platform root under a fresh folder of the
// temporary folder, as tests/hermetic.sh does for a test, so that the developer's settings, registered
// certificates and keys are never read or changed. Call before the application object exists; the
// folder is removed when the process exits normally. Empty when the folder could not be made.
QString makeHermeticEnvironment();

// A message handler for fuzz targets: drops every message (the code under test logs freely) and
// aborts on a fatal one, so that libFuzzer reports it as a crash.
void dropMessages(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Prints the fault to standard error and aborts.
[[noreturn]] void abortWithFault(const QString &fault);

// Runs a driver over one input (`run` answers a fault text, empty when the input was handled well)
// and aborts with the text on a fault, so that libFuzzer keeps the input.
template <typename Driver> void runOrAbort(Driver &driver, const uint8_t *data, size_t size)
{
    const QString fault = driver.run(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    if (!fault.isEmpty())
        abortWithFault(fault);
}
