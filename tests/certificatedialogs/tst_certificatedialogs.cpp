// The certificate picker and viewer: what they list and show, and in which language.

#include "platform/base/WinError.h"
#include "platform/stores/CertContext.h"
#include "ui/CertificateDialogs.h"
#include "ui/CertificatePickerDialog.h"
#include "ui/CertificateViewerDialog.h"

#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace platform;
using namespace testsupport;

namespace {

// Every certificate and key these tests generate is written under the shared test root and read
// back from there by path, so a file such as "Viewer.crt" is shared between slots.
QString dir()
{
    return testRoot();
}

// Every text a dialog shows: title, labels, buttons, tabs, column headers and first-column cells.
QStringList shownTexts(const QWidget &dialog)
{
    // The window title comes first. Texts are kept as whole strings, so the language checks below
    // match complete entries, not substrings.
    QStringList texts { dialog.windowTitle() };
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        texts << label->text();
    // Ampersands mark keyboard mnemonics, so a button such as "&Close" is listed as "Close" and
    // can match the expected lists.
    for (const QAbstractButton *button : dialog.findChildren<QAbstractButton *>())
        texts << button->text().remove(QLatin1Char('&'));
    for (const QTabWidget *tabs : dialog.findChildren<QTabWidget *>()) {
        for (int i = 0; i < tabs->count(); ++i)
            texts << tabs->tabText(i);
    }
    // Header texts are taken for every column. Rows come only from top-level items and only from
    // their first column, so child items and value cells are never listed.
    for (const QTreeWidget *tree : dialog.findChildren<QTreeWidget *>()) {
        for (int column = 0; column < tree->columnCount(); ++column)
            texts << tree->headerItem()->text(column);
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
            texts << tree->topLevelItem(row)->text(0);
    }
    return texts;
}
} // namespace

class TestCertificateDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Three self-signed certificates go in, and the filter drops the one whose display name ends
    // in "pick2". The dialog must list only the other two, and its choice must map back to the
    // unfiltered input list.
    void pickerShowsFilteredCertificates()
    {
        QList<CertContext> certs;
        for (const char *name : { "pick1", "pick2", "pick3" }) {
            QVERIFY(makeSelfSigned(dir(), name, QString("/CN=Picker ") + name));
            certs << CertContext::fromPem(readFile(dir() + "/" + QString(name) + ".crt"));
        }
        // Accept whatever the dialog offers second; record what it listed.
        QStringList listed;
        // selectCertificate runs a modal loop and returns only when the dialog closes. The dialog
        // is therefore driven from a zero-delay timer that fires inside that loop. listed is
        // captured by reference and read only after the call returns.
        QTimer::singleShot(0, [&listed]() {
            auto *dialog = qobject_cast<CertificatePickerDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto *tree = dialog->findChild<QTreeWidget *>("twCertificates");
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                listed << tree->topLevelItem(i)->text(0);
            // Row 1 is the second listed entry. With pick2 filtered out that is "Picker pick3",
            // which is certs.at(2) in the input, as the comparison below requires.
            tree->setCurrentItem(tree->topLevelItem(1));
            dialog->accept();
        });
        const Result<CertContext> chosen = CertificateDialogs().selectCertificate(
            nullptr, certs, [](const CertContext &c) { return !c.simpleDisplayName().endsWith("pick2"); });
        QCOMPARE(listed, (QStringList { "Picker pick1", "Picker pick3" }));
        QVERIFY(chosen.ok());
        QCOMPARE(chosen.value(), certs.at(2));

        // Closing the window instead of accepting counts as a cancel, so the result carries
        // ERROR_CANCELLED rather than a certificate. This time the filter is passed empty as {}.
        QTimer::singleShot(0, []() { QApplication::activeModalWidget()->close(); });
        const Result<CertContext> cancelled = CertificateDialogs().selectCertificate(nullptr, certs, {});
        QVERIFY(!cancelled.ok());
        QCOMPARE(cancelled.error(), win::ERROR_CANCELLED);
    }

    void viewerShowsTheCertificate()
    {
        // The certificate carries a subjectAltName extension, so an extension row is shown next to
        // the fixed fields.
        QVERIFY(openssl({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir() + "/view.key",
                            "-out", dir() + "/view.crt", "-subj", "/CN=Viewer/O=Ternvik Test", "-days", "10",
                            "-addext", "subjectAltName=DNS:viewer.example" })
                    .ok());
        const CertContext cert = CertContext::fromPem(readFile(dir() + "/view.crt"));
        CertificateViewerDialog dialog(cert);
        // Each field becomes a "label=value" line. The checks below are substring matches against
        // this one text, which is also printed when a check fails.
        QString all;
        for (const auto &row : dialog.fields())
            all += row.first + "=" + row.second + "\n";
        // Binary values are expected as uppercase colon-separated hex, so serial bytes 0x0a 0xbc
        // read "0A:BC". The end of validity is in UTC with seconds.
        for (const QString &expected :
            { QString("Subject=CN=Viewer, O=Ternvik Test"), QString("Issuer=CN=Viewer, O=Ternvik Test"),
                "Serial number=" + QString::fromLatin1(cert.serialNumber().toHex(':')).toUpper(),
                "SHA-1 fingerprint=" + QString::fromLatin1(cert.sha1().toHex(':')).toUpper(),
                "SHA-256 fingerprint=" + QString::fromLatin1(cert.sha256().toHex(':')).toUpper(),
                "Valid to=" + cert.notAfter().toString("yyyy-MM-dd hh:mm:ss 'UTC'"),
                QString("X509v3 Subject Alternative Name=DNS:viewer.example") })
            QVERIFY2(all.contains(expected), qPrintable(expected + "\n---\n" + all));
        // The PEM pane must hold the whole certificate: parsing its text gives back an equal
        // CertContext.
        auto *pem = dialog.findChild<QPlainTextEdit *>("tePem");
        QCOMPARE(CertContext::fromPem(pem->toPlainText().toLatin1()), cert);
        // A null CertContext is refused with ERROR_INVALID_PARAMETER instead of opening an empty
        // viewer.
        QCOMPARE(CertificateDialogs().viewCertificate(nullptr, CertContext()).error(),
            win::ERROR_INVALID_PARAMETER);
    }

    void viewerNamesTheAlgorithms_data()
    {
        // Each row gives the genpkey arguments for a key and the exact texts the viewer must print
        // for the signature algorithm and the public key, each followed by its OID or key size.
        QTest::addColumn<QStringList>("generate"); // openssl genpkey arguments
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("publicKey");
        QTest::newRow("RSA") << QStringList { "-algorithm", "RSA" }
                             << "sha256WithRSAEncryption (1.2.840.113549.1.1.11)"
                             << "rsaEncryption (2048 bits)";
        // Named from the OIDs alone: this process has not loaded the GOST module.
        QTest::newRow("GOST 2012-256")
            << QStringList { "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A" }
            << "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit) (1.2.643.7.1.1.3.2)"
            << "GOST R 34.10-2012 with 256 bit modulus (1.2.643.7.1.1.1.1)";
        QTest::newRow("GOST 2012-512")
            << QStringList { "-engine", "gost", "-algorithm", "gost2012_512", "-pkeyopt", "paramset:A" }
            << "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit) (1.2.643.7.1.1.3.3)"
            << "GOST R 34.10-2012 with 512 bit modulus (1.2.643.7.1.1.1.2)";
    }

    void viewerNamesTheAlgorithms()
    {
        QFETCH(QStringList, generate);
        QFETCH(QString, signature);
        QFETCH(QString, publicKey);
        const QString key = dir() + "/alg.key";
        const QString crt = dir() + "/alg.crt";
        // The GOST rows begin with "-engine gost", and those two arguments are passed on to req as
        // well so it can load the key. In the RSA row the first two arguments hold no "-engine",
        // so engine stays empty.
        const QStringList engine
            = generate.mid(0, 2).contains("-engine") ? generate.mid(0, 2) : QStringList();
        QVERIFY(openssl(QStringList { "genpkey" } + generate + QStringList { "-out", key }).ok());
        QVERIFY(openssl(QStringList { "req" } + engine
            + QStringList { "-x509", "-new", "-key", key, "-subj", "/CN=Alg", "-days", "3", "-out", crt })
                    .ok());
        CertificateViewerDialog dialog(CertContext::fromPem(readFile(crt)));
        QString all;
        for (const auto &row : dialog.fields())
            all += row.first + "=" + row.second + "\n";
        // The trailing newline means the value must end right after the expected name.
        QVERIFY2(all.contains("Signature algorithm=" + signature + "\n"), qPrintable(all));
        QVERIFY2(all.contains("Public key=" + publicKey + "\n"), qPrintable(all));
    }

    void dialogsSpeakTheCatalogsLanguage_data()
    {
        // Each row names a dialog, the Russian texts it must show and the English texts that must
        // not appear, all compared as whole entries of shownTexts.
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QStringList>("russian");
        QTest::addColumn<QStringList>("english");
        QTest::newRow("viewer") << "viewer"
                                << QStringList { "Сертификат: Viewer", "Подробнее", "Поле", "Значение",
                                       "Версия", "Серийный номер", "Алгоритм подписи", "Издатель",
                                       "Действителен с", "Действителен до", "Владелец", "Открытый ключ",
                                       "Отпечаток SHA-1", "Отпечаток SHA-256", "Закрыть" }
                                << QStringList { "Certificate", "Details", "Field", "Value", "Version",
                                       "Serial number", "Signature algorithm", "Issuer", "Valid from",
                                       "Valid to", "Subject", "Public key", "SHA-1 fingerprint",
                                       "SHA-256 fingerprint", "Close" };
        QTest::newRow("picker") << "picker"
                                << QStringList { "Выбор сертификата", "Выберите сертификат:", "Кому выдан",
                                       "Кем выдан", "Действителен до", "Провайдер", "Показать сертификат",
                                       "Отмена" }
                                << QStringList { "Select certificate", "Select a certificate:", "Issued to",
                                       "Issued by", "Valid to", "Provider", "View certificate", "Cancel" };
    }

    // The catalogs as the service installs them: its own and Qt's Russian one for standard buttons.
    void dialogsSpeakTheCatalogsLanguage()
    {
        QFETCH(QString, dialog);
        QFETCH(QStringList, russian);
        QFETCH(QStringList, english);
        // Both translators are locals. A QTranslator removes itself from the application when it
        // is destroyed, so the Russian catalogs apply only while this row runs.
        QTranslator application;
        QVERIFY(
            application.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")));
        QTranslator qt;
        QVERIFY(qt.load(QStringLiteral("qt_ru"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)));
        QVERIFY(QCoreApplication::installTranslator(&application));
        QVERIFY(QCoreApplication::installTranslator(&qt));

        // Viewer.crt is made by the first row that needs it and reused by the next row.
        if (!QFile::exists(dir() + "/Viewer.crt"))
            QVERIFY(makeSelfSigned(dir(), "Viewer", "/CN=Viewer"));
        const CertContext cert = CertContext::fromPem(readFile(dir() + "/Viewer.crt"));
        // Either dialog is held as a QDialog, so the checks below are the same for both.
        std::unique_ptr<QDialog> shown;
        if (dialog == "viewer")
            shown = std::make_unique<CertificateViewerDialog>(cert);
        else
            shown = std::make_unique<CertificatePickerDialog>(QList<CertContext> { cert });
        const QStringList texts = shownTexts(*shown);
        const QString all = texts.join(QLatin1Char('|'));
        // Every Russian text must be present, and no English source text may be left untranslated.
        for (const QString &text : russian)
            QVERIFY2(texts.contains(text), qPrintable(text + " not in " + all));
        for (const QString &text : english)
            QVERIFY2(!texts.contains(text), qPrintable(text + " in " + all));
        shown->show(); // labels and values are shown whole: a text wider than its column wraps in a tall row
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        // Each cell's text is measured wrapped anywhere at its column's width. The row must be at
        // least that tall, so a long value wraps instead of being cut off.
        for (const QTreeWidget *tree : shown->findChildren<QTreeWidget *>()) {
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                for (int column = 0; column < tree->columnCount(); ++column) {
                    const QString text = tree->topLevelItem(row)->text(column);
                    const QRect needed = tree->fontMetrics().boundingRect(
                        QRect(0, 0, tree->header()->sectionSize(column) - 6, 10000), Qt::TextWrapAnywhere,
                        text);
                    QVERIFY2(tree->visualItemRect(tree->topLevelItem(row)).height() >= needed.height(),
                        qPrintable(text));
                }
            }
        }

        // SCREENSHOT_DIR=... on an X display also saves a picture of the shown dialog there.
        const QString shots = qEnvironmentVariable("SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            // After a short wait, the whole root window is captured with the import command into a
            // file named after the dialog row.
            QTest::qWait(500);
            QVERIFY(QDir().mkpath(shots));
            QVERIFY(runProcess("import", { "-window", "root", shots + "/" + dialog + ".png" }).ok());
        }
    }
};

// QTEST_MAIN creates the application object and runs the private slots in declaration order.
QTEST_MAIN(TestCertificateDialogs)
#include "tst_certificatedialogs.moc"
