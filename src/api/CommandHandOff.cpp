#include "api/CommandHandOff.h"

#include "api/CommandResult.h"
#include "api/RequestMapper.h"
#include "api/WebServer.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/PrivateFiles.h"
#include "signing/RequestSite.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

using webnest::HttpRequest;
using webnest::HttpResponse;

QString answerFilePath(const QString &key)
{
    return platform::tempFolder() + QLatin1Char('/') + key;
}

bool isCommandKey(const QString &key)
{
    static const QRegularExpression pattern(QStringLiteral(
        "\\A\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}\\z"));
    return pattern.match(key).hasMatch();
}

namespace {

// QDataStream's form of a QByteArray: a big-endian 32-bit length (all ones for a null array), then
// the bytes. Written and read here straight into and out of the segment, without a stream's copies.
constexpr quint32 nullLength = 0xFFFFFFFFu;

void writeBlockContent(char *data, const QByteArray &body)
{
    qToBigEndian<quint32>(body.isNull() ? nullLength : quint32(body.size()), data);
    std::copy_n(body.constData(), body.size(), data + 4);
}

// The body in a segment of `size` bytes, as a view on them; null when the length is that of a null
// array or runs past the segment (which may be larger than what was written).
QByteArray blockContent(const char *data, qint64 size)
{
    if (size < 4)
        return QByteArray();
    const quint32 length = qFromBigEndian<quint32>(data);
    if (length == nullLength || qint64(length) > size - 4)
        return QByteArray();
    return QByteArray::fromRawData(data + 4, int(length));
}

} // namespace

bool writeRequestBlock(QSharedMemory &block, const QByteArray &body)
{
    if (block.isAttached())
        block.detach();
    if (quint64(body.size()) >= nullLength)
        return false;
    if (!block.create(4 + body.size(), QSharedMemory::ReadWrite))
        return false;
    block.lock();
    writeBlockContent(static_cast<char *>(block.data()), body);
    block.unlock();
    return true;
}

bool writeRequestBlock(platform::SharedBlock &block, const QString &key, const QByteArray &body)
{
    if (quint64(body.size()) >= nullLength || !block.create(key, 4 + body.size()))
        return false;
    writeBlockContent(block.data(), body);
    return true;
}

bool readRequestBlock(QSharedMemory &block, QByteArray &body)
{
    if (!block.attach(QSharedMemory::ReadWrite))
        return false;
    block.lock();
    body = blockContent(static_cast<const char *>(block.constData()), block.size());
    body.detach(); // a copy of its own before the segment goes
    block.unlock();
    block.detach();
    return true;
}

bool RequestBody::attach(const QString &key)
{
    release();
    if (!block.attach(key, true))
        return false;
    body = blockContent(block.constData(), block.size());
    return true;
}

void RequestBody::release()
{
    body = QByteArray();
    block.unmap();
}

bool writeAnswerFile(const QString &key, const QByteArray &answer)
{
    // A new owner-only file renamed into place: the name may be known to other users of the temporary
    // folder, who must neither read the answer nor redirect the write through a link.
    return platform::replaceWithPrivateFile(answerFilePath(key), answer);
}

bool readAnswerFile(const QString &key, QByteArray &answer)
{
    return platform::takeFile(answerFilePath(key), answer);
}

int runCommand(const QStringList &arguments)
{
    WebServer *controller = WebServer::instance();
    int result = toInt(CommandResult::NotInvoked);
    // A sender that cannot be told: no site.
    if (!controller
        || !QMetaObject::invokeMethod(
            controller,
            [controller, arguments]() {
                return controller->execCommandFrom(arguments, Ternvik::RequestSite());
            },
            Qt::BlockingQueuedConnection, &result))
        return toInt(CommandResult::NotInvoked);
    return result;
}

Ternvik::RequestSite requestSite(const HttpRequest &request)
{
    const QList<QByteArray> origins = request.getHeaders("origin");
    const QList<QByteArray> referers = request.getHeaders("referer");
    if (origins.size() > 1 || (origins.isEmpty() && referers.size() > 1))
        return Ternvik::RequestSite();
    return Ternvik::RequestSite::fromHeaders(origins.value(0), referers.value(0));
}

void handOff(const QString &path, HttpRequest &request, HttpResponse &response)
{
    // The segment behind a key is found through a key file in the temporary folder; when many
    // commands come and go, a new key file can briefly map to a segment or semaphore that another
    // key still holds, and creating fails. Any fresh key will do, so a few are tried.
    QString key;
    int result = toInt(CommandResult::NotInvoked);
    QByteArray body = request.takeBody();
    {
        platform::SharedBlock block;
        bool written = false;
        QStringList collidedKeyFiles;
        for (int attempt = 0; attempt < 8 && !written; ++attempt) {
            key = QUuid::createUuid().toString();
            written = writeRequestBlock(block, key, body);
            if (!written && block.error() == platform::SharedBlock::Error::AlreadyExists)
                collidedKeyFiles << block.keyFile();
        }
        // The key file of a segment that already exists is kept until the next key file is made. These
        // keys are fresh UUIDs of ours, so the files are ours too; they go only now, so that every
        // attempt gets a key file with another inode (the System V key is made from the inode).
        for (const QString &file : qAsConst(collidedKeyFiles))
            QFile::remove(file);
        // The block holds the body now; the request's copy goes before the command runs. This side's
        // mapping goes to the command's reader in this process, which need not map the segment again
        // (the segment stays until the block goes).
        body = QByteArray();
        block.lendMapping();
        if (!written) {
            RequestMapper::writeStatus(response, 507, "Error attach shared memory buffer");
            return;
        }

        // The site travels beside the block, whose format the command-line mode reads.
        WebServer *controller = WebServer::instance();
        result = controller ? controller->execCommandFromConnection({ path, key }, requestSite(request))
                            : toInt(CommandResult::NotInvoked);
        // The block, its segment and its key files go here, before the client can see an answer.
    }

    if (result != toInt(CommandResult::Success)) {
        // A failed command leaves an empty answer file; nobody reads it.
        QFile::remove(answerFilePath(key));
        if (result == toInt(CommandResult::ServiceUnavailable))
            RequestMapper::writeStatus(response, 503, "SERVICE_UNAVAILABLE");
        else if (result == toInt(CommandResult::GatewayTimeout))
            RequestMapper::writeStatus(response, 504, "GATEWAY_TIMEOUT");
        else
            RequestMapper::writeStatus(response, 500, "INTERNAL_SERVER_ERROR");
        return;
    }
    QByteArray answer;
    if (!readAnswerFile(key, answer)) {
        RequestMapper::writeStatus(response, 507, "Error attach answer shared memory buffer");
        return;
    }
    RequestMapper::writeJson(response, answer);
}
