/*
 * Asks where a new key is to be made and for its password, and hands the answers back through
 * password() and selection(). The constructor lists the files and store places, and addTokens
 * appends token places. Choosing a place switches which password fields, provider list and folder
 * line show. The Create button stays disabled until the ActivationGuard arms it. A one-second
 * timer counts down the number held in lTimer's text and rejects the dialog at zero, and accept()
 * refuses mismatched passwords, or an empty one for files.
 */
#include "ui/GenkeyDialog.h"

#include "platform/desktop/KeyboardLayout.h"
#include "platform/stores/RegistryKey.h"
#include "signing/SignPrompt.h"
#include "ui/ActivationGuard.h"
#include "ui/HeldHide.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

namespace {

// The countdown lives only as lTimer's text: it starts at 108, each tick lowers it, and the tick
// that would reach 0 rejects, 108 seconds after start.
constexpr int TimeoutSeconds = 108;
constexpr int TickMs = 1000;

// Each child group under this key names a provider, and its "Type" value becomes that combo item's
// data, read back as providerType.
const char *const ProviderListKey
    = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

// The name fields a certificate is made with, in the order they are shown.
const char *const SubjectFields[]
    = { "CN", "SN", "GN", "title", "O", "OU", "street", "L", "ST", "C", "emailAddress", "description" };

} // namespace

GenkeyDialog::GenkeyDialog(QWidget *parent)
    : QDialog(parent)
{
    // These labels stay hidden until setSite, setSubject or setKeysFolder gives them a non-empty
    // text.
    ui.setupUi(this);
    ui.lSite->hide();
    ui.lSubject->hide();
    ui.lFolder->hide();

    // The first item becomes current, which sets up the file place's fields.
    ui.cbSavePlace->addItem(tr("#file"), int(SavePlace::Files));
    ui.cbSavePlace->addItem(tr("#windows"), int(SavePlace::Store));

    QPushButton *create = ui.buttonBox->button(QDialogButtonBox::Ok);
    create->setText(tr("#create"));
    create->setEnabled(false);
    // Create starts disabled, and only the guard's armedChanged enables it, which accept() checks
    // as well.
    connect(new ActivationGuard(this), &ActivationGuard::armedChanged, create, &QPushButton::setEnabled);

    platform::showKeyboardLayout(ui.lLang);

    ui.lTimer->setText(QString::number(TimeoutSeconds));
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &GenkeyDialog::onSignTik);
    timer->start(TickMs);

    connect(ui.lePassword1, &QLineEdit::textChanged, this, &GenkeyDialog::onPasswordChanged);
    connect(ui.lePassword2, &QLineEdit::textChanged, this, &GenkeyDialog::onPasswordChanged);

    fillProviders();
    // The place first, then its fields in the order of the tab chain.
    ui.cbSavePlace->setFocus();
}

void GenkeyDialog::fillProviders()
{
    ui.cbProviders->clear();
    // Without the key the provider list stays empty, so selection() reports an empty name and type
    // 0.
    const auto registry = platform::openRegistryKey(QLatin1String(ProviderListKey));
    if (!registry)
        return;
    for (const QString &name : registry->childGroups())
        ui.cbProviders->addItem(name, registry->value(QStringLiteral("%1/Type").arg(name)));
}

void GenkeyDialog::addTokens(const QStringList &names)
{
    // Every token gets the same Token data, so only placeName tells tokens apart.
    for (const QString &name : names)
        ui.cbSavePlace->addItem(name, int(SavePlace::Token));
}

QString GenkeyDialog::password() const
{
    return ui.lePassword1->text();
}

Selection GenkeyDialog::selection() const
{
    Selection chosen;
    chosen.placeName = ui.cbSavePlace->currentText();
    // An int of SavePlace; an empty combo gives an invalid QVariant and thus 0, which is Files.
    chosen.place = ui.cbSavePlace->currentData().toInt();
    chosen.providerName = ui.cbProviders->currentText();
    chosen.providerType = ui.cbProviders->currentData().toInt();
    return chosen;
}

void GenkeyDialog::setSite(const QString &site)
{
    ui.lSite->setText(site.isEmpty() ? QString() : tr("#genkey_site").arg(site));
    ui.lSite->setVisible(!site.isEmpty());
}

