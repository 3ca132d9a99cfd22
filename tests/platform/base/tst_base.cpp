// The error codes of the platform layer: their texts, and failures passed on as values.

#include "platform/base/Result.h"
#include "platform/base/WinError.h"

#include <memory>

#include <QtTest>

using namespace platform;

class TestBase : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a platform error code with the exact text formatMessage must give for it; the
    // last row uses a code that has no text, so its expected text is empty.
    void errorTextsForEveryCode_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("more data") << win::ERROR_MORE_DATA << "More data is available.";
        QTest::newRow("cancelled") << win::ERROR_CANCELLED << "The operation was canceled by the user.";
        QTest::newRow("not found") << win::CRYPT_E_NOT_FOUND << "Cannot find object or property.";
        QTest::newRow("bad algid") << win::NTE_BAD_ALGID << "Invalid algorithm specified.";
        QTest::newRow("bad keyset") << win::NTE_BAD_KEYSET << "Keyset does not exist";
        QTest::newRow("wrong chv") << win::SCARD_W_WRONG_CHV
                                   << "The card cannot be accessed because the wrong PIN was presented.";
        QTest::newRow("unknown algo") << win::CRYPT_E_UNKNOWN_ALGO << "Unknown cryptographic algorithm.";
        QTest::newRow("unknown code") << 0x12345678u << "";
    }

    // QCOMPARE on QString is exact, so any change in case, punctuation or a trailing newline fails
    // the row.
    void errorTextsForEveryCode()
    {
        QFETCH(quint32, code);
        QFETCH(QString, text);
        QCOMPARE(formatMessage(code), text);
    }

    // A failure reaches the thread's last error only where a Windows-style call hands it over; a
    // value leaves the last error as it was.
    void failuresBecomeTheLastErrorAtTheEdge()
    {
        // Seeds the thread's last error with a known code so the checks below can see whether a
        // Result changes it.
        setLastError(win::ERROR_MORE_DATA);
        Result<std::unique_ptr<int>> value(std::make_unique<int>(7));
        QVERIFY(value.ok());
        // A Result holding a value reports ERROR_SUCCESS as its error.
        QCOMPARE(value.error(), win::ERROR_SUCCESS);
        QCOMPARE(*value.orLastError(), 7);
        QCOMPARE(lastError(), win::ERROR_MORE_DATA);

        // Building a Result from a Failure leaves the last error alone; only orLastError on the
        // failed Result writes its code there, as the next checks show.
        Result<std::unique_ptr<int>> failed = Failure { win::NTE_BAD_KEYSET };
        QVERIFY(!failed);
        QCOMPARE(lastError(), win::ERROR_MORE_DATA);
        QVERIFY(!failed.orLastError());
        QCOMPARE(lastError(), win::NTE_BAD_KEYSET);

        // A default-built Result<void> is a success: orLastError returns true and keeps the last
        // error left by the earlier failure.
        const Result<void> done;
        QVERIFY(done.orLastError());
        QCOMPARE(lastError(), win::NTE_BAD_KEYSET);
        const Result<void> refused = Failure { win::SCARD_W_WRONG_CHV };
        QVERIFY(!refused.orLastError());
        QCOMPARE(lastError(), win::SCARD_W_WRONG_CHV);
        // A failure always carries a code.
        QCOMPARE(Result<void>(Failure { win::ERROR_SUCCESS }).error(), win::NTE_FAIL);
        // Both the void and the valued form turn a Failure carrying ERROR_SUCCESS into NTE_FAIL,
        // so a failed Result never reports success.
        QCOMPARE(Result<int>(Failure { win::ERROR_SUCCESS }).error(), win::NTE_FAIL);
    }
};

QTEST_GUILESS_MAIN(TestBase)
#include "tst_base.moc"
