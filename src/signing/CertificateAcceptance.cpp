#include "signing/CertificateAcceptance.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/stores/CertStore.h"
#include "platform/tokens/TokenProvider.h"
#include "registry/SignSettings.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace Ternvik {

namespace {

using platform::CertContext;
namespace ossl = platform::ossl;

// A certificate as the chain check needs it, borrowed from a QSslCertificate or a CertContext that
// outlives the check.
struct ChainCertificate
{
    X509 *x509 = nullptr;
    QByteArray der;
    QDateTime from;
    QDateTime until;
};

ChainCertificate chainCertificate(const QSslCertificate &certificate)
{
    // Qt's certificates are OpenSSL's underneath: no second parse.
    return { static_cast<X509 *>(certificate.handle()), certificate.toDer(), certificate.effectiveDate(),
        certificate.expiryDate() };
}

ChainCertificate chainCertificate(const CertContext &certificate)
{
    return { certificate.x509(), certificate.der(), certificate.notBefore(), certificate.notAfter() };
}

// The common name, else the organisation or its unit, else the whole name.
QString displayName(const X509_NAME *name)
{
    if (!name)
        return {};
    for (const int nid : { NID_commonName, NID_organizationName, NID_organizationalUnitName }) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0)
            continue;
        const QString text = ossl::utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (!text.isEmpty())
            return text;
    }
    char text[256] = {};
    X509_NAME_oneline(name, text, sizeof text);
    return QString::fromUtf8(text);
}

// One complaint of the verification, with the certificate it was about.
struct ChainError
{
    int code;
    int depth;
    QString subject;
    QString issuer;
};

