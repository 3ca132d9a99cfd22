/*
 * Generates RSA keys on several threads, each looping on its own OpenSSL keygen context and
 * pushing finished keys into a mutex-guarded queue that next() waits on. The atomic enough_ is
 * raised once count_ keys are stored or on destruction, and the progress callback reads it so that
 * keygen runs still in progress abort. running_ counts live threads; next() returns null when the
 * queue is empty and it has reached zero.
 */
#include "localca/RsaKeyRace.h"

#include "localca/LocalCa.h"

#include "logging/LogLine.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

RsaKeyRace::RsaKeyRace(int bits, int count, int threads)
    : bits_(bits)
    , count_(std::max(count, 0))
{
    if (threads <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        // Example: count 3 on 8 cores gives clamp(8, 3, 6) = 6 threads, and on 2 cores it gives 3.
        threads = std::clamp(cores, count_, 2 * count_);
    }
    if (count_ == 0)
        threads = 0;
    LogLine(QtInfoMsg) << "Generating" << count_ << "RSA-" << bits_ << "keys on" << threads << "threads";
    // Set before any thread starts, so next() cannot see zero before every thread has ended.
    running_ = threads;
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { attempt(); });
}

RsaKeyRace::~RsaKeyRace()
{
    enough_ = true;
    for (std::thread &thread : threads_)
        thread.join();
}

platform::ossl::Pkey RsaKeyRace::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !keys_.empty() || running_ == 0; });
    if (keys_.empty())
        return nullptr;
    platform::ossl::Pkey key = std::move(keys_.front());
    keys_.pop_front();
    return key;
}

// Called by OpenSSL many times a second while it searches for primes; 0 ends the attempt.
int RsaKeyRace::progress(EVP_PKEY_CTX *ctx)
{
    const auto *race = static_cast<const RsaKeyRace *>(EVP_PKEY_CTX_get_app_data(ctx));
    return race->enough_ ? 0 : 1;
}

void RsaKeyRace::attempt()
{
    const platform::ossl::PkeyCtx ctx = rsaKeygenContext(bits_);
    const bool ready = bool(ctx);
    if (ready) {
        EVP_PKEY_CTX_set_app_data(ctx.get(), this);
        EVP_PKEY_CTX_set_cb(ctx.get(), &RsaKeyRace::progress);
    }
    while (ready && !enough_) {
        EVP_PKEY *made = nullptr;
        if (EVP_PKEY_keygen(ctx.get(), &made) <= 0) {
            // Stopped on purpose, or a failure that another try would meet again.
            if (!enough_)
                LogLine(QtCriticalMsg) << "RSA key generation failed";
            break;
        }
        platform::ossl::Pkey key(made);
        std::lock_guard<std::mutex> lock(mutex_);
        // Keys finished after count_ was reached are not stored; key frees them when it leaves
        // scope.
        if (made_ < count_) {
            keys_.push_back(std::move(key));
            if (++made_ == count_)
                enough_ = true;
            changed_.notify_all();
        }
    }
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
}
