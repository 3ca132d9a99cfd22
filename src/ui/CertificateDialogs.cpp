/*
 * Implements the certificate picker and viewer dialogs and the two CertificateDialogs entry points
 * that run them modally. The picker lists the given certificates in order and maps the current row
 * back to the same index of its own copy. The viewer builds name/value rows from the X509 (fixed
 * fields, then each extension), fills a tree whose delegate wraps values to the column width, and
 * sizes itself from the measured text. selectCertificate drops null certificates and those the
 * filter rejects before showing the picker.
 */
#include "ui/CertificateDialogs.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "ui/CertificatePickerDialog.h"
#include "ui/CertificateViewerDialog.h"

#include "ui_CertificatePickerDialog.h"
#include "ui_CertificateViewerDialog.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTreeView>
#include <QtMath>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace platform {

namespace {

QString hexWithColons(const QByteArray &bytes)
{
    // Example: bytes 0x0a, 0xff give "0A:FF".
    return QString::fromLatin1(bytes.toHex(':')).toUpper();
}

QString dateText(const QDateTime &time)
{
    // The quoted UTC is literal text; the time itself is not converted here.
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

QString extensionValue(X509_EXTENSION *extension)
{
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    // With no printer for the extension, its raw content is shown as spaced hex, for example "01
    // ff 3c".
    if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
        ERR_clear_error();
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data))
                .toHex(' '));
    }
    // Trimmed of the printer's trailing line break.
    return QString::fromUtf8(ossl::bioContents(bio.get())).trimmed();
}

// The algorithm's name as OpenSSL knows it (GOST ones included, with or without the GOST module),
// followed by its OID; the OID alone when it has no name.
QString algorithmText(const QString &oid)
{
    // Accepts a dotted OID; an unknown one gives NID_undef, and the OID is shown alone.
    const int nid = OBJ_txt2nid(oid.toLatin1().constData());
    const char *name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    ERR_clear_error();
    return name ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(name), oid) : oid;
}

QString publicKeyText(const CertContext &certificate)
{
    // get0: the key belongs to the certificate and is not freed here.
    const EVP_PKEY *key = X509_get0_pubkey(certificate.x509());
    if (!key) {
        // A key OpenSSL cannot decode here (a GOST key without the GOST module) is still named.
        ERR_clear_error();
        return algorithmText(certificate.publicKeyAlgorithmOid());
    }
    // The base id names the key family, for example rsaEncryption.
    const char *name = OBJ_nid2ln(EVP_PKEY_get_base_id(key));
    return CertificateViewerDialog::tr("%1 (%2 bits)")
        .arg(QString::fromLatin1(name ? name : "?"))
        .arg(EVP_PKEY_get_bits(key));
}

// Lays a value out in a width, broken between words and, in a value without spaces (a fingerprint, a
// serial number), anywhere.
QSizeF layOut(QTextLayout &layout, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    qreal widest = 0;
    layout.beginLayout();
    // Each line gets the full width and is stacked below the last; the result is the widest line's
    // natural width and the summed height.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = qMax(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return { widest, height };
}

// Shows every value whole in the width its column has, on as many lines as it takes.
class WrappingDelegate : public QStyledItemDelegate
{
public:
    explicit WrappingDelegate(QTreeView *view)
        : QStyledItemDelegate(view)
        , view(view)
    {
    }

    // Keeps the default width and only grows the height: wrapped height plus a margin above and
    // below, never less than the default. Example: two 15 px lines give 32 when the default is 20.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QSize plain = QStyledItemDelegate::sizeHint(option, index);
        QTextLayout layout(item.text, item.font);
        const QSizeF wrapped = layOut(layout, textWidth(index.column()));
        return { plain.width(), qMax(plain.height(), qCeil(wrapped.height()) + 2 * verticalMargin) };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QString text = item.text;
        // With the text cleared, the style draws background, selection and focus only; the layout
        // then draws the wrapped text.
        item.text.clear();
        QStyle *style = view->style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, view);
        QTextLayout layout(text, item.font);
        layOut(layout, textWidth(index.column()));
        painter->save();
        // Selected rows use the highlighted-text colour.
        painter->setPen(item.palette.color(
            item.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        layout.draw(
            painter, QPointF(item.rect.left() + horizontalMargin(), item.rect.top() + verticalMargin));
        painter->restore();
    }

private:
    static constexpr int verticalMargin = 1;

    int horizontalMargin() const
    {
        return view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    }
    qreal textWidth(int column) const
    {
        // At least 1, so a collapsed column still gives a positive width.
        return qMax(1, view->header()->sectionSize(column) - 2 * horizontalMargin());
    }

    QTreeView *view;
};

} // namespace

