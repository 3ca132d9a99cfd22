#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class ScriptedServer;
struct ServiceContext;

// Runs arbitrary bytes through the readers of the hand-off, as the command-line mode and the service
// meet them: as the whole content of a request block (read by the block reader directly and through
// the controller's command table), and as an answer file. Shared by the fuzz target and the test
// that replays its inputs; expects a hermetic environment and an application object.
class HandOffBlockDriver
{
public:
    HandOffBlockDriver();
    ~HandOffBlockDriver();

    // The first byte picks what the rest is: 0 a block's raw content, 1 a body the block writer
    // writes, 2 an answer file's content (other values: the same, modulo 3). Returns an empty text,
    // or what went wrong (a body that is not what the block holds, a block or file left behind).
    QString run(const QByteArray &input);

    // A block's raw content as the block writer makes it for `body`, for seed inputs.
    static QByteArray blockImage(const QByteArray &body);

private:
    QString runBlock(const QByteArray &content);
    QString runWrittenBlock(const QByteArray &body);
    QString runAnswerFile(const QByteArray &content);

    std::unique_ptr<ServiceContext> context;
    std::unique_ptr<ScriptedServer> controller;
    QString key;
};
