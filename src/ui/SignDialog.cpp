#include "ui/SignDialog.h"

#include "ui_SignDialog.h"

#include "logging/LogLine.h"
#include "platform/desktop/KeyboardLayout.h"
#include "registry/SignSettings.h"
#include "signing/CertificateAcceptance.h"
#include "signing/RememberedPasswords.h"
#include "signing/Signer.h"
#include "ui/ActivationGuard.h"
#include "ui/AddOpenSSLKeyDialog.h"
#include "ui/CertificateDescriptions.h"
#include "ui/HeldHide.h"
#include "ui/StoreCertificateDialogs.h"
#include "ui/WindowFront.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCache>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLayout>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

const int signTimeoutSeconds = 108;
const int signTickMs = 1000;

// One line of the message list, plain text.
QString messageLine(int number, const Ternvik::MessagePreview &preview)
{
    using Kind = Ternvik::MessagePreview::Kind;
    const QString position = QString::number(number);
    switch (preview.kind) {
    case Kind::Text:
        return SignDialog::tr("#message_text").arg(position, preview.text);
    case Kind::DecodedText:
        return SignDialog::tr("#message_decoded_text").arg(position, preview.text);
    case Kind::Data:
        return SignDialog::tr("#message_data")
            .arg(position, QString::number(preview.size), QString::fromLatin1(preview.sha256.toHex()));
    case Kind::NotBase64:
        break;
    }
    return SignDialog::tr("#message_not_base64").arg(position);
}

// The messages of a request, one row each. A row is made when the view first shows it, so a request
// of many or large messages costs what is on screen, not what was sent.
class MessageListModel : public QAbstractListModel
{
public:
    MessageListModel(QVector<Ternvik::SignMessage> aMessages, QObject *parent)
        : QAbstractListModel(parent)
        , messages(std::move(aMessages))
    {
        lines.setMaxCost(keptLines);
    }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : messages.size(); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= messages.size())
            return QVariant();
        if (const QString *kept = lines.object(index.row()))
            return *kept;
        const QString line
            = messageLine(index.row() + 1, Ternvik::MessagePreview::of(messages.at(index.row())));
        lines.insert(index.row(), new QString(line));
        return line;
    }

private:
    static constexpr int keptLines = 1000;

    QVector<Ternvik::SignMessage> messages;
    // A data message's digest reads all of it: kept for the rows seen.
    mutable QCache<int, QString> lines;
};

} // namespace

SignDialog::SignDialog(QWidget *parent, bool aSigningMode, const QString &requiredCert)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SignDialog>())
    , certificates(SignSettings::instance().reload().certificates)
    , signingMode(aSigningMode)
{
    ui->setupUi(this);
    // The dialog confirms signings that a web page asked for: it must not hide behind the browser.
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    setModal(true);
    // "Удалить" acts on the selected site: with none selected there is nothing to remove.
    connect(ui->lwSites, &QListWidget::currentItemChanged, this,
        [this](QListWidgetItem *current) { ui->pbRemoveSite->setEnabled(current != nullptr); });
    fillControls(requiredCert);
    connect(ui->lineEditPassword, &QLineEdit::textEdited, this, [this] { passwordTyped = true; });
}

SignDialog::~SignDialog() = default;

