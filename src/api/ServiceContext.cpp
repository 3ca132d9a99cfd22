/*
 * Moves each part into the context and builds the signer last, from prompt and keyGenerator, which
 * are declared before it and so are already set.
 */
#include "api/ServiceContext.h"

#include "registry/SignSettings.h"

ServiceContext::ServiceContext(Parts parts)
    : settings(SignSettings::instance())
    , prompt(std::move(parts.prompt))
    , keyGenerator(std::move(parts.keyGenerator))
    , siteApproval(std::move(parts.siteApproval))
    , trustedZone(std::move(parts.trustedZone))
    , acceptFilter(std::move(parts.acceptFilter))
    , signer(prompt, keyGenerator)
{
}
