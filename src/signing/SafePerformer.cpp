#include "signing/SafePerformer.h"

#include "logging/LogLine.h"

#include <QDeadlineTimer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct SafePerformerState
{
    // Standard primitives rather than Qt's: ThreadSanitizer sees their ordering.
    std::mutex mutex;
    std::condition_variable done;
    bool success = false;
    bool delivered = false;
    bool abandoned = false; // the waiting call has given up; a late result is dropped

    void deliver(bool aSuccess)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (abandoned || delivered)
            return;
        success = aSuccess;
        delivered = true;
        done.notify_all();
    }
};

namespace {

// Workers whose task outlived its limit. They cannot be stopped (the task is blocked inside a
// provider), so they are kept here until they end and only then deleted.
struct AbandonedWorkers
{
    std::mutex mutex;
    std::vector<std::unique_ptr<SafePerformerThread>> threads;
};

AbandonedWorkers &abandonedWorkers()
{
    static AbandonedWorkers workers;
    return workers;
}

} // namespace

SafePerformerThread::SafePerformerThread(STaskData aData)
    : task(std::move(aData))
{
}

void SafePerformerThread::run()
{
    onTask(task);
}

void SafePerformerThread::onTask(STaskData aData)
{
    bool ok = false;
    try {
        ok = aData.task ? aData.task() : false;
    } catch (...) {
        // An exception must not end this thread's run.
        LogLine(QtWarningMsg) << "SafePerformerThread: the task ended with an exception";
        ok = false;
    }
    emit finished(ok);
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

    auto shared = std::make_shared<SafePerformerState>();
    state = shared;

    auto worker = std::make_unique<SafePerformerThread>(task);
    worker->moveToThread(worker.get());
    // The result goes into the shared state, not into this object: a worker that finishes after
    // the limit must find live memory even when this performer no longer exists.
    connect(
        worker.get(), &SafePerformerThread::finished, worker.get(),
        [shared](bool ok) { shared->deliver(ok); }, Qt::DirectConnection);
    worker->start(QThread::InheritPriority);

    std::unique_lock<std::mutex> lock(shared->mutex);
    const auto delivered = [&shared]() { return shared->delivered; };
    if (task.timeoutMs < 0)
        shared->done.wait(lock, delivered);
    else
        shared->done.wait_for(lock, std::chrono::milliseconds(task.timeoutMs), delivered);

    if (shared->delivered) {
        const bool success = shared->success;
        lock.unlock();
        worker->quit();
        worker->wait();
        return success;
    }

    shared->abandoned = true;
    lock.unlock();
    {
        AbandonedWorkers &workers = abandonedWorkers();
        std::lock_guard<std::mutex> listLock(workers.mutex);
        workers.threads.push_back(std::move(worker));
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
    std::vector<std::unique_ptr<SafePerformerThread>> pending;
    {
        std::lock_guard<std::mutex> listLock(workers.mutex);
        pending.swap(workers.threads);
    }
    QDeadlineTimer deadline(
        timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
    std::vector<std::unique_ptr<SafePerformerThread>> running;
    for (auto &worker : pending) {
        // An ended worker goes with its owner here.
        if (!worker->wait(deadline))
            running.push_back(std::move(worker));
    }
    std::lock_guard<std::mutex> listLock(workers.mutex);
    for (auto &worker : running)
        workers.threads.push_back(std::move(worker));
    return workers.threads.empty();
}
