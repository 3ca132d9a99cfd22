#pragma once

#include "platform/WindowLayer.h"
#include "registry/CertificateEntry.h"

#include <QString>

#include <memory>

namespace Ternvik {

// The user's answer to a signing: the certificate chosen and the key password.
struct PasswordAnswer
{
    bool accepted = false;
    CertificateEntry entry;
    QString password;
};

// What the signing flow asks of the user: the password of a signing, an error to acknowledge, and
// a provider's window to bring forward. The dialogs implement it; start-up installs them, and
// tests install a scripted one.
class ISignPrompt
{
public:
    virtual ~ISignPrompt() = default;

    // Asks which certificate signs and its password (requiredCert: the PEM text of the certificate
    // that must sign, or empty for the current one). Not accepted when the user refused.
    virtual PasswordAnswer askPassword(const QString &requiredCert) = 0;
    // Shows a signing failure and waits until the user has read it.
    virtual void showError(const QString &text) = 0;
    // Forces a window of the process in front of the user. Called on a watcher thread while the
    // GUI thread may be blocked; false only for a handle that names no window.
    virtual bool bringToFront(platform::WindowHandle window) = 0;
};

// Installs the prompt the signing flow uses (null removes it). Without one every signing is
// refused as if the user had cancelled, errors are only logged, and no window is raised.
void installSignPrompt(std::shared_ptr<ISignPrompt> prompt);
std::shared_ptr<ISignPrompt> signPrompt();

} // namespace Ternvik
