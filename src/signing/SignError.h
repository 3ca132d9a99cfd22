#pragma once

#include <QString>

namespace Ternvik {

// A signing failure with a text for the user; the signing flow shows it and forgets the password
// it used.
class SignError
{
public:
    explicit SignError(QString text, bool wrongPassword = false)
        : m_text(std::move(text))
        , m_wrongPassword(wrongPassword)
    {
    }
    const QString &text() const { return m_text; }
    // The key refused the password (or PIN): the user may type it again.
    bool wrongPassword() const { return m_wrongPassword; }

private:
    QString m_text;
    bool m_wrongPassword;
};

// A signing that ends without a word to the user (the provider ran out of time: its windows were
// already dealt with); code is the result that ended it.
class SignAbort
{
public:
    explicit SignAbort(int code)
        : m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace Ternvik
