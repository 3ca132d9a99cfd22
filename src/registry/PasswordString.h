#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// A key password that is readable only until its expiry time. The held characters are overwritten
// when the object goes away.
class PasswordString
{
public:
    using Clock = std::function<QDateTime()>;

    PasswordString() = default;
    // With seconds >= 1 the password is kept until now + seconds; otherwise nothing is kept.
    // `clock` replaces the current local time (tests); empty means QDateTime::currentDateTime.
    PasswordString(const QString &password, int seconds, Clock clock = Clock());
    PasswordString(const PasswordString &other);
    PasswordString &operator=(const PasswordString &other);
    virtual ~PasswordString();

    // The password while the expiry lies ahead, an empty string once it has passed (a null expiry
    // counts as passed).
    QString value() const;
    operator QString() const { return value(); }

    QDateTime expiry() const { return m_expiry; }

private:
    QDateTime now() const;
    void wipe();

    QDateTime m_expiry;
    QString m_password;
    Clock m_clock;
};
