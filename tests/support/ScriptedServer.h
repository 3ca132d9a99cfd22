#pragma once

#include "api/CommandHandOff.h"
#include "api/ServiceContext.h"
#include "api/WebServer.h"

#include <functional>
#include <utility>

// A controller whose command bodies answer as the test scripts them (no script: success with an empty
// answer). Everything before them is the real controller's: the hand-off, the site's checks, the
// command-line block and answer file.
class ScriptedServer : public WebServer
{
public:
    using Script = std::function<CommandAnswer(Command command, const QByteArray &body)>;

    explicit ScriptedServer(ServiceContext &context, Script aScript = {}, QObject *parent = nullptr)
        : WebServer(context, parent)
        , script(std::move(aScript))
    {
    }

    void setScript(Script newScript) { script = std::move(newScript); }

protected:
    CommandAnswer runCommandBody(Command command, RequestBody &body, const Ternvik::RequestSite &) override
    {
        // A copy of its own: the body may be a view on a block that release() unmaps.
        const QByteArray bytes(body.bytes().constData(), body.bytes().size());
        body.release();
        return script ? script(command, bytes) : CommandAnswer { CommandResult::Success, QByteArray() };
    }

private:
    Script script;
};