void GenkeyDialog::setSubject(const QVariantMap &subject)
{
    QStringList fields;
    // Fields are shown in SubjectFields order; keys outside that list and empty values are
    // skipped, so {"O":"X","CN":"Y"} reads "CN=…, O=…".
    for (const char *key : SubjectFields) {
        const QString value = subject.value(QLatin1String(key)).toString();
        if (!value.isEmpty())
            fields << QStringLiteral("%1=%2").arg(
                QLatin1String(key), Ternvik::SignPromptRequest::previewText(value));
    }
    ui.lSubject->setText(
        fields.isEmpty() ? QString() : tr("#genkey_subject").arg(fields.join(QLatin1String(", "))));
    ui.lSubject->setVisible(!fields.isEmpty());
}

void GenkeyDialog::setKeysFolder(const QString &folder)
{
    keysFolder = folder;
    ui.lFolder->setText(folder.isEmpty() ? QString() : tr("#genkey_folder").arg(folder));
    showKeysFolder();
    // A path wraps into more lines than the dialog's first layout allowed for.
    adjustSize();
}

void GenkeyDialog::showKeysFolder()
{
    // Called both when the folder is set and when the place changes, since either can show or hide
    // the line.
    ui.lFolder->setVisible(
        !keysFolder.isEmpty() && ui.cbSavePlace->currentData().toInt() == int(SavePlace::Files));
}

void GenkeyDialog::accept()
{
    // Only through the enabled Create button: the guard keeps it disabled until it is armed.
    if (!ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled())
        return;
    // The match check is skipped only for tokens, which ask for the PIN once; the empty check
    // applies only to files.
    const bool token = ui.cbSavePlace->currentData().toInt() == int(SavePlace::Token);
    const bool files = ui.cbSavePlace->currentData().toInt() == int(SavePlace::Files);
    if (!token && ui.lePassword1->text() != ui.lePassword2->text()) {
        QMessageBox::information(this, tr("#password_check"), tr("#password_not_equal"), QMessageBox::Yes);
        return;
    }
    // The key file is encrypted with the password; without one it could not be written at all.
    if (files && ui.lePassword1->text().isEmpty()) {
        QMessageBox::information(this, tr("#password_check"), tr("#password_empty"), QMessageBox::Yes);
        return;
    }
    QDialog::accept();
}

void GenkeyDialog::setVisible(bool visible)
{
    // A modal dialog that is visible and now hiding does so with the X server held.
    HeldHide<QDialog>::hideHeld(this, visible, [this](bool v) { QDialog::setVisible(v); });
}

void GenkeyDialog::on_cbSavePlace_currentIndexChanged(int index)
{
    // The item's data, not its index, selects the case; Files and any unknown value take the
    // default.
    switch (SavePlace(ui.cbSavePlace->itemData(index).toInt())) {
    case SavePlace::Token:
        ui.gbPassword->setTitle(tr("#token_password"));
        showPassword(true, false);
        ui.lInfo->setText(tr("#token_info"));
        break;
    case SavePlace::Store:
        ui.gbPassword->setTitle(tr("#crypto_provider"));
        showPassword(false, false);
        ui.lInfo->setText(tr("#windows_info"));
        break;
    default:
        ui.gbPassword->setTitle(tr("#prkey_password"));
        showPassword(true, true);
        ui.lInfo->setText(tr("#file_info"));
        break;
    }
    showKeysFolder();
}

// aShow drives the first field and aShow2 the confirmation. The provider list appears only when
// both are hidden (the store place), and the keyboard layout only beside a password field.
void GenkeyDialog::showPassword(bool aShow, bool aShow2)
{
    ui.lePassword1->setVisible(aShow);
    ui.lePassword2->setVisible(aShow2);
    ui.cbProviders->setVisible(!aShow && !aShow2);
    ui.lLang->setVisible(aShow || aShow2);
}

void GenkeyDialog::showTimeoutTimer()
{
    // Resets the countdown to 108 and starts one more one-second timer on onSignTik.
    ui.lTimer->setText(QString::number(TimeoutSeconds));
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &GenkeyDialog::onSignTik);
    timer->start(TickMs);
}

void GenkeyDialog::onSignTik()
{
    // Text that is not a number reads as 0, giving -1, which rejects at once.
    const int left = ui.lTimer->text().toInt() - 1;
    if (left < 1) {
        reject();
        return;
    }
    ui.lTimer->setText(QString::number(left));
}

void GenkeyDialog::onPasswordChanged(const QString &)
{
    // Both fields' edits land here, so the confirmation turns green when the texts match and red
    // otherwise.
    ui.lePassword2->setStyleSheet(ui.lePassword1->text() == ui.lePassword2->text()
            ? QStringLiteral("QLineEdit{color: #77dd77; }")
            : QStringLiteral("QLineEdit{color: #dd7777; }"));
}
