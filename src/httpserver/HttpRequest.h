#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryFile>

#include <map>
#include <memory>

namespace webnest {

// Incremental parser for one HTTP/1.x request arriving on a (plain or TLS) socket. The connection
// handler feeds it with readFromSocket() while bytes are available until it is complete or aborted.
class HttpRequest
{
    Q_DISABLE_COPY(HttpRequest)
public:
    // The request line and the headers together: at most this many bytes and header lines.
    static constexpr int maxHeaderSize = 65536;
    static constexpr int maxHeaderLines = 100;

    enum RequestStatus { waitForRequest = 0, waitForHeader = 1, waitForBody = 2, complete = 3, abort = 4 };

    // Reads "maxRequestSize" and "maxMultiPartSize" from the group the caller has opened.
    explicit HttpRequest(const QSettings *settings);
    // The same limits given directly, for a caller that read them from those settings once.
    HttpRequest(const int maxRequestSize, const int maxMultiPartSize);
    virtual ~HttpRequest();

    void readFromSocket(QTcpSocket *socket);
    RequestStatus getStatus() const;
    // Whether the head (request line and headers) is complete.
    bool hasHead() const { return status == waitForBody || status == complete; }

    // From now on the body is read and dropped, never stored (no buffer, no temporary file); the
    // request completes with an empty body once all of it was read. The size limits still hold.
    void dropBody();
    bool isBodyDropped() const { return bodyDropped; }

    // What the request handler decided about the request when its head arrived, for its own use
    // later (0 until it sets one).
    void setHandlerVerdict(int verdict) { handlerVerdict = verdict; }
    int getHandlerVerdict() const { return handlerVerdict; }

    QByteArray getMethod() const;
    QByteArray getPath() const;
    const QByteArray &getRawPath() const;
    QByteArray getVersion() const;

    QByteArray getHeader(const QByteArray &name) const;
    QList<QByteArray> getHeaders(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getHeaderMap() const;

    QByteArray getParameter(const QByteArray &name) const;
    QList<QByteArray> getParameters(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getParameterMap() const;

    QByteArray getBody() const;
    // The body, handed over: the request holds no copy of it afterwards.
    QByteArray takeBody();

    static QByteArray urlDecode(const QByteArray source);

    // The temporary file of a multipart file field, or nullptr. The request keeps ownership.
    QTemporaryFile *getUploadedFile(const QByteArray fieldName) const;

    QByteArray getCookie(const QByteArray &name) const;
    QMap<QByteArray, QByteArray> &getCookieMap();

    QHostAddress getPeerAddress() const;

private:
    QMultiMap<QByteArray, QByteArray> headers;
    QMultiMap<QByteArray, QByteArray> parameters;
    std::map<QByteArray, std::unique_ptr<QTemporaryFile>> uploadedFiles;
    QMap<QByteArray, QByteArray> cookies;
    QByteArray bodyData;
    QByteArray method;
    QByteArray path;
    QByteArray version;
    RequestStatus status = waitForRequest;
    QHostAddress peerAddress;
    int maxSize = 16000;
    int maxMultiPartSize = 1000000;
    int currentSize = 0;
    int headerSize = 0;
    int headerLines = 0;
    int expectedBodySize = 0;
    qint64 droppedSize = 0;
    bool bodyDropped = false;
    int handlerVerdict = 0;
    QByteArray currentHeader;
    QByteArray boundary;
    std::unique_ptr<QTemporaryFile> tempFile;
    QByteArray lineBuffer;

    bool readLine(QTcpSocket *socket, QByteArray &line);
    void readRequest(QTcpSocket *socket);
    void readHeader(QTcpSocket *socket);
    void readBody(QTcpSocket *socket);
    void decodeRequestParams();
    void extractCookies();
    void parseMultiPartFile();
};

} // namespace webnest
