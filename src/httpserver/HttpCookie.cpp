#include "httpserver/HttpCookie.h"

#include <QtGlobal>

namespace webnest {

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray name, const QByteArray value, const int maxAge, const QByteArray path,
    const QByteArray comment, const QByteArray domain, const bool secure, const bool httpOnly)
    : name(name)
    , value(value)
    , comment(comment)
    , domain(domain)
    , maxAge(maxAge)
    , path(path)
    , secure(secure)
    , httpOnly(httpOnly)
{
}

HttpCookie::HttpCookie(const QByteArray source)
{
    const QList<QByteArray> pieces = splitCSV(source);
    for (const QByteArray &piece : pieces) {
        QByteArray pieceName;
        QByteArray pieceValue;
        const int eq = piece.indexOf('=');
        if (eq >= 0) {
            pieceName = piece.left(eq).trimmed();
            pieceValue = piece.mid(eq + 1).trimmed();
        } else {
            pieceName = piece.trimmed();
        }

        if (pieceName == "Comment") {
            comment = pieceValue;
        } else if (pieceName == "Domain") {
            domain = pieceValue;
        } else if (pieceName == "Max-Age") {
            maxAge = pieceValue.toInt();
        } else if (pieceName == "Path") {
            path = pieceValue;
        } else if (pieceName == "Secure") {
            secure = true;
        } else if (pieceName == "HttpOnly") {
            httpOnly = true;
        } else if (pieceName == "Version") {
            version = pieceValue.toInt();
        } else if (name.isEmpty()) {
            name = pieceName;
            value = pieceValue;
        } else {
            qWarning("HttpCookie: Ignoring unknown %s=%s", pieceName.constData(), pieceValue.constData());
        }
    }
}

QByteArray HttpCookie::toByteArray() const
{
    QByteArray buffer(name);
    buffer.append('=');
    buffer.append(value);
    if (!comment.isEmpty())
        buffer.append("; Comment=").append(comment);
    if (!domain.isEmpty())
        buffer.append("; Domain=").append(domain);
    if (maxAge != 0)
        buffer.append("; Max-Age=").append(QByteArray::number(maxAge));
    if (!path.isEmpty())
        buffer.append("; Path=").append(path);
    if (secure)
        buffer.append("; Secure");
    if (httpOnly)
        buffer.append("; HttpOnly");
    buffer.append("; Version=").append(QByteArray::number(version));
    return buffer;
}

QList<QByteArray> HttpCookie::splitCSV(const QByteArray source)
{
    QList<QByteArray> list;
    bool inString = false;
    QByteArray buffer;
    for (const char c : source) {
        if (c == '"') {
            inString = !inString;
        } else if (c == ';' && !inString) {
            buffer = buffer.trimmed();
            if (!buffer.isEmpty())
                list.append(buffer);
            buffer.clear();
        } else {
            buffer.append(c);
        }
    }
    buffer = buffer.trimmed();
    if (!buffer.isEmpty())
        list.append(buffer);
    return list;
}

void HttpCookie::setName(const QByteArray name)
{
    this->name = name;
}
void HttpCookie::setValue(const QByteArray value)
{
    this->value = value;
}
void HttpCookie::setComment(const QByteArray comment)
{
    this->comment = comment;
}
void HttpCookie::setDomain(const QByteArray domain)
{
    this->domain = domain;
}
void HttpCookie::setMaxAge(const int maxAge)
{
    this->maxAge = maxAge;
}
void HttpCookie::setPath(const QByteArray path)
{
    this->path = path;
}
void HttpCookie::setSecure(const bool secure)
{
    this->secure = secure;
}
void HttpCookie::setHttpOnly(const bool httpOnly)
{
    this->httpOnly = httpOnly;
}

QByteArray HttpCookie::getName() const
{
    return name;
}
QByteArray HttpCookie::getValue() const
{
    return value;
}
QByteArray HttpCookie::getComment() const
{
    return comment;
}
QByteArray HttpCookie::getDomain() const
{
    return domain;
}
int HttpCookie::getMaxAge() const
{
    return maxAge;
}
QByteArray HttpCookie::getPath() const
{
    return path;
}
bool HttpCookie::getSecure() const
{
    return secure;
}
bool HttpCookie::getHttpOnly() const
{
    return httpOnly;
}
int HttpCookie::getVersion() const
{
    return version;
}

} // namespace webnest
