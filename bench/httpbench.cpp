// A minimal HTTPS server on the webnest classes for bench/http.sh: answers every GET with the
// same 11 bytes. Usage: httpbench <port> <certificate.pem> <key.pem>
// It runs until it is terminated.

#include "httpserver/HttpListener.h"
#include "httpserver/HttpRequestHandler.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// FixedAnswer answers a GET with the 11 bytes "Hello world" as text/plain, and any other method
// with 405 and an empty body. It overrides getSslConfiguration to supply the certificate and key
// given on the command line.
class FixedAnswer : public webnest::HttpRequestHandler
{
public:
    FixedAnswer(const QSslCertificate &aCertificate, const QSslKey &aKey)
        : certificate(aCertificate)
        , key(aKey)
    {
    }

    void service(webnest::HttpRequest &request, webnest::HttpResponse &response) override
    {
        if (request.getMethod() != "GET") {
            response.setStatus(405, "Method Not Allowed");
            response.write(QByteArray(), true);
            return;
        }
        response.setHeader("Content-Type", "text/plain");
        response.write("Hello world", true);
    }

    QSslConfiguration getSslConfiguration() const override
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        // Clients are not asked for a certificate, so a benchmark client that has none can still
        // connect.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        // TLS 1.2 and newer are accepted; older protocol versions are refused.
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        return configuration;
    }

private:
    QSslCertificate certificate;
    QSslKey key;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Exactly three arguments are required. Misuse exits with 2, while an unreadable or invalid
    // certificate or key exits with 1.
    if (argc != 4) {
        std::fprintf(stderr, "usage: httpbench <port> <certificate.pem> <key.pem>\n");
        return 2;
    }
    // Per-request debug lines off, like an access log switched off.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QFile certFile(QString::fromLocal8Bit(argv[2]));
    QFile keyFile(QString::fromLocal8Bit(argv[3]));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "httpbench: cannot read the certificate or key\n");
        return 1;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    // The key is parsed as RSA in PEM with no passphrase. Any other key type, or an encrypted key,
    // gives a null key and makes the program exit.
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "httpbench: the certificate or the RSA key is not valid PEM\n");
        return 1;
    }

    QTemporaryDir dir;
    // The settings go to an ini file inside a temporary directory, which lives until main returns.
    QSettings settings(dir.filePath("httpbench.ini"), QSettings::IniFormat);
    settings.beginGroup("listener");
    settings.setValue("host", "127.0.0.1");
    // A port argument that is not a number becomes 0, because toInt returns 0 on failure.
    settings.setValue("port", QString::fromLocal8Bit(argv[1]).toInt());
    settings.setValue("minThreads", 4);
    settings.setValue("maxThreads", 100);
    settings.setValue("cleanupInterval", 60000);
    settings.setValue("readTimeout", 60000);

    FixedAnswer handler(certificate, key);
    // The group "listener" is still open here, so the values above are stored under listener/ in
    // that file.
    webnest::HttpListener listener(&settings, &handler);
    // A listener that failed to start makes main return 1 with no message, for example when the
    // port is already taken. Otherwise the event loop runs until the process is terminated.
    if (!listener.isListening())
        return 1;
    return application.exec();
}
