#include "registry/PasswordString.h"

#include <algorithm>

void wipeText(QString &text)
{
    QString::DataPtr &data = text.data_ptr();
    // Static data is a literal in read-only memory and data without an allocation is borrowed.
    if (data->size > 0 && !data->ref.isStatic() && data->alloc != 0)
        std::fill_n(const_cast<QChar *>(text.constData()), text.size(), QChar(0));
    text.clear();
}

void wipePassword(QVariantMap &params)
{
    const auto found = params.find(QStringLiteral("password"));
    if (found == params.end())
        return;
    if (found->userType() == QMetaType::QString) {
        // A copy shares the characters of the stored value; overwriting them wipes both.
        QString password = found->toString();
        wipeText(password);
    }
    params.erase(found);
}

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
    if (!m_expiry.isValid() || now() > m_expiry) {
        wipe();
        return QString();
    }
    // A copy of its own: wipe() must reach the only buffer this object holds, which a shared copy in
    // the caller's hands would make it detach from.
    return QString(m_password.constData(), m_password.size());
}

QDateTime PasswordString::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void PasswordString::wipe() const
{
    wipeText(m_password);
}
