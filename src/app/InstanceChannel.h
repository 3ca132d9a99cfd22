#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// The running server's local socket in the user's runtime folder, beside the one-server lock: a
// second start of the service asks through it for the configuration dialog, which is the way in on
// desktops without a notification area.
namespace Startup {

QString instanceSocketPath();

// The server's end. Connections from processes of other users are closed unanswered.
class InstanceChannel : public QObject
{
    Q_OBJECT
public:
    explicit InstanceChannel(QObject *parent = nullptr);

    // Listens on instanceSocketPath(), owner-only; a socket left by an ended server is replaced (the
    // caller holds the one-server lock). False, logged, when it cannot listen.
    bool listen();

signals:
    // Another start asked for the configuration dialog; it was answered already.
    void configurationRequested();

private:
    void accept();

    QLocalServer server;
};

// Asks the running server for its configuration dialog and waits for it to confirm. False, with the
// reason in `error`, when it cannot be reached or does not confirm within a few seconds.
bool requestConfiguration(QString &error);

} // namespace Startup