int errorListIndex()
{
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Records every complaint and goes on, as Qt's own verification does, so that the rule can tell a
// certificate that is only self-signed from one with further faults.
int collectError(int ok, X509_STORE_CTX *context)
{
    if (ok)
        return 1;
    auto *errors
        = static_cast<std::vector<ChainError> *>(X509_STORE_CTX_get_ex_data(context, errorListIndex()));
    const X509 *current = X509_STORE_CTX_get_current_cert(context);
    if (errors) {
        errors->push_back({ X509_STORE_CTX_get_error(context), X509_STORE_CTX_get_error_depth(context),
            current ? displayName(X509_get_subject_name(current)) : QString(),
            current ? displayName(X509_get_issuer_name(current)) : QString() });
    }
    return 1;
}

// Offered when nothing is wrong, or when the only complaint is that the certificate signed itself.
// Otherwise the reason that tells the user most: trust first, then validity times, then the rest.
ChainVerdict verdictOf(const std::vector<ChainError> &errors)
{
    ChainVerdict verdict;
    if (errors.empty()
        || (errors.size() == 1 && errors.front().code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)) {
        verdict.kind = ChainVerdict::Kind::Offered;
        return verdict;
    }
    int bestRank = std::numeric_limits<int>::max();
    for (const ChainError &error : errors) {
        ChainVerdict candidate;
        int rank = 2;
        candidate.subject = error.subject;
        candidate.atCertificate = error.depth == 0;
        candidate.detail = QString::fromLatin1(X509_verify_cert_error_string(error.code));
        switch (error.code) {
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            candidate.kind = ChainVerdict::Kind::RootUntrusted;
            candidate.authority = error.subject;
            rank = 0;
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            candidate.kind = ChainVerdict::Kind::IssuerUnknown;
            candidate.authority = error.issuer;
            rank = 0;
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            candidate.kind = ChainVerdict::Kind::Expired;
            rank = 1;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            candidate.kind = ChainVerdict::Kind::NotYetValid;
            rank = 1;
            break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            continue; // harmless by itself; another complaint decides
        default:
            candidate.kind = ChainVerdict::Kind::Invalid;
            break;
        }
        if (rank < bestRank) {
            bestRank = rank;
            verdict = candidate;
        }
    }
    return verdict;
}

qint64 secondsOf(const QDateTime &time)
{
    return time.toSecsSinceEpoch();
}

// Narrows the open window [from, until] around now so that no date lies in it or within a second of its
// ends: inside it, every comparison of a date with the current time (in seconds or finer) comes out the
// same. A date equal to now leaves the window empty.
void narrowWindow(const std::vector<qint64> &dates, qint64 now, qint64 &from, qint64 &until)
{
    for (const qint64 date : dates) {
        if (date <= now)
            from = std::max(from, date + 1);
        if (date >= now)
            until = std::min(until, date - 1);
    }
}

// Appends a certificate's validity dates; false when one cannot be read.
bool appendDates(const ChainCertificate &certificate, std::vector<qint64> &dates)
{
    if (!certificate.from.isValid() || !certificate.until.isValid())
        return false;
    dates.push_back(secondsOf(certificate.from));
    dates.push_back(secondsOf(certificate.until));
    return true;
}

// A verdict depends only on the certificate, its own intermediates, the trusted authorities, the
// intermediates of "CA" and where the current time lies relative to the validity dates of all of
// them (an expired authority is left out of the trusted ones, as Qt does). So a verdict is kept while
// none of these changes, and the store of trusted authorities (some 300) is built only when they or
// the window of time change. The caller passes the authorities and "CA" as read for its listing;
// comparing the same shared lists costs next to nothing. A certificate whose dates cannot be read is
// never answered from the cache.
class VerdictCache
{
public:
    ChainVerdict verdict(const ChainCertificate &certificate, const QList<ChainCertificate> &own,
        const QList<QSslCertificate> &currentAuthorities, const QList<CertContext> &currentIntermediates)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QMutexLocker locker(&mutex);
        refresh(now, currentAuthorities, currentIntermediates);
        QByteArray key = certificate.der; // DER is self-delimiting: the concatenation is unambiguous
        for (const ChainCertificate &intermediate : own)
            key += intermediate.der;
        const auto found = entries.constFind(key);
        if (found != entries.cend() && found->from < now && now < found->until)
            return found->verdict;

        const ChainVerdict verdict = verify(certificate, own);
        std::vector<qint64> dates;
        bool dated = datesKnown && appendDates(certificate, dates);
        for (const ChainCertificate &intermediate : own)
            dated = dated && appendDates(intermediate, dates);
        if (dated) {
            qint64 from = windowFrom;
            qint64 until = windowUntil;
            narrowWindow(dates, now, from, until);
            if (from < now && now < until) {
                if (entries.size() >= maximumEntries)
                    entries.clear();
                entries.insert(key, Entry { verdict, from, until });
            }
        }
        return verdict;
    }

private:
    struct Entry
    {
        ChainVerdict verdict;
        qint64 from; // exclusive, seconds since the epoch
        qint64 until; // exclusive
    };

    void refresh(qint64 now, const QList<QSslCertificate> &currentAuthorities,
        const QList<CertContext> &currentIntermediates)
    {
        if (!known || currentAuthorities != authorities || currentIntermediates != intermediates) {
            authorities = currentAuthorities;
            intermediates = currentIntermediates;
            known = true;
            entries.clear();
            dates.clear();
            datesKnown = true;
            for (const QSslCertificate &authority : qAsConst(authorities))
                datesKnown = appendDates(chainCertificate(authority), dates) && datesKnown;
            for (const CertContext &intermediate : qAsConst(intermediates))
                datesKnown = appendDates(chainCertificate(intermediate), dates) && datesKnown;
            windowFrom = windowUntil = now; // computed below
        }
        if (!(windowFrom < now && now < windowUntil)) {
            windowFrom = std::numeric_limits<qint64>::min();
            windowUntil = std::numeric_limits<qint64>::max();
            narrowWindow(dates, now, windowFrom, windowUntil);
            entries.clear();
            buildTrustedStore();
        }
    }

    void buildTrustedStore()
    {
        trusted.reset(X509_STORE_new());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QSslCertificate &authority : qAsConst(authorities)) {
            auto *x509 = static_cast<X509 *>(authority.handle());
            if (trusted && x509 && authority.expiryDate() >= now)
                X509_STORE_add_cert(trusted.get(), x509); // takes its own reference
        }
        ERR_clear_error();
    }

    ChainVerdict verify(const ChainCertificate &certificate, const QList<ChainCertificate> &own)
    {
        ossl::X509Stack untrusted(sk_X509_new_null());
        const auto addUntrusted = [&untrusted](X509 *x509) {
            if (x509 && untrusted && X509_up_ref(x509) == 1 && !sk_X509_push(untrusted.get(), x509))
                X509_free(x509);
        };
        for (const ChainCertificate &intermediate : own)
            addUntrusted(intermediate.x509);
        for (const CertContext &intermediate : qAsConst(intermediates))
            addUntrusted(intermediate.x509());

        std::vector<ChainError> errors;
        ossl::X509StoreCtx context(X509_STORE_CTX_new());
        if (!certificate.x509 || !trusted || !untrusted || !context
            || X509_STORE_CTX_init(context.get(), trusted.get(), certificate.x509, untrusted.get()) != 1
            || X509_STORE_CTX_set_ex_data(context.get(), errorListIndex(), &errors) != 1) {
            ERR_clear_error();
            ChainVerdict failed;
            failed.kind = ChainVerdict::Kind::Invalid;
            failed.detail = QStringLiteral("the chain could not be checked");
            return failed;
        }
        X509_STORE_CTX_set_verify_cb(context.get(), collectError);
        X509_verify_cert(context.get());
        ERR_clear_error();
        return verdictOf(errors);
    }

    static constexpr int maximumEntries = 4096;
    QMutex mutex;
    bool known = false;
    QList<QSslCertificate> authorities;
    QList<CertContext> intermediates;
    std::vector<qint64> dates;
    bool datesKnown = false;
    qint64 windowFrom = 0;
    qint64 windowUntil = 0;
    ossl::X509Store trusted;
    QHash<QByteArray, Entry> entries;
};

