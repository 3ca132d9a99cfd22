#pragma once

#include "signing/SignPrompt.h"

// The signing flow's questions as the user sees them: the sign dialog, a modal error box in front of
// every window, and the window foregrounding.
class SignPromptDialogs : public Ternvik::ISignPrompt
{
public:
    Ternvik::PasswordAnswer askPassword(const Ternvik::SignPromptRequest &request) override;
    void showError(const QString &text) override;
    bool bringToFront(platform::WindowHandle window) override;
};
