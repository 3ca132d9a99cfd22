/*
 * Checks the test support helpers by making a self-signed certificate with -1 as the last
 * argument, then asking openssl for its end date and expecting the text 2000 in it.
 */
#include "TestSupport.h"

#include <QtTest>

class TestSupportSelf : public QObject
{
    Q_OBJECT
private slots:
    void expiredCertificateIsBackDated()
    {
        const QString dir = testsupport::testRoot();
        QVERIFY(testsupport::makeSelfSigned(
            dir, QStringLiteral("old"), QStringLiteral("/CN=Old"), QStringLiteral("rsa:2048"), -1));
        // With -noout, openssl prints only the requested end date, not the encoded certificate.
        const auto r = testsupport::openssl({ QStringLiteral("x509"), QStringLiteral("-in"),
            dir + QStringLiteral("/old.crt"), QStringLiteral("-noout"), QStringLiteral("-enddate") });
        QVERIFY(r.ok());
        QVERIFY(r.out.contains("2000"));
    }
};

QTEST_GUILESS_MAIN(TestSupportSelf)
#include "tst_support.moc"