CertificatePickerDialog::CertificatePickerDialog(const QList<CertContext> &certificates, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CertificatePickerDialog)
    , certificates(certificates)
{
    ui->setupUi(this);
    for (const CertContext &certificate : certificates) {
        auto *item = new QTreeWidgetItem(ui->twCertificates);
        item->setText(0, certificate.simpleDisplayName());
        item->setText(1, certificate.simpleDisplayName(true));
        item->setText(2, certificate.notAfter().toString(QStringLiteral("yyyy-MM-dd")));
        item->setText(3, certificate.keyProvInfo().providerName);
        item->setToolTip(0, certificate.subjectText());
        item->setToolTip(1, certificate.issuerText());
    }
    for (int column = 0; column < ui->twCertificates->columnCount(); ++column)
        ui->twCertificates->resizeColumnToContents(column);
    // The first row is preselected, so Ok is usable at once.
    if (!certificates.isEmpty())
        ui->twCertificates->setCurrentItem(ui->twCertificates->topLevelItem(0));
    connect(
        ui->twCertificates, &QTreeWidget::currentItemChanged, this, &CertificatePickerDialog::updateButtons);
    // The signal was connected after the preselection, so the initial state is set here.
    updateButtons();
}

CertificatePickerDialog::~CertificatePickerDialog() = default;

CertContext CertificatePickerDialog::selected() const
{
    // -1 without a current item; the range check then yields a null CertContext.
    const int row = ui->twCertificates->indexOfTopLevelItem(ui->twCertificates->currentItem());
    return row >= 0 && row < certificates.size() ? certificates.at(row) : CertContext();
}

void CertificatePickerDialog::on_pbView_clicked()
{
    const CertContext certificate = selected();
    if (!certificate.isNull()) {
        CertificateViewerDialog viewer(certificate, this);
        viewer.exec();
    }
}

void CertificatePickerDialog::on_twCertificates_itemDoubleClicked()
{
    // A double click accepts only while a row is current.
    if (!selected().isNull())
        accept();
}

void CertificatePickerDialog::updateButtons()
{
    const bool haveSelection = !selected().isNull();
    ui->pbView->setEnabled(haveSelection);
    if (QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok))
        ok->setEnabled(haveSelection);
}

