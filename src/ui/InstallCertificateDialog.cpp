#include "ui/InstallCertificateDialog.h"

#include "ui/ActivationGuard.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr int TimeoutSeconds = 108;
constexpr int TickMs = 1000;

QString dateText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(QStringLiteral("dd.MM.yyyy HH:mm")) : QStringLiteral("?");
}

} // namespace

InstallCertificateDialog::InstallCertificateDialog(QWidget *parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    // A page's request: kept above the browser that sent it.
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    ui.lSite->hide();
    ui.lError->hide();

    QPushButton *install = ui.buttonBox->button(QDialogButtonBox::Ok);
    install->setText(tr("#install"));
    install->setDefault(true);
    install->setEnabled(false);
    connect(new ActivationGuard(this), &ActivationGuard::armedChanged, this, [this, install](bool armed) {
        install->setEnabled(armed);
        // A disabled button takes no focus: without a field to type into, Install gets it once it can act,
        // so that Return installs rather than going to Cancel.
        if (armed && secret == Secret::None && !ui.lePassword->isVisible())
            install->setFocus();
    });

    onLangChanged();
    connect(QGuiApplication::inputMethod(), &QInputMethod::localeChanged, this,
        &InstallCertificateDialog::onLangChanged);

    ui.lTimer->setText(QString::number(TimeoutSeconds));
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &InstallCertificateDialog::onTick);
    timer->start(TickMs);
    setSecret(Secret::None);
}

void InstallCertificateDialog::setCertificate(
    const QString &subject, const QString &issuer, const QDateTime &notBefore, const QDateTime &notAfter)
{
    ui.lSubject->setText(subject);
    ui.lIssuer->setText(issuer);
    ui.lValidity->setText(tr("#install_period").arg(dateText(notBefore), dateText(notAfter)));
}

void InstallCertificateDialog::setSite(const QString &site)
{
    ui.lSite->setText(site.isEmpty() ? QString() : tr("#install_site").arg(site));
    ui.lSite->setVisible(!site.isEmpty());
}

void InstallCertificateDialog::setPlace(const QString &place)
{
    ui.lPlace->setText(place);
}

void InstallCertificateDialog::setSecret(Secret aSecret)
{
    secret = aSecret;
    const bool asked = secret != Secret::None;
    ui.lPasswordName->setText(secret == Secret::TokenPin ? tr("#install_pin") : tr("#install_password"));
    ui.lPasswordName->setVisible(asked);
    ui.lePassword->setVisible(asked);
    ui.lLang->setVisible(asked);
    // Typing goes to the password; without one, Install takes the focus once armed.
    if (asked)
        ui.lePassword->setFocus();
}

void InstallCertificateDialog::setError(const QString &error)
{
    ui.lError->setText(error);
    ui.lError->setVisible(!error.isEmpty());
}

QString InstallCertificateDialog::password() const
{
    return ui.lePassword->text();
}

void InstallCertificateDialog::clearPassword()
{
    ui.lePassword->clear();
}

void InstallCertificateDialog::accept()
{
    // Only through the enabled Install button: the guard keeps it disabled until it is armed.
    if (!ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled())
        return;
    if (secret != Secret::None && ui.lePassword->text().isEmpty())
        return;
    QDialog::accept();
}

void InstallCertificateDialog::onTick()
{
    const int left = ui.lTimer->text().toInt() - 1;
    if (left < 1) {
        reject();
        return;
    }
    ui.lTimer->setText(QString::number(left));
}

void InstallCertificateDialog::onLangChanged()
{
    ui.lLang->setText(QGuiApplication::inputMethod()->locale().bcp47Name().toUpper());
}
