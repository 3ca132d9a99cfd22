#include "api/CommandHandOff.h"

#include "api/CommandResult.h"
#include "api/RequestMapper.h"
#include "api/WebServer.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "signing/RequestSite.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

using webnest::HttpRequest;
using webnest::HttpResponse;

QString answerFilePath(const QString &key)
{
    return QDir::tempPath() + QDir::separator() + key;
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
    auto *data = static_cast<uchar *>(block.data());
    qToBigEndian<quint32>(body.isNull() ? nullLength : quint32(body.size()), data);
    std::copy_n(body.constData(), body.size(), data + 4);
    block.unlock();
    return true;
}

bool readRequestBlock(QSharedMemory &block, QByteArray &body)
{
    if (!block.attach(QSharedMemory::ReadWrite))
        return false;
    block.lock();
    // The segment may be larger than what was written; a length that runs past it leaves the body
    // empty.
    body.clear();
    const qint64 size = block.size();
    const auto *data = static_cast<const uchar *>(block.constData());
    if (size >= 4) {
        const quint32 length = qFromBigEndian<quint32>(data);
        if (length != nullLength && qint64(length) <= size - 4)
            body = QByteArray(reinterpret_cast<const char *>(data + 4), int(length));
    }
    block.unlock();
    block.detach();
    return true;
}

bool requestBlockExists(QSharedMemory &block)
{
    if (!block.attach(QSharedMemory::ReadOnly))
        return false;
    block.detach();
    return true;
}

bool writeAnswerFile(const QString &key, const QByteArray &answer)
{
    // A new owner-only file renamed into place: the name may be known to other users of the temporary
    // folder, who must neither read the answer nor redirect the write through a link.
    QTemporaryFile file(QDir::tempPath() + QDir::separator() + QStringLiteral("ternvik-answer-XXXXXX"));
    if (!file.open() || file.write(answer) != answer.size() || !file.flush())
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString path = answerFilePath(key);
    QFile::remove(path);
    if (!file.rename(path))
        return false;
    file.setAutoRemove(false);
    return true;
}

bool readAnswerFile(const QString &key, QByteArray &answer)
{
    QFile file(answerFilePath(key));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    answer = file.readAll();
    file.close();
    file.remove();
    return true;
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
        QSharedMemory block;
        bool written = false;
        QStringList collidedKeyFiles;
        for (int attempt = 0; attempt < 8 && !written; ++attempt) {
            key = QUuid::createUuid().toString();
            block.setKey(key);
            written = writeRequestBlock(block, body);
            if (!written && block.error() == QSharedMemory::AlreadyExists)
                collidedKeyFiles << block.nativeKey();
        }
        // Qt keeps the key file it made when the segment behind it already exists. These keys are
        // fresh UUIDs of ours, so the files are ours too; they go only now, so that every attempt
        // gets a key file with another inode (the System V key is made from the inode).
        for (const QString &file : qAsConst(collidedKeyFiles))
            QFile::remove(file);
        // The block holds the body now; the request's copy goes before the command runs.
        body = QByteArray();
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
