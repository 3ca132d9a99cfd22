#include "signing/CryptoHelper.h"

#include "platform/CertStore.h"

#include <QTextCodec>

CryptoHelper::CryptoHelper()
    : codec(QTextCodec::codecForName("windows-1251"))
{
}

CryptoHelper::~CryptoHelper() = default;

void CryptoHelper::setHash(const QString &aHashName)
{
    hashName = aHashName;
}

platform::CertContext CryptoHelper::loadCertificate(const QString &)
{
    return {};
}

QSslCertificate CryptoHelper::certificate(const QString &)
{
    return QSslCertificate();
}

QList<QSslCertificate> CryptoHelper::certificatesWithPrivateKey()
{
    return {};
}

QString CryptoHelper::commonName(const platform::CertContext &context)
{
    return context.nameAttribute(QStringLiteral("2.5.4.3"));
}

int CryptoHelper::SignMessages(const QString &, const QVariantList &, QStringList &, QVariantMap &, int)
{
    return -1;
}

int CryptoHelper::SignMessage(const QString &, const QByteArray &, QString &, QVariantMap &)
{
    return -1;
}

int CryptoHelper::SignMessagePKCS7(const QString &, const QByteArray &, QString &, QVariantMap &)
{
    return -1;
}

int CryptoHelper::SelectCert(bool, QString &fingerprint, QString &, WId)
{
    fingerprint.clear();
    return -1;
}

void CryptoHelper::showCertificate(QString &error, WId, const QString &)
{
    error.clear();
}

bool CryptoHelper::addToMyStore(const QSslCertificate &)
{
    return false;
}

bool CryptoHelper::testProvider(const QString &, quint32)
{
    return false;
}

bool CryptoHelper::CloseSingWindows()
{
    return true;
}

QByteArray CryptoHelper::GetHashOidByKeyOid(const QByteArray &) const
{
    return {};
}
