#include "signing/SignWindowPopupper.h"

#include "logging/LogLine.h"
#include "platform/base/WinError.h"
#include "platform/desktop/WindowLayer.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimerEvent>

namespace {

// Called for every top-level window; never stops the enumeration. Brings the first PIN window it
// meets to the front and records that in `found`.
bool MyEnumWindowsProc(
    platform::WindowHandle window, QAtomicInt *found, const SignWindowPopupper::WindowRaiser &raise)
{
    if (!platform::isWindowVisible(window))
        return true;
    qint64 processId = 0;
    if (!platform::windowThreadProcessId(window, &processId)) {
        LogLine(QtInfoMsg) << "MyEnumWindowsProc"
                           << " Error call GetWindowThreadProcessId() - " << platform::lastError();
        return true;
    }
    if (processId != QCoreApplication::applicationPid())
        return true;
    const QString title = platform::windowText(window).left(255);
    if (title.isEmpty())
        return true;
    LogLine(QtInfoMsg) << "Enum wnd:" << title;
    if (!SignWindowPopupper::isSignWindowTitle(title)) {
        LogLine(QtInfoMsg) << "MyEnumWindowsProc"
                           << " Unknown our window: " << title;
        return true;
    }
    // One window per signing operation, also when two match in the same pass.
    if (found->testAndSetOrdered(0, 1)) {
        if (raise)
            raise(window);
    }
    return true;
}

} // namespace

SignWindowPopupper::SignWindowPopupper(WindowRaiser aRaise, int aIntervalMs)
    : QObject(nullptr)
    , raise(std::move(aRaise))
    , found(0)
    , intervalMs(aIntervalMs)
    , ownerThread(QThread::currentThread())
{
    moveToThread(&thread);
    connect(
        &thread, &QThread::started, this, [this]() { startWatch(); }, Qt::DirectConnection);
    connect(
        &thread, &QThread::finished, this, [this]() { stopWatch(); }, Qt::DirectConnection);
    thread.start(QThread::InheritPriority);
}

SignWindowPopupper::~SignWindowPopupper()
{
    thread.exit(0);
    thread.wait();
    const std::lock_guard<std::mutex> ended(watchEnded);
}

bool SignWindowPopupper::hasFound() const
{
    return found.loadAcquire() != 0;
}

bool SignWindowPopupper::isSignWindowTitle(const QString &title)
{
    const QRegularExpression expression(
        QStringLiteral("Log on|eToken|ruToken|CSP|используется ваш закрытый ключ"));
    return expression.match(title).hasMatch();
}

void SignWindowPopupper::startWatch()
{
    timerId = startTimer(intervalMs, Qt::CoarseTimer);
}

// Runs on the watcher thread as it ends: its timer dies with it, and the object goes back to the
// thread that made it, so that it is destroyed there cleanly.
void SignWindowPopupper::stopWatch()
{
    const std::lock_guard<std::mutex> ending(watchEnded);
    if (timerId) {
        killTimer(timerId);
        timerId = 0;
    }
    moveToThread(ownerThread);
}

void SignWindowPopupper::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timerId) {
        QObject::timerEvent(event);
        return;
    }
    if (found.loadAcquire() == 0)
        platform::enumWindows(
            [this](platform::WindowHandle window) { return MyEnumWindowsProc(window, &found, raise); });
    else
        QThread::currentThread()->exit(0);
}
