#include "HandOffBlockDriver.h"

#include "FreshBlockKey.h"
#include "ScriptedServer.h"
#include "api/CommandHandOff.h"
#include "api/CommandResult.h"
#include "api/WebServer.h"
#include "signing/RequestSite.h"

#include <QFile>
#include <QSharedMemory>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

namespace {

// What the command table does once it has read the block: nothing but report that it did.
constexpr int blockFound = 7;

// The body a block of this content holds: a big-endian length and that many bytes; a length of all
// ones (a null array) or one running past the block gives an empty body.
QByteArray expectedBody(const QByteArray &content)
{
    if (content.size() < 4)
        return QByteArray();
    const quint32 length = qFromBigEndian<quint32>(content.constData());
    if (length == 0xFFFFFFFFu || qint64(length) > content.size() - 4)
        return QByteArray();
    return content.mid(4, int(length));
}

} // namespace

HandOffBlockDriver::HandOffBlockDriver()
    : context(std::make_unique<ServiceContext>(ServiceContext::Parts {}))
    , controller(std::make_unique<ScriptedServer>(*context,
          [](Command, const QByteArray &) {
              return CommandAnswer { static_cast<CommandResult>(blockFound), QByteArray() };
          }))
    , key(QUuid::createUuid().toString())
{
}

HandOffBlockDriver::~HandOffBlockDriver() = default;

QString HandOffBlockDriver::run(const QByteArray &input)
{
    if (input.isEmpty())
        return QString();
    switch (quint8(input.at(0)) % 3) {
    case 0:
        return runBlock(input.mid(1));
    case 1:
        return runWrittenBlock(input.mid(1));
    default:
        return runAnswerFile(input.mid(1));
    }
}

QByteArray HandOffBlockDriver::blockImage(const QByteArray &body)
{
    QSharedMemory block(QUuid::createUuid().toString());
    if (!writeRequestBlock(block, body))
        return QByteArray();
    block.lock();
    const QByteArray image(static_cast<const char *>(block.constData()), block.size());
    block.unlock();
    return image;
}

QString HandOffBlockDriver::runBlock(const QByteArray &content)
{
    QSharedMemory writer;
    // A segment cannot be empty: no content stands for a sender that made no block.
    if (!content.isEmpty()) {
        const int size = content.size();
        if (!makeBlockWithFreshKey(writer, key, [size](QSharedMemory &fresh) { return fresh.create(size); }))
            return QStringLiteral("the block could not be made: %1").arg(writer.errorString());
        writer.lock();
        std::copy_n(content.constData(), content.size(), static_cast<char *>(writer.data()));
        writer.unlock();
    }

    // The service's own reader: the block mapped in place, no lock taken.
    RequestBody reader;
    const bool read = reader.attach(key);
    const QByteArray &body = reader.bytes();
    if (read != !content.isEmpty())
        return QStringLiteral("the block reader found %1 block").arg(read ? "a missing" : "no");
    if (read && body != expectedBody(content))
        return QStringLiteral("the block reader read %1 bytes, the block holds %2")
            .arg(body.size())
            .arg(expectedBody(content).size());

    // The command table reads the same block before it runs a command; the certificate list only
    // looks for it.
    const int expected = content.isEmpty() ? toInt(CommandResult::NoRequestBlock) : blockFound;
    for (const char *path : { "/sign", "/certificates" }) {
        const int result = controller->execCommandFrom({ QLatin1String(path), key }, Ternvik::RequestSite());
        QFile::remove(answerFilePath(key));
        if (result != expected)
            return QStringLiteral("%1 returned %2 for the block").arg(QLatin1String(path)).arg(result);
    }
    return QString();
}

QString HandOffBlockDriver::runWrittenBlock(const QByteArray &body)
{
    QSharedMemory writer;
    if (!makeBlockWithFreshKey(
            writer, key, [&body](QSharedMemory &fresh) { return writeRequestBlock(fresh, body); }))
        return QStringLiteral("the block writer failed: %1").arg(writer.errorString());
    RequestBody reader;
    if (!reader.attach(key))
        return QStringLiteral("the block reader found no block");
    const QByteArray &read = reader.bytes();
    if (read != body)
        return QStringLiteral("the block reader read %1 bytes of %2 written")
            .arg(read.size())
            .arg(body.size());
    return QString();
}

QString HandOffBlockDriver::runAnswerFile(const QByteArray &content)
{
    QFile file(answerFilePath(key));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return QStringLiteral("the answer file could not be written");
    file.close();
    QByteArray answer;
    if (!readAnswerFile(key, answer))
        return QStringLiteral("the answer file was not read");
    if (answer != content)
        return QStringLiteral("the answer read has %1 bytes, the file %2")
            .arg(answer.size())
            .arg(content.size());
    if (QFile::exists(answerFilePath(key)))
        return QStringLiteral("the answer file was left behind");
    // The writer's file reads back the same.
    if (!writeAnswerFile(key, content) || !readAnswerFile(key, answer) || answer != content)
        return QStringLiteral("the written answer did not read back");
    if (QFile::exists(answerFilePath(key)))
        return QStringLiteral("the written answer file was left behind");
    return QString();
}
