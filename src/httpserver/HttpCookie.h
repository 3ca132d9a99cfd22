#pragma once

#include <QByteArray>
#include <QList>

namespace webnest {

// One cookie: renders a Set-Cookie value and parses cookie texts.
class HttpCookie
{
public:
    HttpCookie();
    HttpCookie(const QByteArray name, const QByteArray value, const int maxAge, const QByteArray path,
        const QByteArray comment, const QByteArray domain, const bool secure, const bool httpOnly);
    // Parses a cookie text such as "a=1; Path=/; Secure".
    explicit HttpCookie(const QByteArray source);

    QByteArray toByteArray() const;

    // Splits at ';' outside double quotes; quotes are dropped, pieces trimmed, empty ones skipped.
    static QList<QByteArray> splitCSV(const QByteArray source);

    void setName(const QByteArray name);
    void setValue(const QByteArray value);
    void setComment(const QByteArray comment);
    void setDomain(const QByteArray domain);
    void setMaxAge(const int maxAge);
    void setPath(const QByteArray path);
    void setSecure(const bool secure);
    void setHttpOnly(const bool httpOnly);

    QByteArray getName() const;
    QByteArray getValue() const;
    QByteArray getComment() const;
    QByteArray getDomain() const;
    int getMaxAge() const;
    QByteArray getPath() const;
    bool getSecure() const;
    bool getHttpOnly() const;
    int getVersion() const;

private:
    QByteArray name;
    QByteArray value;
    QByteArray comment;
    QByteArray domain;
    int maxAge = 0;
    QByteArray path;
    bool secure = false;
    bool httpOnly = false;
    int version = 1;
};

} // namespace webnest
