// libFuzzer entry: arbitrary bytes through a loopback socket into the HTTP request parser.

#include "FuzzSupport.h"
#include "HttpRequestFeeder.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {
QCoreApplication *application = nullptr;
HttpRequestFeeder *feeder = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(&dropMessages);
    application = new QCoreApplication(*argc, *argv);
    feeder = new HttpRequestFeeder;
    if (!feeder->isReady())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    feeder->feed(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
