/*
 * Holds one cookie's attributes and converts between them and text. The parsing constructor splits
 * the text with splitCSV and assigns each piece by its attribute name, while toByteArray writes
 * the attributes back in a fixed order. The first piece whose name is not a known attribute
 * becomes the cookie's name and value; later unknown pieces are logged and dropped. Version
 * defaults to 1 and has no setter, so only parsing changes it.
 */
#include "httpserver/HttpCookie.h"

#include <QtGlobal>

namespace webnest {

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray aName, const QByteArray aValue, const int aMaxAge,
    const QByteArray aPath, const QByteArray aComment, const QByteArray aDomain, const bool aSecure,
    const bool aHttpOnly)
    : name(aName)
    , value(aValue)
    , comment(aComment)
    , domain(aDomain)
    , maxAge(aMaxAge)
    , path(aPath)
    , secure(aSecure)
    , httpOnly(aHttpOnly)
{
}

HttpCookie::HttpCookie(const QByteArray source)
{
    const QList<QByteArray> pieces = splitCSV(source);
    for (const QByteArray &piece : pieces) {
        QByteArray pieceName;
        QByteArray pieceValue;
        // Splits at the first '=' only, so a value may itself contain '='. A piece without '=' is
        // a bare name with an empty value.
        const int eq = piece.indexOf('=');
        if (eq >= 0) {
            pieceName = piece.left(eq).trimmed();
            pieceValue = piece.mid(eq + 1).trimmed();
        } else {
            pieceName = piece.trimmed();
        }

        // Attribute names match case-sensitively, so "path=/" is not taken as Path and may become
        // the cookie's own name.
        if (pieceName == "Comment") {
            comment = pieceValue;
        } else if (pieceName == "Domain") {
            domain = pieceValue;
        } else if (pieceName == "Max-Age") {
            // A Max-Age that is not a number gives 0, which toByteArray then leaves out.
            maxAge = pieceValue.toInt();
        } else if (pieceName == "Path") {
            path = pieceValue;
        } else if (pieceName == "Secure") {
            // Secure and HttpOnly are set by their presence alone; any value given with them is
            // ignored.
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

// Empty texts and a Max-Age of 0 are omitted, while Version is always written. Example: name a,
// value 1, path / and secure give "a=1; Path=/; Secure; Version=1".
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

// A double quote toggles quoted mode and is itself dropped, so a ';' inside quotes stays in its
// piece: 'a="x;y"; b' gives 'a=x;y' and 'b'.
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
    // The text after the last ';' becomes the final piece unless it trims to empty.
    buffer = buffer.trimmed();
    if (!buffer.isEmpty())
        list.append(buffer);
    return list;
}

void HttpCookie::setName(const QByteArray aName)
{
    name = aName;
}
void HttpCookie::setValue(const QByteArray aValue)
{
    value = aValue;
}
void HttpCookie::setComment(const QByteArray aComment)
{
    comment = aComment;
}
void HttpCookie::setDomain(const QByteArray aDomain)
{
    domain = aDomain;
}
void HttpCookie::setMaxAge(const int aMaxAge)
{
    maxAge = aMaxAge;
}
void HttpCookie::setPath(const QByteArray aPath)
{
    path = aPath;
}
void HttpCookie::setSecure(const bool aSecure)
{
    secure = aSecure;
}
void HttpCookie::setHttpOnly(const bool aHttpOnly)
{
    httpOnly = aHttpOnly;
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
