#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class WebServer;
struct ServiceContext;
class ScriptedSignPrompt;
class RefusingKeyGenerator;

// Runs arbitrary bytes as the body of a browser command through the controller's command table, as
// the hand-off does: the body goes into a request block, the controller runs the command named by the
// path and writes its answer file. Every question to the user is refused (a scripted sign prompt that
// cancels, a key generator that reads the request and declines), so nothing is signed or made and no
// window opens. One certificate is registered (fuzz/commandbody/registered.crt, without a key), so a
// request naming it reaches the password question. Shared by the fuzz target and the test that
// replays its inputs; expects a hermetic environment and an application object.
class CommandBodyDriver
{
public:
    CommandBodyDriver();
    ~CommandBodyDriver();

    bool isReady() const { return ready; }

    // Bits 0-1 of the first byte pick the command (/sign, /certificates, /genkey, an unknown path),
    // bits 2-3 the sender (a web site, nobody that can be told, this computer); the rest is the body.
    // Returns an empty text, or what went wrong (an answer file or block left behind, an answer that
    // is not JSON, more than one question asked).
    QString run(const QByteArray &input);

    static QString commandPath(int selector);

    // How often the last run asked the user (signing password, key generation), each refused.
    int questions() const;

private:
    std::shared_ptr<ScriptedSignPrompt> prompt;
    std::shared_ptr<RefusingKeyGenerator> generator;
    std::unique_ptr<ServiceContext> context;
    std::unique_ptr<WebServer> controller;
    QString key;
    bool ready = false;
};
