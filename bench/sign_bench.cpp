// Signs N Raw messages with one OpenSSLSigner per message, as the signing flow does for one request
// (inside one OpenSSLKeyScope unless --no-scope), and prints the messages per second of wall-clock
// time and per second of the process's user CPU time (the measure `openssl speed` divides by).
// With --log DIR the signer's lines go through the service's file logger into DIR/sign.log, as in the
// service; otherwise to standard error.
//   sign_bench <key file> <password> <count> [--no-scope] [--log DIR]
#include "logging/FileLogger.h"
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTextStream>

#include <memory>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        QTextStream(stderr) << "usage: sign_bench <key file> <password> <count> [--no-scope] [--log DIR]\n";
        return 2;
    }
    const QVariantMap params { { QStringLiteral("path"), args.at(1) }, { QStringLiteral("cert"), QString() },
        { QStringLiteral("password"), args.at(2) }, { QStringLiteral("hash"), QStringLiteral("sha256") } };
    const int count = args.at(3).toInt();
    const bool scoped = !args.contains(QStringLiteral("--no-scope"));
    const int logAt = args.indexOf(QStringLiteral("--log"));

    // The service's logger settings.
    std::unique_ptr<QSettings> logSettings;
    std::unique_ptr<webnest::FileLogger> logger;
    if (logAt > 0 && logAt + 1 < args.size()) {
        const QString dir = args.at(logAt + 1);
        logSettings = std::make_unique<QSettings>(dir + QStringLiteral("/sign.ini"), QSettings::IniFormat);
        logSettings->beginGroup(QStringLiteral("logger"));
        logSettings->setValue(QStringLiteral("fileName"), dir + QStringLiteral("/sign.log"));
        logSettings->setValue(QStringLiteral("maxSize"), 16000000);
        logSettings->setValue(QStringLiteral("maxBackups"), 7);
        logSettings->setValue(QStringLiteral("minLevel"), 1);
        logSettings->setValue(
            QStringLiteral("msgformat"), QStringLiteral("{timestamp} {type} '{thread}' {msg}"));
        logSettings->setValue(QStringLiteral("timestampFormat"), QStringLiteral("hh:mm:ss.zzz"));
        logSettings->setValue(QStringLiteral("bufferSize"), QStringLiteral("0"));
        logger = std::make_unique<webnest::FileLogger>(logSettings.get(), 0, nullptr);
        logger->installMsgHandler();
    }

    auto userSeconds = [] {
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    };
    const double userStart = userSeconds();
    QElapsedTimer timer;
    timer.start();
    try {
        std::unique_ptr<OpenSSLKeyScope> scope(scoped ? new OpenSSLKeyScope : nullptr);
        for (int i = 0; i < count; ++i) {
            OpenSSLSigner signer;
            signer.setParameters(params);
            const QString message = QStringLiteral("Платёжное поручение %1").arg(i);
            if (signer.sign(0, message, QString()).isEmpty())
                return 1;
            signer.getParametersForAnswer();
        }
    } catch (const QString &error) {
        QTextStream(stderr) << "sign failed: " << error << "\n";
        return 1;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double user = userSeconds() - userStart;
    QTextStream(stdout) << QString::number(count / seconds, 'f', 1) << ' '
                        << QString::number(user > 0 ? count / user : 0.0, 'f', 1) << "\n";
    return 0;
}
