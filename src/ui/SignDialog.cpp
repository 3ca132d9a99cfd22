#include "ui/SignDialog.h"

#include "ui_SignDialog.h"

#include "logging/LogLine.h"
#include "registry/SignSettings.h"
#include "signing/CertificateAcceptance.h"
#include "ui/AddOpenSSLKeyDialog.h"
#include "ui/CertificateDescriptions.h"
#include "ui/StoreCertificateDialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputMethod>
#include <QLayout>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {
const int signTimeoutSeconds = 108;
const int signTickMs = 1000;
}

SignDialog::SignDialog(QWidget *parent, bool signingMode, const QString &requiredCert)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SignDialog>())
    , certificates(SignSettings::instance(true).certificates)
    , signingMode(signingMode)
{
    ui->setupUi(this);
    // The dialog confirms signings that a web page asked for: it must not hide behind the browser.
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    setModal(true);
    fillControls(requiredCert);
}

SignDialog::~SignDialog() = default;

void SignDialog::fillControls(const QString &requiredCert)
{
    const SignSettings &settings = SignSettings::instance(false);
    ui->cbRememberPassword->setChecked(settings.rememberPassword);
    ui->sbRememberPasswordTime->setValue(settings.rememberPasswordMinutes);
    ui->sbRememberPasswordTime->setEnabled(settings.rememberPassword);
    ui->label_4->setEnabled(settings.rememberPassword);

    sortCertificates();
    fillCertificateList();

    if (requiredCert.isEmpty()) {
        ui->cbCerts->setCurrentIndex(ui->cbCerts->findData(settings.currentEntry().cert_or_fingerprint,
            Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
    } else {
        const QSslCertificate required(requiredCert.toLatin1(), QSsl::Pem);
        int found = -1;
        // Two unreadable certificates compare equal in Qt; a text that is not a certificate must
        // not pick an entry whose files are gone.
        if (!required.isNull()) {
            for (int i = 0; i < certificates.size(); ++i) {
                const QSslCertificate cert = SignSettings::loadCertificate(certificates.at(i));
                if (!cert.isNull() && cert == required) {
                    found = i;
                    break;
                }
            }
        }
        ui->cbCerts->setCurrentIndex(found);
    }
    ui->cbCerts->setEnabled(requiredCert.isEmpty());
}

void SignDialog::sortCertificates()
{
    std::stable_sort(certificates.begin(), certificates.end(),
        [](const CertificateEntry &a, const CertificateEntry &b) { return a.key_or_name < b.key_or_name; });
}

void SignDialog::fillCertificateList()
{
    for (const CertificateEntry &entry : qAsConst(certificates))
        ui->cbCerts->addItem(entry.display_name, entry.cert_or_fingerprint);
}

int SignDialog::showConfiguration()
{
    LogLine(QtInfoMsg) << "Show configuration GUI";
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Confirm"));
    setWindowTitle(tr("#configuration"));
    ui->wPassword->hide();
    ui->wPasswordSettings->show();
    ui->gbSites->show();
    growToFitText();
    return exec();
}

void SignDialog::setRequest(const Ternvik::SignPromptRequest &request)
{
    site = request.site;
    QStringList lines { tr("#request_site").arg(siteText(site)),
        tr("#request_count").arg(request.messageCount) };
    if (request.hasTextMessage)
        lines << tr("#request_preview").arg(request.preview);
    // Plain text only: neither the site nor the message may bring markup or links into the dialog.
    ui->lRequest->setTextFormat(Qt::PlainText);
    ui->lRequest->setText(lines.join(QLatin1Char('\n')));
    ui->lRequest->show();
}

QString SignDialog::siteText(const Ternvik::RequestSite &site)
{
    if (site.kind == Ternvik::RequestSite::Kind::Web)
        return site.displayOrigin();
    if (site.kind == Ternvik::RequestSite::Kind::Local)
        return tr("#this_computer");
    return tr("#unknown_site");
}

void SignDialog::setApprovedSites(const QStringList &sites)
{
    ui->lwSites->clear();
    ui->lwSites->addItems(sites);
    ui->pbRemoveSite->setEnabled(!sites.isEmpty());
}

QStringList SignDialog::removedSites() const
{
    return removed;
}

void SignDialog::on_pbRemoveSite_clicked()
{
    QListWidgetItem *item = ui->lwSites->currentItem();
    if (!item)
        return;
    removed << item->text();
    delete item;
    ui->pbRemoveSite->setEnabled(ui->lwSites->count() > 0);
}

void SignDialog::disarm()
{
    if (!signingMode)
        return;
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    if (!armTimer) {
        armTimer = new QTimer(this);
        armTimer->setSingleShot(true);
        connect(armTimer, &QTimer::timeout, this,
            [this] { ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true); });
    }
    armTimer->start(armDelayMs);
}

void SignDialog::changeEvent(QEvent *event)
{
    // Coming back to the front counts as being shown again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        disarm();
    QDialog::changeEvent(event);
}

int SignDialog::showSigning()
{
    LogLine(QtInfoMsg) << "Show signing GUI";
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Sign"));
    signingMode = true;
    ui->label->setText(tr("#sign_certificate"));
    ui->openPEMButton->hide();
    ui->pushSelectWindowsCert->hide();
    ui->pbRemovePEM->hide();
    ui->wPasswordSettings->hide();
    ui->gbSites->hide();
    ui->wPassword->show();

    const QString current = ui->cbCerts->currentData().toString();
    const auto &remembered = SignSettings::instance(false).rememberedPasswords;
    const auto it = remembered.constFind(current);
    ui->lineEditPassword->setText(it != remembered.constEnd() ? it->value() : QString());
    ui->lineEditPassword->setEnabled(true);
    ui->lineEditPassword->setFocus();

    ui->lTimer->setText(QString::number(signTimeoutSeconds));
    signTimer = new QTimer(this);
    connect(signTimer, &QTimer::timeout, this, &SignDialog::onSignTik);
    signTimer->start(signTickMs);

    onLangChanged();
    connect(QGuiApplication::inputMethod(), &QInputMethod::localeChanged, this, &SignDialog::onLangChanged);
    return exec();
}

void SignDialog::onSignTik()
{
    const int left = ui->lTimer->text().toInt() - 1;
    if (left > 0) {
        ui->lTimer->setText(QString::number(left));
        return;
    }
    LogLine(QtInfoMsg) << "Has been reached timeout for input password.";
    if (signTimer)
        signTimer->stop();
    reject();
}

void SignDialog::onLangChanged()
{
    ui->lLang->setText(QGuiApplication::inputMethod()->locale().bcp47Name().toUpper());
}

void SignDialog::on_cbRememberPassword_toggled(bool checked)
{
    ui->sbRememberPasswordTime->setEnabled(checked);
    ui->label_4->setEnabled(checked);
}

void SignDialog::on_cbCerts_currentIndexChanged(int index)
{
    if (index == -1) {
        ui->lCertInfo->clear();
    } else {
        const CertificateEntry entry = selectedEntry();
        bool valid = false;
        // Configuration is where a user looks when a page sees no certificate: it says why.
        Ternvik::ChainVerdict verdict;
        if (!signingMode)
            verdict = Ternvik::CertificateAcceptance().checkEntry(entry);
        QString text;
        if (entry.type == CertificateType::WindowsCert) {
            text = describeStoreCertificate(entry.cert_or_fingerprint, valid);
            const QString reason = notOfferedText(verdict);
            if (!reason.isEmpty())
                text += QStringLiteral("<br/><br/><b>%1</b>").arg(reason.toHtmlEscaped());
        } else {
            text = describeCertificateFile(
                entry.cert_or_fingerprint, valid, false, signingMode ? nullptr : &verdict);
        }
        ui->lCertInfo->setText(text);
        if (!signingMode && isVisible())
            growToFitText();
    }
    if (!signingMode)
        ui->pbRemovePEM->setVisible(index != -1);
    ui->lineEditPassword->clear();
    if (!signingMode || !armTimer || !armTimer->isActive())
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

CertificateEntry SignDialog::selectedEntry() const
{
    const QString data = ui->cbCerts->currentData().toString();
    if (ui->cbCerts->currentIndex() != -1) {
        for (const CertificateEntry &entry : certificates) {
            if (entry.cert_or_fingerprint == data)
                return entry;
        }
    }
    return CertificateEntry();
}

QString SignDialog::password() const
{
    return ui->lineEditPassword->text();
}

void SignDialog::showSelectionError(const QString &text)
{
    QMessageBox::warning(this, tr("Error select certificate"), text, QMessageBox::Ok);
}

void SignDialog::addEntry(CertificateEntry entry)
{
    if (entry.type == CertificateType::OpenSSL && !SignSettings::completeDisplayName(entry)) {
        showSelectionError(entry.display_name);
        return;
    }
    const bool known
        = std::any_of(certificates.cbegin(), certificates.cend(), [&](const CertificateEntry &e) {
              return e.key_or_name == entry.key_or_name && e.cert_or_fingerprint == entry.cert_or_fingerprint;
          });
    if (!known)
        certificates.append(entry);
    sortCertificates();
    ui->cbCerts->clear();
    fillCertificateList();
    ui->cbCerts->setCurrentIndex(ui->cbCerts->findData(
        entry.cert_or_fingerprint, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void SignDialog::on_openPEMButton_clicked()
{
    AddOpenSSLKeyDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    CertificateEntry entry;
    entry.key_or_name = dialog.ui.lineEditKey->text();
    entry.cert_or_fingerprint = dialog.ui.lineEditCert->text();
    entry.display_name = dialog.ui.leName->text();
    entry.type = CertificateType::OpenSSL;
    addEntry(entry);
}

void SignDialog::on_pushSelectWindowsCert_clicked()
{
    const bool onlyToken = SignSettings::onlyToken() != 0;
    QString fingerprint;
    QString name;
    QStringList errors;
    if (StoreCertificateDialogs::SelectCert(onlyToken, fingerprint, name, winId(), errors) == 0) {
        CertificateEntry entry;
        entry.key_or_name = name;
        entry.cert_or_fingerprint = fingerprint;
        entry.display_name = name;
        entry.type = CertificateType::WindowsCert;
        addEntry(entry);
    } else if (!errors.isEmpty()) {
        showSelectionError(errors.join(QLatin1Char('\n')));
    }
}

void SignDialog::on_pbRemovePEM_clicked()
{
    if (ui->cbCerts->count() == 0)
        return;
    const int index = ui->cbCerts->currentIndex();
    LogLine(QtInfoMsg) << "Delete OpenSSl key info:" << ui->cbCerts->findData(index) << "Index:" << index;
    const QString data = ui->cbCerts->currentData().toString();
    for (int i = 0; i < certificates.size(); ++i) {
        if (certificates.at(i).cert_or_fingerprint == data) {
            certificates.removeAt(i);
            break;
        }
    }
    ui->cbCerts->removeItem(index);
}

void SignDialog::on_lCertInfo_linkActivated(const QString &link)
{
    const QUrl url(link);
    if (url.isLocalFile() && !QFileInfo::exists(link)) {
        // Only the folder link of a certificate file is opened: a link that some certificate text
        // smuggled into the panel must not start a program or open a document.
        if (QFileInfo(url.toLocalFile()).isDir())
            QDesktopServices::openUrl(url);
        return;
    }
    QString error;
    StoreCertificateDialogs::showCertificate(error, winId(), link);
    if (!error.isEmpty())
        QMessageBox::warning(this, tr("#show_cert"), error);
}

void SignDialog::accept()
{
    // Sign is confirmed only through its enabled button (Return on a disabled default does nothing,
    // and nothing else may get around that).
    if (signingMode && !ui->buttonBox->button(QDialogButtonBox::Ok)->isEnabled())
        return;
    LogLine(QtInfoMsg)
        << QStringLiteral("Signing has been confirmed, has yet %1 sec till timeout.").arg(ui->lTimer->text());
    storeSettings();
    QDialog::accept();
}

void SignDialog::storeSettings()
{
    SignSettings &settings = SignSettings::instance(false);
    const QString current = ui->cbCerts->currentData().toString();
    if (signingMode) {
        if (settings.rememberPassword && !ui->lineEditPassword->text().isEmpty() && site.hasScope()) {
            settings.rememberedPasswords.insert(
                current, PasswordString(ui->lineEditPassword->text(), settings.rememberPasswordMinutes * 60));
            settings.rememberedPasswordSites.insert(current, site.scope());
        }
        return;
    }
    settings.setCertificates(
        certificates, current, ui->cbRememberPassword->isChecked(), ui->sbRememberPasswordTime->value());
    if (!ui->cbRememberPassword->isChecked()) {
        settings.rememberedPasswords.clear();
        return;
    }
    for (auto it = settings.rememberedPasswords.begin(); it != settings.rememberedPasswords.end();) {
        const QString key = it.key();
        const bool registered = std::any_of(certificates.cbegin(), certificates.cend(),
            [&](const CertificateEntry &e) { return e.cert_or_fingerprint == key; });
        it = registered ? std::next(it) : settings.rememberedPasswords.erase(it);
    }
}

void SignDialog::growToFitText()
{
    // The form's size leaves room for the details table only; why a certificate is not offered
    // takes a few wrapped lines more, which the layout reports as height for the width.
    QLayout *top = layout();
    if (!top || !top->hasHeightForWidth())
        return;
    top->activate();
    const int needed = top->totalHeightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

void SignDialog::showEvent(QShowEvent *event)
{
    QApplication::setActiveWindow(this);
    QDialog::showEvent(event);
    disarm();
}
