#pragma once

#include "api/CommandResult.h"

#include <QByteArray>

#include <memory>

namespace Ternvik {
class IKeyGenerator;
struct RequestSite;
}

// Largest "/install" body: a certificate with a chain of authorities is a few kilobytes.
constexpr int MaxInstallBody = 1024 * 1024;

// One "/install" (body {"certificate": PEM, "chain": [PEM, ...]}): the issued certificate goes to
// `generator` (the context's), which installs it beside its waiting key once the user confirmed it;
// without one nothing waits. The answer is {"installed": true}, or {"installed": false, "error": "..."}
// for a body that is not such a request, a certificate no key waits for, a refusal; ServiceUnavailable
// while another question to the user is open.
CommandAnswer installCommand(const QByteArray &body, const Ternvik::RequestSite &site,
    const std::shared_ptr<Ternvik::IKeyGenerator> &generator);
