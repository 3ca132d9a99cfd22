#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

// One blocking call for SafePerformer.
//
// A task that outlives its time limit keeps running on its worker thread after perform() has
// returned, and nothing can stop it. Whatever it reads or writes must therefore be owned by what
// the callables captured (std::shared_ptr of the task's inputs and outputs), never by the caller's
// stack or by an object the caller may destroy meanwhile. Its late result is dropped.
struct STaskData
{
    std::function<bool()> task; // the blocking call; its result is the task's success
    std::function<bool()> onTimeout; // run on the waiting thread when the limit passes; may be empty
    std::function<bool()> reserved; // not used
    QString name; // not used
    int timeoutMs = 0; // time limit; negative waits without limit
};
Q_DECLARE_METATYPE(STaskData)

// What a performer and its worker share. It lives as long as either of them holds it, so a worker
// whose performer has gone writes into memory that is still alive.
struct SafePerformerState;

// The worker: a thread running its own event loop, which runs one task queued to onTask and then
// ends its loop.
class SafePerformerThread : public QThread
{
    Q_OBJECT
public:
    // The thread runs this one task when it starts (given before start(), so that the start orders
    // it for the new thread).
    explicit SafePerformerThread(STaskData aData);

signals:
    void finished(bool aSuccess);

public slots:
    void onTask(STaskData aData);

protected:
    void run() override;

private:
    STaskData task;
};

// Runs one blocking task on a fresh worker thread and waits for it at most task.timeoutMs
// milliseconds. When the limit passes it runs task.onTimeout on the calling thread, logs, and
// reports failure; the worker is then left to finish on its own and is reclaimed once it has
// ended (see reapAbandoned).
class SafePerformer : public QObject
{
    Q_OBJECT
public:
    explicit SafePerformer(QObject *parent = nullptr);
    ~SafePerformer() override;

    // True when the task finished within its limit and returned true.
    bool perform(STaskData task);

    // Workers left running after a time-out: waits up to timeoutMs (negative: without limit) for
    // them to end and deletes the ended ones. Returns true when none is left running.
    static bool reapAbandoned(int timeoutMs = 0);

public slots:
    // Delivers the worker's result to the call in progress; ignored once that call has given up.
    void onFinished(bool aSuccess);

private:
    std::shared_ptr<SafePerformerState> state;
};
