#include "registry/PasswordString.h"

PasswordString::PasswordString(const QString &password, int seconds, Clock clock)
    : m_clock(std::move(clock))
{
    if (seconds >= 1) {
        m_expiry = now().addSecs(seconds);
        // A private copy, so that wipe() overwrites the only buffer this object holds.
        m_password = QString(password.constData(), password.size());
    }
}

PasswordString::PasswordString(const PasswordString &other)
    : m_expiry(other.m_expiry)
    , m_password(other.m_password.constData(), other.m_password.size())
    , m_clock(other.m_clock)
{
}

PasswordString &PasswordString::operator=(const PasswordString &other)
{
    if (this != &other) {
        wipe();
        m_expiry = other.m_expiry;
        m_password = QString(other.m_password.constData(), other.m_password.size());
        m_clock = other.m_clock;
    }
    return *this;
}

PasswordString::~PasswordString()
{
    wipe();
}

QString PasswordString::value() const
{
    if (!m_expiry.isValid() || now() > m_expiry)
        return QString();
    return m_password;
}

QDateTime PasswordString::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void PasswordString::wipe()
{
    if (!m_password.isEmpty())
        m_password.fill(QChar(0));
    m_password.clear();
}
