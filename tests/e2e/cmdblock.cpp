// Test helper for the command-line mode: leaves a request in a shared-memory block under a new key,
// as a caller of the service does, runs the service with the command path and the key, and prints
// "<key> <exit status>". With --no-block it makes the key but no block; --key uses the key given.
//     cmdblock [--no-block] [--key <key>] <body file> <program> <command path>
#include "api/CommandHandOff.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTextStream>
#include <QUuid>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool noBlock = !args.isEmpty() && args.first() == QLatin1String("--no-block");
    if (noBlock)
        args.removeFirst();
    QString key = QUuid::createUuid().toString();
    if (args.size() > 1 && args.first() == QLatin1String("--key")) {
        key = args.at(1);
        args = args.mid(2);
    }
    if (args.size() != 3) {
        QTextStream(stderr)
            << "usage: cmdblock [--no-block] [--key <key>] <body file> <program> <command path>\n";
        return 2;
    }
    QFile bodyFile(args[0]);
    if (!bodyFile.open(QIODevice::ReadOnly))
        return 2;
    QSharedMemory block(key);
    if (!noBlock && !writeRequestBlock(block, bodyFile.readAll()))
        return 3;
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(args[1], { args[2], key });
    if (!service.waitForFinished(120000)) {
        service.kill();
        service.waitForFinished();
        return 4;
    }
    QTextStream(stdout) << key << ' '
                        << (service.exitStatus() == QProcess::NormalExit ? service.exitCode() : -1) << '\n';
    return 0;
}
