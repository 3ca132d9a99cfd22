#pragma once

#include "platform/desktop/WindowLayer.h"
#include "registry/CertificateEntry.h"
#include "signing/RequestSite.h"
#include "signing/SignMessage.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

namespace Ternvik {

class RememberedPasswords;

// The user's answer to a signing: the certificate chosen, the key password and whether to remember
// the password (typed in the dialog) for the asking site, and for how long.
struct PasswordAnswer
{
    bool accepted = false;
    CertificateEntry entry;
    QString password;
    bool remember = false;
    int rememberMinutes = 0;
};

// What the user is asked to confirm: who asks and the messages that will be signed.
struct SignPromptRequest
{
    QString requiredCert; // PEM of the certificate that must sign, or empty for the current one
    RequestSite site;
    QVector<SignMessage> messages; // shared with the request, not copied
    // Asked again because the key refused the last password: the dialog says so and how many of
    // the request's tries are left.
    bool wrongPassword = false;
    int triesLeft = 0;
    // The passwords remembered so far: the dialog may fill in the one of its site's certificate.
    const RememberedPasswords *remembered = nullptr;

    // A message as the dialog may show it: control, format (bidirectional overrides, zero-width
    // characters) and separator characters written as \uXXXX (\n, \r, \t as such), cut after
    // maxLength characters with an ellipsis.
    static constexpr int previewLength = 80;
    static QString previewText(const QString &message, int maxLength = previewLength);
};

// What the dialog shows of one message: a text message as its text; a Base64 message whose bytes
// are printable UTF-8 text as that text; any other as the size and SHA-256 of its bytes. Only a
// bounded head of a message is ever converted, so a large one costs no copy of itself.
struct MessagePreview
{
    enum class Kind {
        Text,
        DecodedText, // a Base64 message that is UTF-8 text
        Data,
        NotBase64, // will not be signed
    };
    Kind kind = Kind::Text;
    QString text; // Text and DecodedText: escaped and cut (SignPromptRequest::previewText)
    qint64 size = 0; // Data: bytes
    QByteArray sha256; // Data: the digest of the bytes

    static MessagePreview of(const SignMessage &message);
};

// One question to the user at a time: a second signing or key generation that would open a dialog
// while one is open is refused instead of stacking a modal window on the first. Held on the GUI
// thread for as long as the dialog runs.
class UserPromptGate
{
public:
    UserPromptGate();
    ~UserPromptGate();
    UserPromptGate(const UserPromptGate &) = delete;
    UserPromptGate &operator=(const UserPromptGate &) = delete;

    // False when another question was already open; nothing may be asked then.
    bool acquired() const { return owner; }
    static bool isOpen();

private:
    bool owner = false;
};

// What the signing flow asks of the user: the password of a signing, an error to acknowledge, and
// a provider's window to bring forward. The dialogs implement it; start-up builds them into the
// service's context, and tests hand a signer a scripted one.
class ISignPrompt
{
public:
    virtual ~ISignPrompt() = default;

    // Asks which certificate signs and its password, naming the site and what it sends. Not
    // accepted when the user refused.
    virtual PasswordAnswer askPassword(const SignPromptRequest &request) = 0;
    // Shows a signing failure and waits until the user has read it.
    virtual void showError(const QString &text) = 0;
    // Forces a window of the process in front of the user. Called on a watcher thread while the
    // GUI thread may be blocked; false only for a handle that names no window.
    virtual bool bringToFront(platform::WindowHandle window) = 0;
};

} // namespace Ternvik
