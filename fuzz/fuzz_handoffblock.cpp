// libFuzzer entry: arbitrary bytes as a request block or an answer file of the hand-off, read by the
// hand-off's own readers. With TERNVIK_FUZZ_WRITE_SEEDS=<folder> it writes seed inputs made by the
// block writer into that folder and exits.

#include "FuzzSupport.h"
#include "HandOffBlockDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
QCoreApplication *application = nullptr;
HandOffBlockDriver *driver = nullptr;

// Each seed is the selector byte that run() reads first, then the content; false when the file
// cannot be opened or written.
bool writeSeed(const QDir &folder, const QString &name, char selector, const QByteArray &content)
{
    QFile file(folder.filePath(name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(QByteArray(1, selector) + content) >= 0;
}

int writeSeeds(const QString &path)
{
    const QDir folder(path);
    // The same sign body seeds both the raw block and the written block, so both paths start from
    // one request.
    const QByteArray sign = R"({"hashAlg":"sha256","data":[["aGVsbG8=",0,1,""]]})";
    const QByteArray genkey = R"({"algorithm":"rsa","hash":"sha256","subject":{"CN":"A"},"serial":1})";
    bool written = true;
    written &= writeSeed(folder, QStringLiteral("block_sign"), 0, HandOffBlockDriver::blockImage(sign));
    written &= writeSeed(folder, QStringLiteral("block_genkey"), 0, HandOffBlockDriver::blockImage(genkey));
    // An empty body and a null body, which the block's length field tells apart.
    written &= writeSeed(folder, QStringLiteral("block_empty_body"), 0, HandOffBlockDriver::blockImage(""));
    written &= writeSeed(
        folder, QStringLiteral("block_null_body"), 0, HandOffBlockDriver::blockImage(QByteArray()));
    written &= writeSeed(folder, QStringLiteral("written_sign"), 1, sign);
    // Selector 2 makes the rest an answer file's content: a sign answer here, an empty certificate
    // list next.
    written &= writeSeed(folder, QStringLiteral("answer_sign"), 2, R"({"sign":["MEUC"],"params":{}})");
    written &= writeSeed(folder, QStringLiteral("answer_certificates"), 2, "[\n]\n");
    // Every seed is tried even after one fails, and the exit status is 1 if any of them failed.
    return written ? 0 : 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const QByteArray seeds = qgetenv("TERNVIK_FUZZ_WRITE_SEEDS");
    if (makeHermeticEnvironment().isEmpty())
        std::abort();
    qInstallMessageHandler(&dropMessages);
    application = new QCoreApplication(*argc, *argv);
    // In seed mode the process exits with the status of writeSeeds before any driver is made, so
    // no input is ever run.
    if (!seeds.isEmpty())
        std::exit(writeSeeds(QFile::decodeName(seeds)));
    driver = new HandOffBlockDriver;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    runOrAbort(*driver, data, size);
    return 0;
}
