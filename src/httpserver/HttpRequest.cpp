/*
 * Parses one HTTP request from a socket incrementally. Each readFromSocket call advances a state
 * machine by one step, from the request line through the headers to the body, so it is called
 * again as more data arrives. Sizes are bounded throughout: the head by its own header budget and
 * line count, a plain body by maxRequestSize, and a multipart body by maxMultiPartSize. A plain
 * body is kept in memory, while a multipart body is spooled to a temporary file and split into
 * parameters and uploaded files once it is complete. On completion, the query string and any form
 * body are decoded into parameters and the Cookie headers into cookies.
 */
#include "httpserver/HttpRequest.h"

#include "httpserver/DebugOutput.h"
#include "httpserver/HexDigit.h"
#include "httpserver/HttpCookie.h"

#include <QtGlobal>

#include <memory>
#include <utility>

namespace webnest {

namespace {
// Multipart bodies are copied and parsed in slices and lines of at most this many bytes.
constexpr qint64 multipartSlice = 65536;

// Field text following `marker` up to the next double quote, or empty when the marker is absent.
QByteArray quotedAttribute(const QByteArray &line, const char *marker)
{
    const int markerLength = int(qstrlen(marker));
    const int start = line.indexOf(marker);
    if (start < 0)
        return QByteArray();
    const int end = line.indexOf('"', start + markerLength);
    if (end < 0)
        return line.mid(start + markerLength);
    // Example: for 'form-data; name="f"' and the marker ' name="' the result is 'f'; without a
    // closing quote, the rest of the line is returned.
    return line.mid(start + markerLength, end - start - markerLength);
}
} // namespace

HttpRequest::HttpRequest(const QSettings *settings)
{
    // Without settings, the members keep their declared defaults.
    if (settings) {
        maxSize = settings->value("maxRequestSize", "16000").toInt();
        maxMultiPartSize = settings->value("maxMultiPartSize", "1000000").toInt();
    }
}

HttpRequest::HttpRequest(const int maxRequestSize, const int aMaxMultiPartSize)
    : maxSize(maxRequestSize)
    , maxMultiPartSize(aMaxMultiPartSize)
{
}

HttpRequest::~HttpRequest() = default;

// Collects a line across calls in lineBuffer and returns true only once it holds a CRLF. Each call
// reads at most one byte past both the total limit and the header limit, so exceeding either
// becomes visible. Example: with maxHeaderSize 8000 and headerSize 7990, at most 11 bytes are
// read.
bool HttpRequest::readLine(QTcpSocket *socket, QByteArray &line)
{
    // The head has a budget of its own, whatever the body may take.
    qint64 allowance = qMin<qint64>(socket->bytesAvailable(), qint64(maxSize) - currentSize + 1);
    allowance = qMin<qint64>(allowance, qint64(maxHeaderSize) - headerSize + 1);
    // Only the new bytes are searched for the line end (the byte before them may hold its CR), so a
    // line that arrives byte by byte costs linear time.
    const int scanFrom = qMax(0, lineBuffer.size() - 1);
    char buffer[4096];
    while (allowance > 0) {
        // readLine() stores at most size - 1 bytes and stops after a line feed.
        const qint64 got = socket->readLine(buffer, qMin<qint64>(allowance, sizeof(buffer) - 1) + 1);
        if (got <= 0)
            break;
        currentSize += int(got);
        headerSize += int(got);
        allowance -= got;
        lineBuffer.append(buffer, int(got));
        // Stopping at a line feed leaves the bytes of the next line in the socket.
        if (buffer[got - 1] == '\n')
            break;
    }
    if (headerSize > maxHeaderSize) {
        qWarning("HttpRequest: header section is too large");
        status = abort;
        return false;
    }
    // A bare LF without a CR does not end a line; the bytes stay buffered until a CRLF arrives.
    if (lineBuffer.indexOf("\r\n", scanFrom) < 0)
        return false;
    // trimmed() strips the CRLF and any surrounding blanks.
    line = lineBuffer.trimmed();
    lineBuffer.clear();
    return true;
}

// Handles one step per call: one line of the head or one chunk of the body. The caller must
// therefore call again while bytes remain and the status is not final.
void HttpRequest::readFromSocket(QTcpSocket *socket)
{
    switch (status) {
    case waitForRequest:
        readRequest(socket);
        break;
    case waitForHeader:
        readHeader(socket);
        break;
    case waitForBody:
        readBody(socket);
        break;
    default:
        break;
    }

    // Once a boundary is known, the total byte count is held to the multipart limit instead of
    // maxRequestSize.
    const int limit = boundary.isEmpty() ? maxSize : maxMultiPartSize;
    if (currentSize > limit && status != abort) {
        qWarning("HttpRequest: received too many bytes");
        status = abort;
    }
    // Parameters and cookies are decoded when the step leaves the request complete.
    if (status == complete) {
        decodeRequestParams();
        extractCookies();
    }
}

void HttpRequest::readRequest(QTcpSocket *socket)
{
    QByteArray line;
    // Empty lines before the request line are read and skipped, leaving the status unchanged.
    if (!readLine(socket, line) || line.isEmpty())
        return;
    if (debugOutputEnabled())
        qDebug("HttpRequest: from %s: %s", qPrintable(socket->peerAddress().toString()), line.constData());

    const QList<QByteArray> parts = line.split(' ');
    // Exactly three space-separated parts are required, so a double space or a missing version
    // aborts the request.
    if (parts.size() != 3 || !parts.at(2).contains("HTTP")) {
        qWarning("HttpRequest: received broken HTTP request, invalid first line");
        status = abort;
        return;
    }
    method = parts.at(0).trimmed();
    path = parts.at(1);
    version = parts.at(2);
    peerAddress = socket->peerAddress();
    status = waitForHeader;
}

void HttpRequest::readHeader(QTcpSocket *socket)
{
    QByteArray line;
    if (!readLine(socket, line))
        return;
    // The blank line that ends the head is not counted against maxHeaderLines; continuation lines
    // are counted.
    if (!line.isEmpty() && ++headerLines > maxHeaderLines) {
        qWarning("HttpRequest: too many header lines");
        status = abort;
        return;
    }

    const int colon = line.indexOf(':');
    if (colon > 0) {
        // Names are lower-cased so lookups ignore case. A repeated header adds another value to
        // the multimap.
        currentHeader = line.left(colon).toLower();
        headers.insert(currentHeader, line.mid(colon + 1).trimmed());
        return;
    }
    if (!line.isEmpty()) {
        // A folded continuation extends the header it belongs to in place; a new entry per
        // line would multiply the header bytes held in memory.
        auto it = headers.find(currentHeader);
        // A continuation before any header has nothing to extend and is dropped.
        if (it != headers.end()) {
            it.value().append(' ');
            it.value().append(line);
        }
        return;
    }

    // The empty line that ends the header section.
    const QByteArray contentType = headers.value("content-type");
    if (contentType.startsWith("multipart/form-data")) {
        const int position = contentType.indexOf("boundary=");
        if (position >= 0) {
            // 9 is the length of "boundary=", so the rest of the header becomes the boundary, and
            // surrounding double quotes are removed: 'boundary="abc"' gives abc.
            boundary = contentType.mid(position + 9);
            if (boundary.startsWith('"') && boundary.endsWith('"'))
                boundary = boundary.size() >= 2 ? boundary.mid(1, boundary.size() - 2) : QByteArray();
        }
    }
    if (headers.contains("content-length")) {
        bool ok = false;
        expectedBodySize = headers.value("content-length").toInt(&ok);
        // Not a decimal length: no body. A negative length is no length either.
        if (!ok || expectedBodySize < 0)
            expectedBodySize = 0;
    }
    if (expectedBodySize == 0) {
        status = complete;
    } else if (boundary.isEmpty()) {
        // The plain limit counts the head already read plus the announced body. Example: with
        // maxRequestSize 16000 and a 500-byte head, any length above 15500 aborts at once.
        if (qint64(currentSize) + expectedBodySize > maxSize) {
            qWarning("HttpRequest: expected body is too large");
            status = abort;
        } else {
            status = waitForBody;
        }
    } else {
        // A multipart length is compared alone, without the bytes of the head.
        if (expectedBodySize > maxMultiPartSize) {
            qWarning("HttpRequest: expected multipart body is too large");
            status = abort;
        } else {
            status = waitForBody;
        }
    }
}

// From now on, readBody takes the announced length from the socket without storing it, and then
// completes the request.
void HttpRequest::dropBody()
{
    bodyDropped = true;
    bodyData = QByteArray();
}

void HttpRequest::readBody(QTcpSocket *socket)
{
    if (bodyDropped) {
        const qint64 skipped
            = socket->skip(qMin<qint64>(expectedBodySize - droppedSize, socket->bytesAvailable()));
        if (skipped <= 0)
            return;
        // Bounded by the length, which was checked against the limits with the head.
        droppedSize += skipped;
        if (droppedSize >= expectedBodySize)
            status = complete;
        return;
    }
    if (boundary.isEmpty()) {
        // Straight into the body, no more than is there: a buffer of the whole remaining size for each
        // piece would be allocated and given back again for every piece of a large body.
        const qint64 toRead = qMin<qint64>(expectedBodySize - bodyData.size(), socket->bytesAvailable());
        if (toRead <= 0)
            return;
        const int had = bodyData.size();
        bodyData.resize(had + int(toRead));
        const qint64 got = socket->read(bodyData.data() + had, toRead);
        // Shrinks back to the bytes actually read; a read error returning -1 counts as none.
        bodyData.resize(had + int(qMax<qint64>(got, 0)));
        currentSize += bodyData.size() - had;
        if (bodyData.size() >= expectedBodySize)
            status = complete;
        return;
    }

    // The spool file is created and opened on the first body chunk and reused for the following
    // ones.
    if (!tempFile)
        tempFile = std::make_unique<QTemporaryFile>();
    if (!tempFile->isOpen() && !tempFile->open()) {
        // Without a file the body cannot be taken; refusing beats waiting for the time-out.
        qCritical("HttpRequest: Error writing temp file for multipart body");
        status = abort;
        return;
    }
    // Reads at most multipartSlice bytes per call and never beyond the announced length, so bytes
    // that follow the body stay in the socket.
    const qint64 toRead = qMin<qint64>(expectedBodySize - tempFile->size(), multipartSlice);
    const QByteArray newData = socket->read(toRead);
    if (tempFile->write(newData) != newData.size()) {
        qCritical("HttpRequest: Error writing temp file for multipart body");
        status = abort;
        return;
    }
    const qint64 fileSize = tempFile->size();
    // This test comes first, so a body exactly maxMultiPartSize bytes long is refused even when it
    // matches the announced length.
    if (fileSize >= maxMultiPartSize) {
        qWarning("HttpRequest: received too many multipart bytes");
        status = abort;
    } else if (fileSize >= expectedBodySize) {
        tempFile->flush();
        if (tempFile->error() != QFileDevice::NoError)
            qCritical("HttpRequest: Error writing temp file for multipart body");
        // Parsed while the spool file is still open; the file is closed only afterwards.
        parseMultiPartFile();
        tempFile->close();
        status = complete;
    }
}

// Splits the query off the path, so getRawPath has no query afterwards, then appends a form body
// and decodes each name=value pair. Example: path "/a?x=1" with body "y=%41" gives x=1 and y=A,
// and the path becomes "/a".
void HttpRequest::decodeRequestParams()
{
    QByteArray rawParameters;
    const int question = path.indexOf('?');
    if (question >= 0) {
        rawParameters = path.mid(question + 1);
        path = path.left(question);
    }

    const QByteArray contentType = headers.value("content-type");
    // A body counts as form data when it has no Content-Type or an urlencoded one; a multipart
    // body is spooled to the file and never reaches bodyData.
    if (!bodyData.isEmpty()
        && (contentType.isEmpty() || contentType.startsWith("application/x-www-form-urlencoded"))) {
        if (rawParameters.isEmpty()) {
            rawParameters = bodyData;
        } else {
            rawParameters.append('&');
            rawParameters.append(bodyData);
        }
    }
    if (rawParameters.isEmpty())
        return;

    const QList<QByteArray> list = rawParameters.split('&');
    for (const QByteArray &part : list) {
        const int equals = part.indexOf('=');
        // Names and values are trimmed before decoding. A bare name gets an empty value, and the
        // empty parts left by "&&" are skipped.
        if (equals >= 0) {
            const QByteArray name = part.left(equals).trimmed();
            const QByteArray value = part.mid(equals + 1).trimmed();
            parameters.insert(urlDecode(name), urlDecode(value));
        } else if (!part.isEmpty()) {
            parameters.insert(urlDecode(part), QByteArray());
        }
    }
}

void HttpRequest::extractCookies()
{
    const QList<QByteArray> values = headers.values("cookie");
    // values() lists the most recent header first; walk in arrival order so later cookies win.
    for (auto header = values.crbegin(); header != values.crend(); ++header) {
        const QList<QByteArray> parts = HttpCookie::splitCSV(*header);
        for (const QByteArray &part : parts) {
            // A cookie name seen twice keeps its last value, because insert on the map replaces
            // the earlier one.
            const int equals = part.indexOf('=');
            if (equals >= 0)
                cookies.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
            else
                cookies.insert(part.trimmed(), QByteArray());
        }
    }
    // The Cookie headers are removed, so getHeader("cookie") is empty once the request is
    // complete.
    headers.remove("cookie");
}

// Reads the spool file from the start, one part at a time. For each part, it first reads header
// lines up to a blank line, taking the name and filename from Content-Disposition, then content
// lines up to the next delimiter. A field without a filename becomes a parameter. A file part is
// written to its own temporary file, which is kept in uploadedFiles, and its filename becomes the
// parameter value.
void HttpRequest::parseMultiPartFile()
{
    qDebug("HttpRequest: parsing multipart temp file");
    tempFile->seek(0);
    // Content ends at a line that begins with "--" plus the boundary. That line closes the whole
    // body when it also contains the boundary followed by "--".
    const QByteArray delimiter = "--" + boundary;
    const QByteArray closing = boundary + "--";
    bool finished = false;
    auto readable = [this, &finished]() {
        return !finished && !tempFile->atEnd() && tempFile->error() == QFileDevice::NoError;
    };

    while (readable()) {
        QByteArray fieldName;
        QByteArray fileName;
        while (readable()) {
            // The delimiter line that opens a part is skipped here, like any other line that is
            // not Content-Disposition or blank.
            const QByteArray line = tempFile->readLine(multipartSlice).trimmed();
            if (line.startsWith("Content-Disposition:")) {
                if (line.contains("form-data")) {
                    if (line.contains(" name=\""))
                        fieldName = quotedAttribute(line, " name=\"");
                    if (line.contains(" filename=\""))
                        fileName = quotedAttribute(line, " filename=\"");
                } else {
                    qDebug("HttpRequest: ignoring unsupported content part %s", line.constData());
                }
            } else if (line.isEmpty()) {
                break;
            }
        }

        QByteArray fieldValue;
        // Owned here until it is stored, so a part that never reaches its boundary leaves no file.
        std::unique_ptr<QTemporaryFile> uploadedFile;
        while (readable()) {
            const QByteArray line = tempFile->readLine(multipartSlice);
            if (line.startsWith(delimiter)) {
                if (!fieldName.isEmpty() && fileName.isEmpty()) {
                    // Drops the CRLF that precedes the delimiter, which is not part of the value.
                    fieldValue.chop(2);
                    parameters.insert(fieldName, fieldValue);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(), fieldValue.constData());
                } else if (!fieldName.isEmpty()) {
                    if (!uploadedFile) {
                        qWarning("HttpRequest: format error, unexpected end of file data");
                    } else {
                        // The last two bytes of the file, the CRLF before the delimiter, are cut
                        // as well. The file is then rewound so the request handler reads it from
                        // the start.
                        uploadedFile->resize(qMax<qint64>(0, uploadedFile->size() - 2));
                        uploadedFile->flush();
                        uploadedFile->seek(0);
                        parameters.insert(fieldName, fileName);
                        qDebug(
                            "HttpRequest: set parameter %s=%s", fieldName.constData(), fileName.constData());
                        const qint64 size = uploadedFile->size();
                        // A second file under the same field name replaces the first.
                        uploadedFiles[fieldName] = std::move(uploadedFile);
                        qDebug("HttpRequest: uploaded file size is %lli", static_cast<long long>(size));
                    }
                }
                // The closing delimiter ends both loops through finished.
                if (line.contains(closing))
                    finished = true;
                break;
            }
            // Content of a part without a field name is read and discarded.
            if (fieldName.isEmpty())
                continue;
            if (fileName.isEmpty()) {
                fieldValue.append(line);
                // Field text is also added to currentSize.
                currentSize += line.size();
            } else {
                if (!uploadedFile) {
                    uploadedFile.reset(new QTemporaryFile);
                    uploadedFile->open();
                }
                uploadedFile->write(line);
                if (uploadedFile->error() != QFileDevice::NoError)
                    qCritical(
                        "HttpRequest: error writing temp file, %s", qPrintable(uploadedFile->errorString()));
            }
        }
    }
    if (tempFile->error() != QFileDevice::NoError)
        qCritical("HttpRequest: cannot read temp file, %s", qPrintable(tempFile->errorString()));
}

