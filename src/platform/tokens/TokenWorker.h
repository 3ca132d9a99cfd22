#pragma once

// The call thread of each PKCS#11 module the token provider loaded (internal to the provider).

#include "platform/base/Result.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class Pkcs11Module;

// The time limits of listing calls and of login and signing calls, in milliseconds.
struct TokenCallLimits
{
    static std::atomic<int> listingMs;
    static std::atomic<int> signingMs;
};

// One module's calls, in order, on a thread of its own; the caller waits for each with a time
// limit. A call that overruns leaves the module marked busy until it returns: later calls fail at
// once instead of queueing behind it. A call's function must own everything it touches (capture by
// value), since it may outlive its caller.
class TokenWorker
{
public:
    TokenWorker()
        : d(std::make_shared<State>())
    {
        thread = std::thread([state = d] { state->loop(); });
    }

    ~TokenWorker()
    {
        bool stuck = false;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->stop = true;
            stuck = d->overrun != nullptr;
        }
        d->work.notify_all();
        // A thread still inside an overrun call cannot be joined; it ends by itself when the call
        // returns, owning its state.
        if (stuck)
            thread.detach();
        else
            thread.join();
    }

    TokenWorker(const TokenWorker &) = delete;
    TokenWorker &operator=(const TokenWorker &) = delete;

    struct Job
    {
        std::function<void()> call;
        bool done = false; // guarded by the worker's mutex
    };
    // A call handed to the worker, waited for with wait(); empty when the module was still busy.
    using Call = std::shared_ptr<Job>;

    // Queues the call, unless the module is still busy with an overrun call.
    Call start(std::function<void()> call)
    {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (d->overrun)
                return nullptr;
            d->jobs.push_back(job);
        }
        // Woken without the lock held, so that the worker need not wait for it at once.
        d->work.notify_one();
        return job;
    }

    // ERROR_TIMEOUT when the call did not finish by the deadline (the module stays busy until it
    // returns) or was never queued.
    Status wait(const Call &job, std::chrono::steady_clock::time_point deadline)
    {
        if (!job)
            return Failure { win::ERROR_TIMEOUT };
        std::unique_lock<std::mutex> lock(d->mutex);
        if (!d->finished.wait_until(lock, deadline, [&job] { return job->done; })) {
            d->overrun = job;
            return Failure { win::ERROR_TIMEOUT };
        }
        return {};
    }

    // Runs the call and waits for it; ERROR_TIMEOUT when it did not finish within the limit or the
    // module is still busy with an overrun call.
    Status run(std::function<void()> call, int limitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        return wait(start(std::move(call)), deadline);
    }

    // Runs the call later, without waiting (closing a session).
    void post(std::function<void()> call)
    {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->jobs.push_back(job);
        }
        d->work.notify_one();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable work; // a job or the stop for the worker
        std::condition_variable finished; // a job done, for its caller
        std::deque<std::shared_ptr<Job>> jobs;
        std::shared_ptr<Job> overrun;
        bool stop = false;

        void loop()
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                work.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty())
                    return;
                std::shared_ptr<Job> job = jobs.front();
                jobs.pop_front();
                lock.unlock();
                job->call();
                job->call = nullptr; // what the call owned goes on this thread, now
                lock.lock();
                job->done = true;
                if (overrun == job)
                    overrun.reset();
                lock.unlock();
                finished.notify_all();
                lock.lock();
            }
        }
    };

    std::shared_ptr<State> d;
    std::thread thread;
};

// A loaded module with its worker.
struct TokenModule
{
    QString path;
    std::shared_ptr<Pkcs11Module> module;
    TokenWorker worker;
    // A software token store (it keeps a blank token for the next one): such a store reads its
    // tokens when initialised and learns of tokens made since only when initialised afresh; a
    // reader's module sees cards come and go by itself.
    bool reloadable = false;
    QElapsedTimer loaded;
    qint64 loadMs = 0;
};

} // namespace platform
