#include "signing/SafePerformer.h"

#include "logging/LogLine.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

struct SafePerformerState
{
    QMutex mutex;
    QWaitCondition done;
    bool success = false;
    bool delivered = false;
    bool abandoned = false; // the waiting call has given up; a late result is dropped

    void deliver(bool aSuccess)
    {
        QMutexLocker lock(&mutex);
        if (abandoned || delivered)
            return;
        success = aSuccess;
        delivered = true;
        done.wakeAll();
    }
};

namespace {

// Workers whose task outlived its limit. They cannot be stopped (the task is blocked inside a
// provider), so they are kept here until they end and only then deleted.
struct AbandonedWorkers
{
    QMutex mutex;
    QList<SafePerformerThread *> threads;
};

AbandonedWorkers &abandonedWorkers()
{
    static AbandonedWorkers workers;
    return workers;
}

int registerTaskType()
{
    return qRegisterMetaType<STaskData>("STaskData");
}

} // namespace

SafePerformerThread::SafePerformerThread() = default;

void SafePerformerThread::onTask(STaskData aData)
{
    bool ok = false;
    try {
        ok = aData.task ? aData.task() : false;
    } catch (...) {
        // An exception must not unwind through the event loop of this thread.
        LogLine(QtWarningMsg) << "SafePerformerThread: the task ended with an exception";
        ok = false;
    }
    emit finished(ok);
    // One task per thread: end the loop, so that an abandoned worker ends by itself.
    quit();
}

SafePerformer::SafePerformer(QObject *parent)
    : QObject(parent)
{
}

SafePerformer::~SafePerformer() = default;

void SafePerformer::onFinished(bool aSuccess)
{
    if (state)
        state->deliver(aSuccess);
}

bool SafePerformer::perform(STaskData task)
{
    reapAbandoned(0);
    if (!task.task)
        return false;
    static const int taskType = registerTaskType();
    Q_UNUSED(taskType)

    auto shared = std::make_shared<SafePerformerState>();
    state = shared;

    auto *worker = new SafePerformerThread;
    worker->moveToThread(worker);
    // The result goes into the shared state, not into this object: a worker that finishes after
    // the limit must find live memory even when this performer no longer exists.
    connect(
        worker, &SafePerformerThread::finished, worker, [shared](bool ok) { shared->deliver(ok); },
        Qt::DirectConnection);
    worker->start(QThread::InheritPriority);

    QMutexLocker lock(&shared->mutex);
    QMetaObject::invokeMethod(worker, "onTask", Qt::QueuedConnection, Q_ARG(STaskData, task));

    QDeadlineTimer deadline(
        task.timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(task.timeoutMs));
    while (!shared->delivered) {
        if (!shared->done.wait(&shared->mutex, deadline))
            break;
    }

    if (shared->delivered) {
        const bool success = shared->success;
        lock.unlock();
        worker->quit();
        worker->wait();
        delete worker;
        return success;
    }

    shared->abandoned = true;
    lock.unlock();
    {
        AbandonedWorkers &workers = abandonedWorkers();
        QMutexLocker listLock(&workers.mutex);
        workers.threads.append(worker);
    }

    if (task.onTimeout) {
        const bool stopped = task.onTimeout();
        LogLine(QtDebugMsg) << QStringLiteral("Stop task %1successfully performed")
                                   .arg(stopped ? QString() : QStringLiteral("un"));
    }
    LogLine(QtCriticalMsg) << "Cannot perform task during " << task.timeoutMs;
    return false;
}

bool SafePerformer::reapAbandoned(int timeoutMs)
{
    AbandonedWorkers &workers = abandonedWorkers();
    QList<SafePerformerThread *> pending;
    {
        QMutexLocker listLock(&workers.mutex);
        pending.swap(workers.threads);
    }
    QDeadlineTimer deadline(
        timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
    QList<SafePerformerThread *> running;
    for (SafePerformerThread *worker : qAsConst(pending)) {
        if (worker->wait(deadline))
            delete worker;
        else
            running.append(worker);
    }
    QMutexLocker listLock(&workers.mutex);
    workers.threads.append(running);
    return workers.threads.isEmpty();
}