CertificateViewerDialog::CertificateViewerDialog(const CertContext &certificate, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CertificateViewerDialog)
{
    ui->setupUi(this);
    const QString title = certificate.simpleDisplayName();
    if (!title.isEmpty())
        setWindowTitle(windowTitle() + QStringLiteral(": ") + title);
    QList<QPair<QString, QString>> rows;
    X509 *x509 = certificate.x509();
    if (x509) {
        // X509_get_version is zero-based: 2 is shown as "3".
        rows << qMakePair(tr("Version"), QString::number(X509_get_version(x509) + 1));
        rows << qMakePair(tr("Serial number"), hexWithColons(certificate.serialNumber()));
        rows << qMakePair(tr("Signature algorithm"), algorithmText(certificate.signatureAlgorithmOid()));
        rows << qMakePair(tr("Issuer"), certificate.issuerText());
        rows << qMakePair(tr("Valid from"), dateText(certificate.notBefore()));
        rows << qMakePair(tr("Valid to"), dateText(certificate.notAfter()));
        rows << qMakePair(tr("Subject"), certificate.subjectText());
        rows << qMakePair(tr("Public key"), publicKeyText(certificate));
        rows << qMakePair(tr("SHA-1 fingerprint"), hexWithColons(certificate.sha1()));
        rows << qMakePair(tr("SHA-256 fingerprint"), hexWithColons(certificate.sha256()));
        const int count = X509_get_ext_count(x509);
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION *extension = X509_get_ext(x509, i);
            const ASN1_OBJECT *object = X509_EXTENSION_get_object(extension);
            const int nid = OBJ_obj2nid(object);
            // Extensions OpenSSL cannot name are shown by their OID.
            QString name = nid != NID_undef ? QString::fromLatin1(OBJ_nid2ln(nid)) : ossl::oidText(object);
            if (X509_EXTENSION_get_critical(extension))
                name += tr(" (critical)");
            rows << qMakePair(name, extensionValue(extension));
        }
        // Without an X509 the tree and the PEM view stay empty.
        ui->tePem->setPlainText(QString::fromLatin1(certificate.pem()));
    }
    for (const auto &row : rows) {
        auto *item = new QTreeWidgetItem(ui->twFields);
        item->setText(0, row.first);
        item->setText(1, row.second);
        item->setToolTip(1, row.second);
    }
    // Values are shown whole: the field names in one column as wide as the longest, the values in the
    // rest of the width, wrapped where they are longer. The dialog widens to the values' own width
    // as far as the screen allows.
    QTreeWidget *tree = ui->twFields;
    tree->setItemDelegate(new WrappingDelegate(tree));
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    // Row heights follow the width of the values' column.
    connect(tree->header(), &QHeaderView::sectionResized, tree, [tree](int column) {
        if (column == 1)
            tree->doItemsLayout();
    });
    int names = 0;
    int values = 0;
    for (const auto &row : qAsConst(rows)) {
        names = qMax(names, tree->fontMetrics().horizontalAdvance(row.first));
        values = qMax(values, tree->fontMetrics().horizontalAdvance(row.second));
    }
    // Example: names 120 and values 600 give 760, and with the 80 below the dialog would want 840.
    const int columns = names + values + 40; // with the cells' margins
    const QScreen *screen = QGuiApplication::primaryScreen();
    // 90% of the primary screen's usable width; without a screen, the current width.
    const int available = screen ? screen->availableGeometry().width() * 9 / 10 : width();
    // The room around the list: margins, frames and the vertical scroll bar.
    const int around = 80;
    // Never narrower than the designed width, and never wider than available unless the designed
    // width already is. Example: width 500, wanted 840, available 1728 gives 840; wanted 2000
    // gives 1728.
    resize(qBound(width(), columns + around, qMax(width(), available)), height());
}

CertificateViewerDialog::~CertificateViewerDialog() = default;

QList<QPair<QString, QString>> CertificateViewerDialog::fields() const
{
    QList<QPair<QString, QString>> rows;
    for (int i = 0; i < ui->twFields->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = ui->twFields->topLevelItem(i);
        rows << qMakePair(item->text(0), item->text(1));
    }
    return rows;
}

} // namespace platform

using namespace platform;

Result<CertContext> CertificateDialogs::selectCertificate(QWidget *parent,
    const QList<CertContext> &certificates, const CertificateFilter &filter, const QString &title) const
{
    QList<CertContext> shown;
    for (const CertContext &certificate : certificates) {
        // An empty filter accepts every non-null certificate.
        if (!certificate.isNull() && (!filter || filter(certificate)))
            shown << certificate;
    }
    CertificatePickerDialog dialog(shown, parent);
    if (!title.isEmpty())
        dialog.setWindowTitle(title);
    // Cancel, or Ok with no row current, gives ERROR_CANCELLED.
    if (dialog.exec() != QDialog::Accepted || dialog.selected().isNull())
        return Failure { win::ERROR_CANCELLED };
    return dialog.selected();
}

Result<void> CertificateDialogs::viewCertificate(QWidget *parent, const CertContext &certificate) const
{
    // A null certificate is refused without showing anything.
    if (certificate.isNull())
        return Failure { win::ERROR_INVALID_PARAMETER };
    CertificateViewerDialog dialog(certificate, parent);
    dialog.exec();
    // Success however the viewer was closed.
    return {};
}
