/*
 * Holds the one installed trusted-zone implementation; atomic store and load let any thread
 * replace or read it.
 */
#include "api/TrustedZone.h"

#include <atomic>

namespace {

std::shared_ptr<ITrustedZone> installedZone;

} // namespace

void installTrustedZone(std::shared_ptr<ITrustedZone> zone)
{
    std::atomic_store(&installedZone, std::move(zone));
}

std::shared_ptr<ITrustedZone> trustedZone()
{
    return std::atomic_load(&installedZone);
}
