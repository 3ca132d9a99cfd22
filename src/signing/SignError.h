#pragma once

#include <QString>

namespace Ternvik {

// A signing failure with a text for the user; the signing flow shows it and forgets the password
// it used.
class SignError
{
public:
    explicit SignError(QString text)
        : m_text(std::move(text))
    {
    }
    const QString &text() const { return m_text; }

private:
    QString m_text;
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
