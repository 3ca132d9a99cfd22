#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QThread>

#include "platform/desktop/WindowLayer.h"

#include <functional>
#include <mutex>

class QString;
class QTimerEvent;

// Watches, on a thread of its own, for a provider's PIN window among the top-level windows of the
// process and brings the first one found to the front, once. A window opened by a provider while
// a signature is being made easily ends up behind the browser. Construction starts the watch,
// destruction stops it and waits for the watcher thread.
class SignWindowPopupper : public QObject
{
public:
    // Brings a window of the process to the front (the sign prompt's bringToFront); called on the
    // watcher thread. Empty: the window is found but not raised.
    using WindowRaiser = std::function<bool(platform::WindowHandle)>;

    explicit SignWindowPopupper(WindowRaiser raise, int intervalMs = 500);
    ~SignWindowPopupper() override;

    // True once a PIN window has been found and brought to the front.
    bool hasFound() const;

    // Whether a window title looks like a provider's PIN or key-use window (case-sensitive).
    static bool isSignWindowTitle(const QString &title);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void startWatch();
    void stopWatch();

    QThread thread;
    const WindowRaiser raise;
    QAtomicInt found;
    int intervalMs;
    int timerId = 0;
    QThread *ownerThread;
    // Held by the watcher's last step and taken by the destructor once the thread has ended: it
    // orders all the watcher did before the object goes, in a way race detectors see (they do not
    // see through QThread::wait).
    std::mutex watchEnded;
};
