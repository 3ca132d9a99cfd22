/*
 * Builds the texts shown for a certificate: an HTML table of subject, fingerprint, validity dates
 * and links, followed by any warnings. Store certificates are looked up by fingerprint and read
 * through QSslCertificate. File certificates are read as PEM with OpenSSL and judged either by the
 * caller's chain verdict or on their own in a store holding only themselves. notOfferedText turns
 * a verdict into a sentence, and widthForUnwrappedLabels lays the HTML out to find the panel width
 * at which the label column does not wrap.
 */
#include "ui/CertificateDescriptions.h"

#include "keylib/utils/CertUtils.h"
#include "platform/base/OpenSslOwners.h"
#include "platform/stores/Gost.h"
#include "platform/tokens/TokenProvider.h"
#include "signing/CertificateAcceptance.h"
#include "signing/StoreErrors.h"
#include "signing/StoreLookup.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslCertificate>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QTextTable>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

// The algorithm OID of the certificate's public key.
const ASN1_OBJECT *publicKeyAlgorithm(X509 *certificate)
{
    ASN1_OBJECT *algorithm = nullptr;
    // A get0 call: the object belongs to the certificate and lives only as long as it does.
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(certificate));
    return algorithm;
}

using platform::ossl::Bio;
using platform::ossl::X509Ptr;
using X509StorePtr = platform::ossl::X509Store;
using X509StoreCtxPtr = platform::ossl::X509StoreCtx;

using Row = QPair<QString, QString>;

// Rows alternate backgrounds by index, white first. Cells go in verbatim, so callers escape them.
// The label column's fixed 20% is what widthForUnwrappedLabels measures against.
QString infoTable(const QList<Row> &rows)
{
    QString html
        = QStringLiteral("<table width=\"100%\"  style=\"border-color:#FFFFFF;border-style:solid;\">");
    for (int i = 0; i < rows.size(); ++i) {
        html += QStringLiteral(
            "<tr style='background-color:%1;'><td style=\"padding-left:5px; padding-right: 10;\" "
            "width=\"20%\">%2</td><td style='padding-left:5px;'><b>%3</b></td></tr>")
                    .arg(i % 2 == 0 ? QStringLiteral("white") : QStringLiteral("#00000000"), rows.at(i).first,
                        rows.at(i).second);
    }
    html += QStringLiteral("</table>");
    return html;
}

// Text made safe for a quoted attribute value (toHtmlEscaped leaves ' alone).
QString htmlAttribute(const QString &text)
{
    // Example: O'Brien & Co becomes O&#39;Brien &amp; Co.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

// The target in double quotes: Qt's rich text reads a single-quoted value literally, without resolving
// character references, so no escaping could keep a ' or & of a path there.
QString link(const QString &target, const QString &text)
{
    // The link text is inserted as is; callers pass translated text.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(htmlAttribute(target), text);
}

// Subject attributes by upper-case OpenSSL short name; a later entry of one attribute replaces an
// earlier one.
QMap<QString, QString> subjectMap(X509 *certificate)
{
    QMap<QString, QString> map;
    X509_NAME *name = X509_get_subject_name(certificate);
    // No subject name gives an empty map.
    const int count = name ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        char text[128] = {};
        // Gives the long name, or the dotted OID, which the next line maps to the short name
        // (commonName to CN). The size leaves room for the terminator in the zeroed buffer, and
        // longer names are cut.
        OBJ_obj2txt(text, sizeof(text) - 1, X509_NAME_ENTRY_get_object(entry), 0);
        const char *shortName = OBJ_nid2sn(OBJ_ln2nid(text));
        // A missing short name gives the empty key.
        const QString key = QString::fromLatin1(shortName ? shortName : "").toUpper();

        const QString value = platform::ossl::utf8Text(X509_NAME_ENTRY_get_data(entry));
        map.insert(key, value.isNull() ? QString() : value);
    }
    return map;
}

