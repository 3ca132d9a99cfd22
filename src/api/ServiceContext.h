#pragma once

#include "api/SiteApproval.h"
#include "api/TrustedZone.h"
#include "httpserver/HttpListener.h"
#include "signing/KeyGenerator.h"
#include "signing/SignPrompt.h"
#include "signing/Signer.h"

#include <memory>

class SignSettings;

// What the service is made of, built once by start-up and handed to the controller: the signing
// settings, the prompt, the key generator and the signer over them, the site approval and the trusted
// zone, and which connections the listener serves. Tests build one of fakes. A missing part is
// served as before there were any: no prompt refuses every signing, no key generator makes nothing,
// no site approval serves every site, no trusted zone questions no site, no filter serves every
// connection. The parts are made before the context and never change; the context outlives the
// controller.
struct ServiceContext
{
    struct Parts
    {
        std::shared_ptr<Ternvik::ISignPrompt> prompt;
        std::shared_ptr<Ternvik::IKeyGenerator> keyGenerator;
        std::shared_ptr<ISiteApproval> siteApproval;
        std::shared_ptr<ITrustedZone> trustedZone;
        webnest::AcceptFilter acceptFilter;
    };

    explicit ServiceContext(Parts parts);
    ServiceContext(const ServiceContext &) = delete;
    ServiceContext &operator=(const ServiceContext &) = delete;

    SignSettings &settings; // the process's registry (SignSettings::instance)
    const std::shared_ptr<Ternvik::ISignPrompt> prompt;
    const std::shared_ptr<Ternvik::IKeyGenerator> keyGenerator;
    const std::shared_ptr<ISiteApproval> siteApproval; // safe on any thread
    const std::shared_ptr<ITrustedZone> trustedZone; // safe on any thread
    const webnest::AcceptFilter acceptFilter;
    // Over the prompt and the key generator; Signer::instance() while the context lives.
    Ternvik::Signer signer;
};