VerdictCache &verdictCache()
{
    static VerdictCache cache;
    return cache;
}

} // namespace

QString ChainVerdict::logText() const
{
    switch (kind) {
    case Kind::Offered:
        return QStringLiteral("offered");
    case Kind::Unreadable:
        return QStringLiteral("the certificate cannot be read");
    case Kind::IssuerUnknown:
        return QStringLiteral("the issuer \"%1\" of \"%2\" is neither trusted nor among the intermediate "
                              "authorities (%3)")
            .arg(authority, subject, detail);
    case Kind::RootUntrusted:
        return QStringLiteral("the root authority \"%1\" is not trusted (%2)").arg(authority, detail);
    case Kind::Expired:
    case Kind::NotYetValid:
    case Kind::Invalid:
        return QStringLiteral("\"%1\": %2").arg(subject, detail);
    }
    return detail;
}

CertificateAcceptance::CertificateAcceptance()
    : authorities(platform::systemCaCertificates())
{
    if (const auto store = platform::CertStore::openSystemStore(QStringLiteral("CA")))
        intermediates = store->certificates();
}

CertificateAcceptance::~CertificateAcceptance() = default;

ChainVerdict CertificateAcceptance::check(
    const QSslCertificate &certificate, const QList<QSslCertificate> &ownIntermediates)
{
    if (certificate.isNull() || !certificate.handle())
        return ChainVerdict();
    QList<ChainCertificate> own;
    for (const QSslCertificate &intermediate : ownIntermediates) {
        if (!intermediate.isNull() && intermediate.handle())
            own << chainCertificate(intermediate);
    }
    return verdictCache().verdict(chainCertificate(certificate), own, authorities, intermediates);
}

ChainVerdict CertificateAcceptance::check(const CertContext &certificate)
{
    if (certificate.isNull())
        return ChainVerdict();
    const QList<CertContext> tokenCertificates = platform::sameTokenCertificates(certificate);
    QList<ChainCertificate> own;
    for (const CertContext &intermediate : tokenCertificates) {
        if (intermediate != certificate)
            own << chainCertificate(intermediate);
    }
    return verdictCache().verdict(chainCertificate(certificate), own, authorities, intermediates);
}

ChainVerdict CertificateAcceptance::checkEntry(const CertificateEntry &entry, QSslCertificate *certificate)
{
    if (certificate)
        *certificate = QSslCertificate();
    if (entry.type == CertificateType::WindowsCert) {
        const QByteArray sha1 = QByteArray::fromHex(entry.cert_or_fingerprint.toLatin1());
        for (const CertContext &context : storeCertificates()) {
            if (context.sha1() == sha1) {
                if (certificate)
                    *certificate = context.toQSslCertificate();
                return check(context);
            }
        }
        return ChainVerdict();
    }
    const QList<QSslCertificate> chain = SignSettings::loadCertificateChain(entry);
    if (chain.isEmpty())
        return ChainVerdict();
    if (certificate)
        *certificate = chain.first();
    return check(chain.first(), chain.mid(1));
}

QList<CertContext> CertificateAcceptance::storeCertificates()
{
    if (!storeListed) {
        storeListed = true;
        if (const auto my = platform::CertStore::openSystemStore(QStringLiteral("MY")))
            store = my->certificates();
    }
    return store;
}

} // namespace Ternvik
