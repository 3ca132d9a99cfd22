#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace platform {

// Turns SIGTERM, SIGINT and SIGHUP into the signal `received` on the thread that made the object,
// through its event loop (a self-pipe), so that a stop by signal can run the whole shut-down. Once
// one has arrived, or once the object is gone, these signals take their default action again: a
// second signal ends the process at once. One object at a time.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Whether the handlers are in place (the pipe could be made).
    bool isActive() const { return notifier != nullptr; }

signals:
    void received(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace platform