void SignDialog::fillControls(const QString &requiredCert)
{
    const SignSettings &settings = SignSettings::instance();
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
    // No index change is signalled when the list starts without a selection.
    ui->pbRemovePEM->setEnabled(ui->cbCerts->currentIndex() != -1);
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
    remembered = request.remembered;
    const QStringList lines { tr("#request_site").arg(siteText(site)),
        tr("#request_count").arg(request.messages.size()) };
    // Plain text only: neither the site nor a message may bring markup or links into the dialog.
    ui->lRequest->setTextFormat(Qt::PlainText);
    ui->lRequest->setText(lines.join(QLatin1Char('\n')));
    ui->lRequest->show();
    QAbstractItemModel *previous = ui->lvMessages->model();
    ui->lvMessages->setModel(new MessageListModel(request.messages, ui->lvMessages));
    delete previous;
    ui->lvMessages->setVisible(!request.messages.isEmpty());
    // Asked again after a refused password: the same question, with why and what is left.
    if (request.wrongPassword) {
        ui->lWrongPassword->setText(tr("#wrong_password").arg(request.triesLeft));
        ui->lWrongPassword->show();
    } else
        ui->lWrongPassword->hide();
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
    ui->pbRemoveSite->setEnabled(ui->lwSites->currentItem() != nullptr);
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
    ui->pbRemoveSite->setEnabled(ui->lwSites->currentItem() != nullptr);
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

    // Sign shows as disabled until the guard lets it act.
    QPushButton *sign = ui->buttonBox->button(QDialogButtonBox::Ok);
    if (!guard) {
        guard = new ActivationGuard(this);
        connect(guard, &ActivationGuard::armedChanged, sign, &QPushButton::setEnabled);
    }
    sign->setEnabled(guard->isArmed());

    // Another site's request must not find a password in the field, ready to confirm.
    const QString current = ui->cbCerts->currentData().toString();
    ui->lineEditPassword->setText(remembered ? remembered->peek(current, site) : QString());
    passwordTyped = false;
    ui->lineEditPassword->setEnabled(true);
    ui->lineEditPassword->setFocus();

    ui->lTimer->setText(QString::number(signTimeoutSeconds));
    signTimer = new QTimer(this);
    connect(signTimer, &QTimer::timeout, this, &SignDialog::onSignTik);
    signTimer->start(signTickMs);

    if (!layoutShown) {
        platform::showKeyboardLayout(ui->lLang);
        layoutShown = true;
    }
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

void SignDialog::on_cbRememberPassword_toggled(bool checked)
{
    ui->sbRememberPasswordTime->setEnabled(checked);
    ui->label_4->setEnabled(checked);
}

void SignDialog::on_cbCerts_currentIndexChanged(int index)
{
    if (index == -1) {
        ui->lCertInfo->clear();
        fitLabelColumn();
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
        fitLabelColumn();
        if (!signingMode && isVisible())
            growToFitText();
    }
    if (!signingMode)
        ui->pbRemovePEM->setVisible(index != -1);
    ui->pbRemovePEM->setEnabled(index != -1);
    ui->lineEditPassword->clear();
    passwordTyped = false;
    if (!guard || guard->isArmed())
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

CertificateEntry SignDialog::selectedEntry() const
{
    const QString cert = ui->cbCerts->currentData().toString();
    if (ui->cbCerts->currentIndex() != -1) {
        for (const CertificateEntry &entry : certificates) {
            if (entry.cert_or_fingerprint == cert)
                return entry;
        }
    }
    return CertificateEntry();
}

QString SignDialog::password() const
{
    return ui->lineEditPassword->text();
}

bool SignDialog::rememberPassword() const
{
    // A password that was filled in stays with the site it was confirmed for.
    return signingMode && passwordTyped && SignSettings::instance().rememberPassword;
}

int SignDialog::rememberMinutes() const
{
    return SignSettings::instance().rememberPasswordMinutes;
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
    const QString cert = ui->cbCerts->currentData().toString();
    for (int i = 0; i < certificates.size(); ++i) {
        if (certificates.at(i).cert_or_fingerprint == cert) {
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
    // Signing mode reports its answer and changes nothing.
    if (signingMode)
        return;
    SignSettings &settings = SignSettings::instance();
    settings.setCertificates(certificates, ui->cbCerts->currentData().toString(),
        ui->cbRememberPassword->isChecked(), ui->sbRememberPasswordTime->value());
    QStringList registered;
    for (const CertificateEntry &entry : qAsConst(certificates))
        registered << entry.cert_or_fingerprint;
    Ternvik::Signer::instance()->rememberedPasswords().settingsChanged(
        ui->cbRememberPassword->isChecked(), registered);
}

void SignDialog::fitLabelColumn()
{
    // The details table gives its labels a share of the panel's width, which Qt's table layout
    // narrows further by twice the longest value that cannot wrap (the fingerprint): the panel is
    // made wide enough for "Действителен с" and the like to stay on one line, as far as the screen
    // allows.
    const QScreen *screen = this->screen();
    // The dialog's and the panel's margins and frames around the text.
    const int around = 80;
    const int limit = screen ? screen->availableGeometry().width() - around : 1200;
    const QMargins margins = ui->lCertInfo->contentsMargins();
    const int frame = margins.left() + margins.right() + 2 * ui->lCertInfo->margin();
    const int needed = widthForUnwrappedLabels(ui->lCertInfo->text(), ui->lCertInfo->font(), limit);
    ui->lCertInfo->setMinimumWidth(needed > 0 ? needed + frame : 0);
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

void SignDialog::setVisible(bool visible)
{
    HeldHide<QDialog>::hideHeld(this, visible, [this](bool v) { QDialog::setVisible(v); });
}

void SignDialog::showEvent(QShowEvent *event)
{
    QApplication::setActiveWindow(this);
    QDialog::showEvent(event);
    // A page asks for the signature: the dialog opens over the browser unless the desktop prevents
    // that, and then the user is asked to look at it.
    if (signingMode)
        askAttentionUnlessFocused(winId());
}
