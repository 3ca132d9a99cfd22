#pragma once

#include "signing/SignPrompt.h"

#include <QList>
#include <QMutex>
#include <QStringList>

// A sign prompt that needs no display: each question takes the next scripted answer (none left:
// the user cancels), and every question, error and raised window is kept for the test to read.
class ScriptedSignPrompt : public Ternvik::ISignPrompt
{
public:
    Ternvik::PasswordAnswer askPassword(const QString &requiredCert) override
    {
        asked << requiredCert;
        return answers.isEmpty() ? Ternvik::PasswordAnswer() : answers.takeFirst();
    }
    void showError(const QString &text) override { errors << text; }
    bool bringToFront(platform::WindowHandle window) override
    {
        QMutexLocker lock(&raisedMutex);
        raised << window;
        return true;
    }

    // An accepted answer with the entry and password.
    static Ternvik::PasswordAnswer accept(const CertificateEntry &entry, const QString &password)
    {
        Ternvik::PasswordAnswer answer;
        answer.accepted = true;
        answer.entry = entry;
        answer.password = password;
        return answer;
    }

    QList<Ternvik::PasswordAnswer> answers;
    QStringList asked; // requiredCert of each question
    QStringList errors;
    QMutex raisedMutex;
    QList<platform::WindowHandle> raised;
};
