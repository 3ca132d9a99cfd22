#pragma once

#include "api/Command.h"
#include "api/CommandResult.h"
#include "platform/files/SharedBlock.h"

#include <QByteArray>
#include <QObject>
#include <QSharedMemory>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Ternvik {
struct RequestSite;
}

class RequestBody;

// Moves a browser command to the controller on the GUI thread. In the service's own process the body
// and the answer pass in memory (CommandHandOff). In command-line mode another process sends the body in
// a shared-memory block named by a braced UUID, as QDataStream writes a QByteArray (4-byte big-endian
// length, then the bytes), and reads the answer from a file of the same name in the temporary folder.

// Hands calls from connection threads to the thread of this object (the controller's, the GUI thread)
// in memory: the body, the site and the answer never leave the process. A caller waits until its job
// has called its finish, which it may do later, from a nested event loop (a question, a dialog). The
// pending calls are guarded by a standard mutex and condition variable, so the order of the hand-over
// is visible to tools that check threads; only a wake-up without data crosses Qt's event queue.
class CommandHandOff : public QObject
{
    Q_OBJECT
public:
    using Finish = std::function<void(CommandAnswer)>;
    using Job = std::function<void(Finish)>;
    using Clock = std::chrono::steady_clock;
    // What runs a command on this object's thread: the controller's dispatch. The time is when the
    // command reached the hand-off.
    using Runner = std::function<CommandAnswer(
        Command, RequestBody &, const Ternvik::RequestSite &, Clock::time_point)>;

    // The parent is the controller, whose thread runs the commands.
    explicit CommandHandOff(Runner runner, QObject *parent = nullptr);
    ~CommandHandOff() override;

    // Connection thread: runs the command with the body (moved into the job, which lets go of it once
    // the command has parsed it) through the runner and waits for its result and answer.
    CommandAnswer execute(Command command, QByteArray body, const Ternvik::RequestSite &site);

    // Connection thread: runs `job` on this object's thread and waits for its answer. NotInvoked when
    // the hand-off is closed or let the caller go (close()), or the job ended without finishing.
    CommandAnswer call(Job job);

    // Lets every waiting caller go with NotInvoked and takes no call until open() (own thread). A job
    // still running finishes into nothing.
    void close();
    void open();

private slots:
    void runNext();

private:
    struct PendingCall;
    const Runner runner;
    std::mutex mutex;
    std::deque<std::shared_ptr<PendingCall>> queued;
    std::vector<std::shared_ptr<PendingCall>> waiting;
    bool accepting = true;
};

// The block as another process makes it, through QSharedMemory.
bool writeRequestBlock(QSharedMemory &block, const QByteArray &body);
bool readRequestBlock(QSharedMemory &block, QByteArray &body);
// The block as the hand-off makes it: a new segment under `key`, found by QSharedMemory as well.
bool writeRequestBlock(platform::SharedBlock &block, const QString &key, const QByteArray &body);

// A command's request body, read in place from its block: bytes() views the mapped segment, without a
// copy, until release(), which a command calls once it has parsed the body. Or a body held in memory.
class RequestBody
{
public:
    RequestBody() = default;
    explicit RequestBody(const QByteArray &bytes)
        : body(bytes)
    {
    }
    // Maps the block under `key`; false when there is none. A length that runs past the segment
    // leaves the body empty.
    bool attach(const QString &key);
    const QByteArray &bytes() const { return body; }
    // Lets go of the body and unmaps the block.
    void release();

private:
    platform::SharedBlock block;
    QByteArray body;
};

// Takes the answer file's name before a command runs: an empty owner-only file made exclusively, or
// one of ours already there. False when the name is held by another user or is no regular file of
// ours; nothing could be answered then, so the command must not run.
bool reserveAnswerFile(const QString &key);
// The answer file is created readable by its owner only and replaced, never written through an
// existing file or link of that name.
bool writeAnswerFile(const QString &key, const QByteArray &answer);
// Reads the answer file whole and deletes it.
bool readAnswerFile(const QString &key, QByteArray &answer);

QString answerFilePath(const QString &key);

// Whether `key` has the form that the hand-off makes, a braced lower-case UUID: only such a key may
// name a block and a file.
bool isCommandKey(const QString &key);
