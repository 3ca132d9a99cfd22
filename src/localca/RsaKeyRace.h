#pragma once

#include "platform/base/OpenSslOwners.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Makes `count` RSA key pairs (public exponent 65537) on several threads at once. How long one key takes
// varies a lot from key to key, so no thread owns a key: every thread keeps trying until `count` keys
// are made. A core whose key is done helps with the keys still missing instead of idling, and the
// attempts left over are stopped. The keys come out in the order they were finished.
class RsaKeyRace
{
public:
    // `threads` 0 picks one per core, at least `count` and at most twice `count`.
    RsaKeyRace(int bits, int count, int threads = 0);
    // Stops the attempts still running and waits for their threads; keys not taken are freed.
    ~RsaKeyRace();
    RsaKeyRace(const RsaKeyRace &) = delete;
    RsaKeyRace &operator=(const RsaKeyRace &) = delete;

    // Waits for the next key; null once `count` keys were taken or when generation fails.
    platform::ossl::Pkey next();

private:
    void attempt();
    static int progress(EVP_PKEY_CTX *ctx);

    const int bits_;
    const int count_;
    std::atomic<bool> enough_ { false };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<platform::ossl::Pkey> keys_;
    int made_ = 0;
    int running_ = 0;
    std::vector<std::thread> threads_;
};
