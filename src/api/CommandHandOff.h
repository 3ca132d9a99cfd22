#pragma once

#include "platform/SharedBlock.h"

#include <QByteArray>
#include <QSharedMemory>
#include <QString>
#include <QStringList>

namespace Ternvik {
struct RequestSite;
}
namespace webnest {
class HttpRequest;
class HttpResponse;
}

// Moves a browser command from a connection thread to the controller on the GUI thread (or, in
// command-line mode, from another process): the request body travels in a shared-memory block named by
// a braced UUID, as QDataStream writes a QByteArray (4-byte big-endian length, then the bytes); the
// answer comes back in a file of the same name in the temporary folder.

// Runs a command of a sender that cannot be told (no site) on the controller's thread and waits for
// its result; CommandResult::NotInvoked when there is no controller or it cannot be reached.
int runCommand(const QStringList &arguments);

// The site of a browser request (Origin, else Referer); a header given twice names none.
Ternvik::RequestSite requestSite(const webnest::HttpRequest &request);

// Runs the command of `path` through the controller and writes the whole answer.
void handOff(const QString &path, webnest::HttpRequest &request, webnest::HttpResponse &response);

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

// The answer file is created readable by its owner only and replaced, never written through an
// existing file or link of that name.
bool writeAnswerFile(const QString &key, const QByteArray &answer);
// Reads the answer file whole and deletes it.
bool readAnswerFile(const QString &key, QByteArray &answer);

QString answerFilePath(const QString &key);

// Whether `key` has the form that the hand-off makes, a braced lower-case UUID: only such a key may
// name a block and a file.
bool isCommandKey(const QString &key);
