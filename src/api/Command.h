#pragma once

#include <QByteArray>
#include <QString>

// The browser commands. A request's path is read into one of these once, where the request arrives
// (the router for a connection, the executor for a command-line call); everything after it works with
// the value.
enum class Command { None, Sign, Certificates, Genkey, Install };

// The command a path names: "/sign", "/certificates", "/genkey", "/install" tested as case-sensitive
// prefixes in this order, so that "/signature" signs; None for any other path.
Command commandOfPath(const QByteArray &path);
Command commandOfPath(const QString &path);
