/*
 * Maps a request path to a command by prefix tests; the text overload converts to Latin-1 first,
 * so both overloads agree on every path.
 */
#include "api/Command.h"

Command commandOfPath(const QByteArray &path)
{
    if (path.startsWith("/sign"))
        return Command::Sign;
    if (path.startsWith("/certificates"))
        return Command::Certificates;
    if (path.startsWith("/genkey"))
        return Command::Genkey;
    if (path.startsWith("/install"))
        return Command::Install;
    return Command::None;
}

Command commandOfPath(const QString &path)
{
    return commandOfPath(path.toLatin1());
}
