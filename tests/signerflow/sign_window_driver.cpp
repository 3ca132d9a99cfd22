// Opens the real sign dialog on a real display for tests/signerflow/xvfb_sign.sh:
//   sign_window_driver sign KEY CERT MESSAGE OUT   signs MESSAGE (Raw) with the pair registered as
//                                                  the current certificate; OUT gets the signature
//   sign_window_driver config KEY CERT             shows the configuration dialog
//   sign_window_driver keyfile KEY CERT            shows the key-file dialog
// TERNVIK_TEST_LANGUAGE=ru installs the Russian catalog. Exit code 0 on success.
#include "registry/SignSettings.h"
#include "signing/Signer.h"
#include "ui/AddOpenSSLKeyDialog.h"
#include "ui/SignDialog.h"
#include "ui/SignPromptDialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTranslator>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Dravinet"));
    QCoreApplication::setApplicationName(QStringLiteral("Ternvik client"));
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: %s sign KEY CERT MESSAGE OUT | config KEY CERT\n", argv[0]);
        return 2;
    }
    QTranslator translator;
    if (qEnvironmentVariable("TERNVIK_TEST_LANGUAGE") == QLatin1String("ru")) {
        if (!translator.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")))
            return 3;
        QCoreApplication::installTranslator(&translator);
    }

    CertificateEntry entry;
    entry.key_or_name = args.at(2);
    entry.cert_or_fingerprint = args.at(3);
    entry.type = CertificateType::OpenSSL;
    if (!SignSettings::completeDisplayName(entry))
        return 4;
    SignSettings::instance().setCertificates({ entry }, entry.cert_or_fingerprint, true, 5);

    if (args.at(1) == QLatin1String("keyfile")) {
        AddOpenSSLKeyDialog dialog;
        return dialog.exec() == QDialog::Accepted ? 0 : 1;
    }
    if (args.at(1) == QLatin1String("config")) {
        SignDialog dialog(nullptr, false);
        return dialog.showConfiguration() == 1 ? 0 : 1;
    }
    if (args.at(1) != QLatin1String("sign") || args.size() < 6)
        return 2;
    QStringList certs = { QString() };
    QStringList result;
    Ternvik::Signer signer(std::make_shared<SignPromptDialogs>());
    if (!signer.signArray2({ 1 }, { 0 }, { args.at(4) }, certs, result) || result.size() != 1)
        return 1;
    QFile out(args.at(5));
    if (!out.open(QIODevice::WriteOnly) || out.write(result.first().toLatin1()) < 0)
        return 5;
    return 0;
}
