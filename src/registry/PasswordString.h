#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <functional>

// Overwrites the characters of `text` where they are stored, so that every copy sharing them reads
// zeros, and empties `text`. Read-only (literal) and borrowed text is only emptied.
void wipeText(QString &text);
// Wipes the "password" value of signer parameters in place and removes it.
void wipePassword(QVariantMap &params);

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
    void wipe() const;

    QDateTime m_expiry;
    // Wiped by value() once the expiry has passed.
    mutable QString m_password;
    Clock m_clock;
};
