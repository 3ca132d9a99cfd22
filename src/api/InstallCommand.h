#pragma once

#include "api/CommandResult.h"

#include <QByteArray>

namespace Ternvik {
struct RequestSite;
}

// Largest "/install" body: a certificate with a chain of authorities is a few kilobytes.
constexpr int MaxInstallBody = 1024 * 1024;

// One "/install" (body {"certificate": PEM, "chain": [PEM, ...]}): the issued certificate goes to
// the key generator, which installs it beside its waiting key once the user confirmed it. The answer
// is {"installed": true}, or {"installed": false, "error": "..."} for a body that is not such a
// request, a certificate no key waits for, a refusal; ServiceUnavailable while another question to
// the user is open.
CommandAnswer installCommand(const QByteArray &body, const Ternvik::RequestSite &site);
