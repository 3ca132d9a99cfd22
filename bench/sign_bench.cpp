// Signs N Raw messages with one OpenSSLSigner per message, as the signing flow does for one request
// (inside one OpenSSLKeyScope unless --no-scope), and prints the messages per second.
//   sign_bench <key file> <password> <count> [--no-scope]
#include "signing/OpenSSLKeyScope.h"
#include "signing/OpenSSLSigner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        QTextStream(stderr) << "usage: sign_bench <key file> <password> <count> [--no-scope]\n";
        return 2;
    }
    const QVariantMap params { { QStringLiteral("path"), args.at(1) },
                               { QStringLiteral("cert"), QString() },
                               { QStringLiteral("password"), args.at(2) },
                               { QStringLiteral("hash"), QStringLiteral("sha256") } };
    const int count = args.at(3).toInt();
    const bool scoped = !args.contains(QStringLiteral("--no-scope"));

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
    QTextStream(stdout) << QString::number(count / seconds, 'f', 1) << "\n";
    return 0;
}
