#pragma once

#include "signing/SignPrompt.h"

#include <QList>
#include <QMutex>
#include <QStringList>

#include <functional>

// A sign prompt that needs no display: each question takes the next scripted answer (none left:
// the user cancels), and every question, error and raised window is kept for the test to read.
class ScriptedSignPrompt : public Ternvik::ISignPrompt
{
public:
    Ternvik::PasswordAnswer askPassword(const Ternvik::SignPromptRequest &request) override
    {
        asked << request.requiredCert;
        requests << request;
        // Runs once; a question it opens itself finds nothing to run.
        const std::function<void()> during = std::move(duringQuestion);
        duringQuestion = nullptr;
        if (during)
            during();
        return answers.isEmpty() ? Ternvik::PasswordAnswer() : answers.takeFirst();
    }
    void showError(const QString &text) override { errors << text; }
    bool bringToFront(platform::WindowHandle window) override
    {
        QMutexLocker lock(&raisedMutex);
        raised << window;
        return true;
    }

    // An accepted answer with the entry and password; rememberMinutes > 0: the user chose to remember
    // the password for that long.
    static Ternvik::PasswordAnswer accept(
        const CertificateEntry &entry, const QString &password, int rememberMinutes = 0)
    {
        Ternvik::PasswordAnswer answer;
        answer.accepted = true;
        answer.entry = entry;
        answer.password = password;
        answer.remember = rememberMinutes > 0;
        answer.rememberMinutes = rememberMinutes;
        return answer;
    }

    QList<Ternvik::PasswordAnswer> answers;
    QStringList asked; // requiredCert of each question
    QList<Ternvik::SignPromptRequest> requests;
    // Runs while the next question is open, as a command that arrives meanwhile would.
    std::function<void()> duringQuestion;
    QStringList errors;
    QMutex raisedMutex;
    QList<platform::WindowHandle> raised;
};
