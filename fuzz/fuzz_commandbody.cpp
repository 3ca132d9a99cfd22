// libFuzzer entry: arbitrary bytes as the body of a browser command, run through the controller's
// command table with every question to the user refused.

#include "CommandBodyDriver.h"
#include "FuzzSupport.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
QCoreApplication *application = nullptr;
CommandBodyDriver *driver = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (makeHermeticEnvironment().isEmpty())
        std::abort();
    qInstallMessageHandler(&dropMessages);
    application = new QCoreApplication(*argc, *argv);
    driver = new CommandBodyDriver;
    if (!driver->isReady())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    runOrAbort(*driver, data, size);
    return 0;
}
