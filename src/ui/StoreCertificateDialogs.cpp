/*
 * Wraps the platform certificate picker and viewer for store certificates. SelectCert narrows the
 * picker by the certificate's provider name and reports the choice as a SHA-1 fingerprint and a
 * display name. showCertificate loads a PEM file or a store certificate by fingerprint and opens
 * the viewer. Both turn a non-zero parent window id into a widget.
 */
#include "ui/StoreCertificateDialogs.h"

#include "platform/base/WinError.h"
#include "signing/StoreErrors.h"
#include "signing/StoreLookup.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>

using namespace platform;

namespace {

// 1 << 20 is 1,048,576 bytes; a larger file is not read and ends as the not-valid error.
constexpr qint64 MaxCertificateFileSize = 1 << 20;

QString translate(const char *text)
{
    return QCoreApplication::translate("CryptoHelper", text);
}

} // namespace

namespace StoreCertificateDialogs {

int SelectCert(bool onlyToken, QString &fingerprint, QString &name, WId parent, QStringList &errors,
    const platform::CertificateUi &dialogs)
{
    const char *operation = "CryptoHelper::SelectCert";
    StoreErrors failures;
    StoreLookup lookup(failures);
    fingerprint.clear();
    // With no stores this returns -1 before any failure text is passed to errors.
    if (!lookup.hasStores())
        return -1;
    const auto done = [&](int result) {
        errors << failures.texts;
        return result;
    };
    // The picker is a widget dialog, so a core application without widgets is refused.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        setLastError(win::ERROR_NOT_SUPPORTED);
        failures.record(QStringLiteral("Select Certificate UI failed."), operation, __LINE__, 2);
        return done(-1);
    }
    // With onlyToken a certificate passes when its provider name contains "token" in any case;
    // otherwise any non-empty provider name passes.
    const auto filter = [onlyToken](const CertContext &context) {
        const QString provider = StoreLookup::providerNameOfCertificate(context);
        return onlyToken ? provider.contains(QLatin1String("token"), Qt::CaseInsensitive)
                         : !provider.isEmpty();
    };
    const Result<CertContext> picked = dialogs.selectCertificate(
        parent ? QWidget::find(parent) : nullptr, lookup.certificates(), filter, {});
    // Every failed pick is taken as a cancel, so none of them adds a text.
    if (!picked) {
        // The user cancelled: nothing to report.
        setLastError(win::ERROR_CANCELLED);
        return done(int(win::ERROR_CANCELLED));
    }
    const CertContext &choice = picked.value();
    // A choice outside its validity period still returns 0; only the warning text reaches errors.
    if (!choice.isTimeValid())
        failures.record(translate("#not_valid_cert_time"), operation, __LINE__, 1);
    fingerprint = choice.sha1Hex();
    name = StoreLookup::commonName(choice);
    if (name.isEmpty())
        name = fingerprint;
    return done(0);
}

void showCertificate(
    QString &error, WId parent, const QString &pathOrFingerprint, const platform::CertificateUi &dialogs)
{
    error.clear();
    CertContext context;
    const QFileInfo info(pathOrFingerprint);
    if (!pathOrFingerprint.isEmpty() && info.isFile()) {
        QFile file(pathOrFingerprint);
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCertificateFileSize)
            context = CertContext::fromPem(file.readAll());
    } else {
        // A path naming no file is taken as a fingerprint; lookup failure texts are dropped and
        // show only as a null context.
        StoreErrors failures;
        context = StoreLookup(failures).loadCertificate(pathOrFingerprint);
    }
    if (context.isNull()) {
        error = translate("#cert_not_valid").arg(pathOrFingerprint);
        return;
    }
    const Result<void> shown = dialogs.viewCertificate(parent ? QWidget::find(parent) : nullptr, context);
    if (!shown && shown.error() != win::ERROR_CANCELLED)
        error = StoreErrors::systemPart(shown.error());
}

} // namespace StoreCertificateDialogs
