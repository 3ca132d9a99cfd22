#include "signing/SignPrompt.h"

#include <atomic>

namespace Ternvik {

namespace {

std::shared_ptr<ISignPrompt> installedPrompt;

} // namespace

void installSignPrompt(std::shared_ptr<ISignPrompt> prompt)
{
    std::atomic_store(&installedPrompt, std::move(prompt));
}

std::shared_ptr<ISignPrompt> signPrompt()
{
    return std::atomic_load(&installedPrompt);
}

} // namespace Ternvik
