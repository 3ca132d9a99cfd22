#pragma once

#include <QByteArray>

// What a browser command returns, as the hand-off and the command-line mode read it: the hand-off
// turns it into an HTTP status, the command-line mode into the exit status.
enum class CommandResult : int {
    Success = 0,
    NotInvoked = -1, // fewer than two arguments, or the executor could not be invoked
    NoRequestBlock = -2, // the request block could not be attached (or its key is not ours)
    BadJson = -4, // the body is not JSON
    BadSignItem = -5, // a sign item is neither an array nor an object
    AnswerNotWritten = -5, // the answer file could not be written
    NotSigned = -6, // the user refused or a message could not be signed
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
};

// The result as the executor's slots return it.
constexpr int toInt(CommandResult result)
{
    return static_cast<int>(result);
}

// A command's result with its answer (the JSON text of a successful command).
struct CommandAnswer
{
    CommandResult result = CommandResult::NotInvoked;
    QByteArray answer;
};
