#include "api/CommandHandOff.h"

#include "api/CommandResult.h"
#include "platform/files/OwnerOnlyFiles.h"
#include "signing/RequestSite.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <condition_variable>
#include <utility>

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

bool reserveAnswerFile(const QString &key)
{
    return platform::reservePrivateFile(answerFilePath(key));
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

// One connection thread's wait for its job. Guarded by its own mutex; the finish of a job may come
// after the caller was let go, and then changes nothing.
struct CommandHandOff::PendingCall
{
    Job job;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    CommandAnswer answer;

    bool finish(CommandAnswer value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return false;
        finished = true;
        answer = std::move(value);
        done.notify_all();
        return true;
    }

    bool isFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }
};

CommandHandOff::CommandHandOff(Runner aRunner, QObject *parent)
    : QObject(parent)
    , runner(std::move(aRunner))
{
}

CommandHandOff::~CommandHandOff()
{
    close();
}

CommandAnswer CommandHandOff::execute(Command command, QByteArray body, const Ternvik::RequestSite &site)
{
    const Clock::time_point arrived = Clock::now();
    return call([this, command, body, site, arrived](const Finish &finish) mutable {
        RequestBody request(std::exchange(body, QByteArray()));
        finish(runner(command, request, site, arrived));
    });
}

CommandAnswer CommandHandOff::call(Job job)
{
    auto pending = std::make_shared<PendingCall>();
    pending->job = std::move(job);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!accepting)
            return CommandAnswer();
        queued.push_back(pending);
        waiting.push_back(pending);
    }
    // One wake-up per call, carrying nothing: a job that opens a dialog runs a nested event loop, in
    // which the next call starts, as queued calls always did.
    if (!QMetaObject::invokeMethod(this, "runNext", Qt::QueuedConnection))
        pending->finish(CommandAnswer());

    std::unique_lock<std::mutex> callLock(pending->mutex);
    pending->done.wait(callLock, [&pending] { return pending->finished; });
    CommandAnswer answer = std::move(pending->answer);
    callLock.unlock();
    std::lock_guard<std::mutex> lock(mutex);
    waiting.erase(std::remove(waiting.begin(), waiting.end(), pending), waiting.end());
    return answer;
}

void CommandHandOff::runNext()
{
    std::shared_ptr<PendingCall> next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (queued.empty())
            return;
        next = queued.front();
        queued.pop_front();
    }
    if (next->isFinished())
        return;
    Job job = std::move(next->job);
    job([next](CommandAnswer answer) { next->finish(std::move(answer)); });
}

void CommandHandOff::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    accepting = false;
    queued.clear();
    for (const std::shared_ptr<PendingCall> &pending : waiting)
        pending->finish(CommandAnswer());
}

void CommandHandOff::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    accepting = true;
}
