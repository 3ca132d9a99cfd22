#include "keygen/KeyGeneration.h"

#include "keygen/CertificateInstall.h"
#include "keygen/Genkey.h"
#include "platform/desktop/DesktopNotification.h"
#include "ui/GenkeyDialog.h"
#include "ui/SignDialog.h"

#include <memory>

QString KeyGeneration::generateKey(const Ternvik::KeyRequest &request)
{
    Genkey genkey;
    genkey.setRequest(request.algorithm, request.hash, request.notBefore, request.notAfter, request.subject,
        request.serial);
    genkey.setCertificateRequest(request.certificateRequest);
    QString certificate;
    {
        // No parent: the request comes from a browser, not from one of our windows.
        GenkeyDialog dialog;
        dialog.addTokens(genkey.tokenNames());
        dialog.setSite(SignDialog::siteText(request.site));
        dialog.setSubject(request.subject);
        dialog.setKeysFolder(genkey.nextKeysFolder());
        if (dialog.exec() == QDialog::Accepted)
            certificate = genkey.generate(dialog.selection(), dialog.password());
    }
    // The files are the user's to keep and move: say once more where they went.
    if (!certificate.isEmpty() && !genkey.lastKeysFolder().isEmpty())
        platform::showDesktopNotification(QObject::tr("#service_name"),
            QStringLiteral("ternvik-sign-service"), Genkey::tr("#generate_key"),
            Genkey::tr("#keys_saved").arg(genkey.lastKeysFolder()));
    return certificate;
}

Ternvik::InstallOutcome KeyGeneration::installCertificate(const Ternvik::InstallRequest &request)
{
    return CertificateInstall::install(request);
}