QString sha1Fingerprint(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    const EVP_MD *md = EVP_get_digestbyname("sha1");
    // Empty when SHA-1 is unavailable or digesting fails; otherwise lower-case hex without
    // separators, 40 characters for the 20-byte digest.
    if (!md || X509_digest(certificate, md, digest, &length) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

// 0 when the certificate verifies against a store that holds only itself, else OpenSSL's reason.
int verifyAlone(X509 *certificate)
{
    // With no other certificate in the store, only a self-signed certificate inside its validity
    // period can verify.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // A setup failure is reported as an error, never as OK.
    if (!store || !ctx || X509_STORE_add_cert(store.get(), certificate) != 1
        || X509_STORE_CTX_init(ctx.get(), store.get(), certificate, nullptr) != 1)
        return X509_V_ERR_UNSPECIFIED;
    if (X509_verify_cert(ctx.get()) == 1)
        return X509_V_OK;
    const int error = X509_STORE_CTX_get_error(ctx.get());
    // A failed verification never comes back as X509_V_OK, even when the context recorded no
    // error.
    return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

X509Ptr readCertificateFile(const QString &path, bool *opened)
{
    *opened = false;
    // opened tells an unopenable file apart from one that holds no certificate, so each gets its
    // own message.
    Bio bio(BIO_new_file(QDir::toNativeSeparators(path).toLocal8Bit().constData(), "r"));
    if (!bio) {
        ERR_clear_error();
        return nullptr;
    }
    *opened = true;
    // Only the first PEM certificate in the file is read.
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Cleared on success too, so nothing left by the read reaches later OpenSSL calls.
    ERR_clear_error();
    return certificate;
}

} // namespace

QString describeStoreCertificate(const QString &fingerprint, bool &valid)
{
    valid = false;
    platform::CertContext context;
    {
        StoreErrors errors;
        context = StoreLookup(errors).loadCertificate(fingerprint);
    }
    if (context.isNull())
        return QObject::tr("#cert_not_found");
    const QSslCertificate certificate = context.toQSslCertificate();

    // This order is the order of the summary. Several values of one field are joined with ';', and
    // fields with ', ': CN "A" and O "B" give "A, B".
    static const QSslCertificate::SubjectInfo summaryFields[] = {
        QSslCertificate::CommonName,
        QSslCertificate::Organization,
        QSslCertificate::OrganizationalUnitName,
        QSslCertificate::CountryName,
        QSslCertificate::LocalityName,
        QSslCertificate::StateOrProvinceName,
        QSslCertificate::SerialNumber,
        QSslCertificate::EmailAddress,
    };
    QStringList summary;
    for (QSslCertificate::SubjectInfo field : summaryFields) {
        const QString value = certificate.subjectInfo(field).join(QLatin1Char(';'));
        if (!value.isEmpty())
            summary.append(value);
    }

    const QDateTime notBefore = certificate.effectiveDate();
    const QDateTime notAfter = certificate.expiryDate();
    const QList<Row> rows {
        { QObject::tr("#subject"), summary.join(QStringLiteral(", ")).toHtmlEscaped() },
        { QObject::tr("#fingerprint"), fingerprint.toHtmlEscaped() },
        { QObject::tr("#use_time_not_before"), notBefore.toString(QStringLiteral("yyyy-MM-dd")) },
        { QObject::tr("#use_time_not_after"), notAfter.toString(QStringLiteral("yyyy-MM-dd")) },
        { QString(), link(fingerprint, QObject::tr("#show_cert")) },
    };
    QStringList pieces { infoTable(rows) };

    const QDateTime now = QDateTime::currentDateTime();
    // Strict bounds: at exactly notBefore or notAfter the certificate counts as not valid.
    valid = notBefore < now && now < notAfter;
    if (!valid) {
        pieces.append(QString());
        pieces.append(QObject::tr("#cert_not_valid").arg(QObject::tr("#outdated")));
    }
    // A token warns before the PIN is typed when few attempts are left.
    QString pinWarning;
    // Only these three states add a warning; any other adds nothing.
    switch (platform::tokenPinState(context)) {
    case platform::TokenPinState::CountLow:
        pinWarning = QObject::tr("#token_pin_count_low");
        break;
    case platform::TokenPinState::FinalTry:
        pinWarning = QObject::tr("#token_pin_final_try");
        break;
    case platform::TokenPinState::Locked:
        pinWarning = QObject::tr("#token_pin_blocked");
        break;
    default:
        break;
    }
    if (!pinWarning.isEmpty()) {
        pieces.append(QString());
        pieces.append(QStringLiteral("<b>%1</b>").arg(pinWarning.toHtmlEscaped()));
    }
    return pieces.join(QLatin1Char('\n'));
}

QString describeCertificateFile(
    const QString &path, bool &valid, bool shortForm, const Ternvik::ChainVerdict *verdict)
{
    valid = false;
    // The long form is HTML; what comes from the file or the caller is escaped there.
    const QString shownPath = shortForm ? path : path.toHtmlEscaped();
    bool opened = false;
    X509Ptr certificate = readCertificateFile(path, &opened);
    if (!opened)
        return QObject::tr("#error_open_file").arg(shownPath);
    if (!certificate)
        return QObject::tr("#error_load_x509").arg(shownPath);

    const QMap<QString, QString> subject = subjectMap(certificate.get());
    QStringList pieces;
    if (shortForm) {
        // An empty string when the subject has no CN, since QMap::value returns a default.
        pieces.append(subject.value(QStringLiteral("CN")));
    } else {
        // Only these attributes are shown, in this order; absent ones are skipped.
        static const char *const summaryKeys[]
            = { "CN", "SN", "GN", "O", "OU", "TITLE", "C", "L", "ST", "STREET", "EMAIL" };
        QStringList values;
        for (const char *key : summaryKeys) {
            const auto it = subject.constFind(QLatin1String(key));
            if (it != subject.constEnd())
                values.append(it.value());
        }
        const QDateTime notBefore = Keylib::certTimeToDateTime(X509_get0_notBefore(certificate.get()));
        const QDateTime notAfter = Keylib::certTimeToDateTime(X509_get0_notAfter(certificate.get()));
        // The location link targets the folder as a file URL, while the show link below takes the
        // plain path.
        const QString folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath()).toString();
        const QList<Row> rows {
            { QObject::tr("#subject"), values.join(QStringLiteral(", ")).toHtmlEscaped() },
            { QObject::tr("#fingerprint"), sha1Fingerprint(certificate.get()) },
            { QObject::tr("#use_time_not_before"), notBefore.toString(QStringLiteral("yyyy-MM-dd")) },
            { QObject::tr("#use_time_not_after"), notAfter.toString(QStringLiteral("yyyy-MM-dd")) },
            { QString(), link(folder, QObject::tr("#cert_location")) },
            { QString(), link(path, QObject::tr("#show_cert")) },
        };
        pieces.append(infoTable(rows));
    }

    // The verdict counts only for the long form and only when it could read the certificate;
    // otherwise the code falls through to the check on its own.
    if (verdict && !shortForm && verdict->kind != Ternvik::ChainVerdict::Kind::Unreadable) {
        valid = verdict->offered();
        if (!valid) {
            pieces.append(QString());
            pieces.append(QStringLiteral("<b>%1</b>").arg(notOfferedText(*verdict).toHtmlEscaped()));
        }
        // Returning here means verifyAlone never runs when a verdict was used.
        return pieces.join(QStringLiteral("<br/>"));
    }
    // In the short form only valid is set and no reason is added.
    const int result = verifyAlone(certificate.get());
    if (result == X509_V_OK) {
        valid = true;
    } else if (!shortForm) {
        // A GOST certificate cannot be checked without the GOST module: say that, not the decoding error.
        const bool gostUnavailable = !platform::gost::available()
            && platform::gost::isGostKeyOid(platform::ossl::oidText(publicKeyAlgorithm(certificate.get())));
        const QString reason = gostUnavailable
            ? platform::gost::unavailableText()
            : QString::fromLocal8Bit(X509_verify_cert_error_string(result));
        pieces.append(QString());
        pieces.append(QObject::tr("#cert_not_valid").arg(reason.toHtmlEscaped()));
    }
    return pieces.join(QStringLiteral("<br/>"));
}

// Offered and Unreadable give an empty string. Every other kind builds a reason and wraps it in
// the not-offered message. For Expired and NotYetValid, atCertificate chooses between the
// certificate itself and an authority, which is then named by verdict.subject.
QString notOfferedText(const Ternvik::ChainVerdict &verdict)
{
    using Kind = Ternvik::ChainVerdict::Kind;
    QString reason;
    switch (verdict.kind) {
    case Kind::Offered:
    case Kind::Unreadable:
        return QString();
    case Kind::IssuerUnknown:
        reason = QObject::tr("#chain_issuer_unknown").arg(verdict.authority, verdict.subject);
        break;
    case Kind::RootUntrusted:
        reason = QObject::tr("#chain_root_untrusted").arg(verdict.authority);
        break;
    case Kind::Expired:
        reason = verdict.atCertificate ? QObject::tr("#chain_expired")
                                       : QObject::tr("#chain_authority_expired").arg(verdict.subject);
        break;
    case Kind::NotYetValid:
        reason = verdict.atCertificate ? QObject::tr("#chain_not_yet_valid")
                                       : QObject::tr("#chain_authority_not_yet_valid").arg(verdict.subject);
        break;
    case Kind::Invalid:
        reason = QObject::tr("#chain_invalid").arg(verdict.detail);
        break;
    }
    return QObject::tr("#not_offered").arg(reason);
}

// Binary search over widths. Example with limit 400: width 1 wraps and 400 fits, so the search
// starts at 1 and 400. Width 200 fits, so wide becomes 200; width 100 wraps, so tooNarrow becomes
// 100; and so on until the two are adjacent. wide is then the narrowest width that fits. This
// relies on a width that fits meaning every wider width fits too.
int widthForUnwrappedLabels(const QString &html, const QFont &font, int limit)
{
    QTextDocument document;
    // As a word-wrapped label lays rich text out: the document's own margin, breaks between words only.
    document.setDefaultFont(font);
    QTextOption wrapping = document.defaultTextOption();
    wrapping.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(wrapping);
    document.setHtml(html);
    QList<QTextTable *> tables;
    // Only tables directly in the root frame are measured; tables nested deeper are not.
    const QList<QTextFrame *> frames = document.rootFrame()->childFrames();
    for (QTextFrame *frame : frames) {
        if (auto *table = qobject_cast<QTextTable *>(frame))
            tables.append(table);
    }
    if (tables.isEmpty())
        return 0;
    const auto labelsFit = [&](int width) {
        document.setTextWidth(width);
        // Without forcing the layout, lineCount would still reflect the previous width.
        document.documentLayout()->documentSize(); // lays the document out at that width
        for (const QTextTable *table : qAsConst(tables)) {
            for (int row = 0; row < table->rows(); ++row) {
                const QTextTableCell cell = table->cellAt(row, 0);
                // A label that wraps in any block of the first cell fails the width.
                for (QTextBlock block = cell.firstCursorPosition().block();
                     block.isValid() && block.position() <= cell.lastPosition(); block = block.next()) {
                    if (block.layout() && block.layout()->lineCount() > 1)
                        return false;
                }
            }
        }
        return true;
    };
    if (labelsFit(1))
        return 1;
    // Even the limit wraps the labels, so the limit itself is returned.
    if (!labelsFit(limit))
        return limit;
    int tooNarrow = 1;
    int wide = limit;
    while (wide - tooNarrow > 1) {
        const int middle = tooNarrow + (wide - tooNarrow) / 2;
        (labelsFit(middle) ? wide : tooNarrow) = middle;
    }
    return wide;
}
