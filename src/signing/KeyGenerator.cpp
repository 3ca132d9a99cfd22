/*
 * Keeps the process-wide key generator; installing and reading use atomic shared_ptr operations,
 * so a reader on any thread gets the old or the new generator whole.
 */
#include "signing/KeyGenerator.h"

#include <atomic>

namespace Ternvik {

namespace {

std::shared_ptr<IKeyGenerator> installedGenerator;

} // namespace

InstallOutcome IKeyGenerator::installCertificate(const InstallRequest &)
{
    return InstallOutcome { false, QStringLiteral("No key waits for a certificate."), false };
}

void installKeyGenerator(std::shared_ptr<IKeyGenerator> generator)
{
    std::atomic_store(&installedGenerator, std::move(generator));
}

std::shared_ptr<IKeyGenerator> keyGenerator()
{
    // Null until the first installKeyGenerator call, or after installing a null one.
    return std::atomic_load(&installedGenerator);
}

} // namespace Ternvik
