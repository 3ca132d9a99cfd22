#include "api/CommandHandOff.h"

#include "api/CommandResult.h"
#include "api/RequestMapper.h"
#include "api/WebServer.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "signing/RequestSite.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>
#include <QUuid>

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

bool writeRequestBlock(QSharedMemory &block, const QByteArray &body)
{
    if (block.isAttached())
        block.detach();
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream stream(&buffer);
    stream << body;
    const QByteArray &data = buffer.data();
    if (!block.create(data.size(), QSharedMemory::ReadWrite))
        return false;
    block.lock();
    std::copy_n(
        data.constData(), std::min<qint64>(block.size(), data.size()), static_cast<char *>(block.data()));
    block.unlock();
    return true;
}

bool readRequestBlock(QSharedMemory &block, QByteArray &body)
{
    if (!block.attach(QSharedMemory::ReadWrite))
        return false;
    block.lock();
    // The segment may be larger than what was written; the stream stops after the byte array, and a
    // length that runs past the segment leaves the stream failed and the body empty.
    QByteArray data = QByteArray::fromRawData(static_cast<const char *>(block.constData()), block.size());
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream >> body;
    if (stream.status() != QDataStream::Ok)
        body.clear();
    else
        body.detach();
    block.unlock();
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

namespace {

// The site of a browser request; a header given twice names none.
Ternvik::RequestSite requestSite(const HttpRequest &request)
{
    const QList<QByteArray> origins = request.getHeaders("origin");
    const QList<QByteArray> referers = request.getHeaders("referer");
    if (origins.size() > 1 || (origins.isEmpty() && referers.size() > 1))
        return Ternvik::RequestSite();
    return Ternvik::RequestSite::fromHeaders(origins.value(0), referers.value(0));
}

} // namespace

void handOff(const QString &path, HttpRequest &request, HttpResponse &response)
{
    // The segment behind a key is found through a key file in the temporary folder; when many
    // commands come and go, a new key file can briefly map to a segment or semaphore that another
    // key still holds, and creating fails. Any fresh key will do, so a few are tried.
    QString key;
    int result = toInt(CommandResult::NotInvoked);
    {
        QSharedMemory block;
        bool written = false;
        QStringList collidedKeyFiles;
        for (int attempt = 0; attempt < 8 && !written; ++attempt) {
            key = QUuid::createUuid().toString();
            block.setKey(key);
            written = writeRequestBlock(block, request.getBody());
            if (!written && block.error() == QSharedMemory::AlreadyExists)
                collidedKeyFiles << block.nativeKey();
        }
        // Qt keeps the key file it made when the segment behind it already exists. These keys are
        // fresh UUIDs of ours, so the files are ours too; they go only now, so that every attempt
        // gets a key file with another inode (the System V key is made from the inode).
        for (const QString &file : qAsConst(collidedKeyFiles))
            QFile::remove(file);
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