// '+' becomes a space before percent decoding, so "%2B" still yields '+'. A '%' needs two hex
// digits after it, or it is kept as it is: "%41" gives "A", while "a%4" stays "a%4".
QByteArray HttpRequest::urlDecode(const QByteArray source)
{
    QByteArray buffer(source);
    buffer.replace('+', ' ');
    if (!buffer.contains('%'))
        return buffer;
    QByteArray decoded;
    decoded.reserve(buffer.size());
    const int size = buffer.size();
    for (int i = 0; i < size; ++i) {
        const char c = buffer.at(i);
        if (c == '%' && i + 2 < size) {
            const int high = hexDigitValue(buffer.at(i + 1));
            const int low = hexDigitValue(buffer.at(i + 2));
            if (high >= 0 && low >= 0) {
                decoded.append(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.append(c);
    }
    return decoded;
}

HttpRequest::RequestStatus HttpRequest::getStatus() const
{
    return status;
}

QByteArray HttpRequest::getMethod() const
{
    return method;
}

// Decoded on every call; getRawPath returns the stored path without decoding.
QByteArray HttpRequest::getPath() const
{
    return urlDecode(path);
}

const QByteArray &HttpRequest::getRawPath() const
{
    return path;
}

QByteArray HttpRequest::getVersion() const
{
    return version;
}

QByteArray HttpRequest::getHeader(const QByteArray &name) const
{
    // Lower-cased to match the stored names, so the lookup ignores case.
    return headers.value(name.toLower());
}

QList<QByteArray> HttpRequest::getHeaders(const QByteArray &name) const
{
    return headers.values(name.toLower());
}

QMultiMap<QByteArray, QByteArray> HttpRequest::getHeaderMap() const
{
    return headers;
}

QByteArray HttpRequest::getParameter(const QByteArray &name) const
{
    return parameters.value(name);
}

QList<QByteArray> HttpRequest::getParameters(const QByteArray &name) const
{
    return parameters.values(name);
}

QMultiMap<QByteArray, QByteArray> HttpRequest::getParameterMap() const
{
    return parameters;
}

QByteArray HttpRequest::getBody() const
{
    return bodyData;
}

// Moves the body out, leaving it empty for any later getBody call.
QByteArray HttpRequest::takeBody()
{
    return std::exchange(bodyData, QByteArray());
}

QTemporaryFile *HttpRequest::getUploadedFile(const QByteArray fieldName) const
{
    const auto found = uploadedFiles.find(fieldName);
    // The request keeps ownership, so the pointer is valid only as long as the request lives.
    return found == uploadedFiles.end() ? nullptr : found->second.get();
}

QByteArray HttpRequest::getCookie(const QByteArray &name) const
{
    return cookies.value(name);
}

// Returns the request's own map, so changes made through it affect later getCookie results.
QMap<QByteArray, QByteArray> &HttpRequest::getCookieMap()
{
    return cookies;
}

QHostAddress HttpRequest::getPeerAddress() const
{
    return peerAddress;
}

} // namespace webnest
