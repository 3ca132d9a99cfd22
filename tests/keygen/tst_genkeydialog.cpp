// The key generation dialog, driven through its widgets as a person does.
#include "ModalAnswerer.h"

#include "platform/stores/CryptoProvider.h"
#include "ui/GenkeyDialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

namespace {

// Looks a widget up by object name; when none exists it warns with that name and returns null,
// which the callers use without checking.
template <typename T> T *child(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

// The Russian catalog, installed for the life of the object.
class RussianCatalog
{
public:
    // Loads the catalog from the resource folder and installs it whether or not loading worked;
    // the tests check loaded themselves.
    RussianCatalog()
    {
        loaded = catalog.load(QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations"));
        QCoreApplication::installTranslator(&catalog);
    }
    // Removing the translator lets later tests see the untranslated "#" message ids again.
    ~RussianCatalog() { QCoreApplication::removeTranslator(&catalog); }
    bool loaded = false;

private:
    QTranslator catalog;
};

} // namespace

// Tests without the catalog compare raw message ids such as "#file", which is what untranslated
// text shows.
class TestGenkeyDialog : public QObject
{
    Q_OBJECT

private slots:
    void fixedPlacesAndProviders()
    {
        GenkeyDialog dialog;
        auto *places = child<QComboBox>(&dialog, "cbSavePlace");
        // Two fixed places, files with data 0 and the Windows store with data 2; files is
        // preselected.
        QCOMPARE(places->count(), 2);
        QCOMPARE(places->itemText(0), QStringLiteral("#file"));
        QCOMPARE(places->itemData(0).toInt(), 0);
        QCOMPARE(places->itemText(1), QStringLiteral("#windows"));
        QCOMPARE(places->itemData(1).toInt(), 2);
        QCOMPARE(places->currentIndex(), 0);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("#cert_key_generation"));
        QCOMPARE(ModalAnswerer::okButton(&dialog)->text(), QStringLiteral("#create"));
        // The countdown label starts at 108 seconds.
        QCOMPARE(child<QLabel>(&dialog, "lTimer")->text(), QStringLiteral("108"));
        // The language label shows the input method's locale as an upper-case BCP 47 name.
        QCOMPARE(child<QLabel>(&dialog, "lLang")->text(),
            QGuiApplication::inputMethod()->locale().bcp47Name().toUpper());

        // The providers the provider layer lists, each with its type.
        auto *providers = child<QComboBox>(&dialog, "cbProviders");
        // Each provider carries its type as item data: 24 for the enhanced RSA/AES provider, 1 for
        // the base RSA one.
        QVERIFY(providers->count() >= 2);
        const int enhanced
            = providers->findText(QLatin1String(platform::providers::EnhancedRsaAesProviderName));
        QVERIFY(enhanced >= 0);
        QCOMPARE(providers->itemData(enhanced).toInt(), 24);
        const int base = providers->findText(QLatin1String(platform::providers::BaseRsaProviderName));
        QVERIFY(base >= 0);
        QCOMPARE(providers->itemData(base).toInt(), 1);

        // Tokens are appended after the fixed places in the order given, not sorted, each with
        // data 1.
        dialog.addTokens({ QStringLiteral("SoftHSM v2\\B"), QStringLiteral("SoftHSM v2\\A") });
        QCOMPARE(places->count(), 4);
        QCOMPARE(places->itemText(2), QStringLiteral("SoftHSM v2\\B"));
        QCOMPARE(places->itemText(3), QStringLiteral("SoftHSM v2\\A"));
        QCOMPARE(places->itemData(3).toInt(), 1);
    }

    void placeFields_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("info");
        QTest::addColumn<bool>("password1");
        QTest::addColumn<bool>("password2");
        QTest::addColumn<bool>("providers");
        // Files need the password and its repeat, the store needs only a provider, a token needs
        // only its PIN; index 2 is the single token added by the test.
        QTest::newRow("files") << 0 << "#prkey_password"
                               << "#file_info" << true << true << false;
        QTest::newRow("store") << 1 << "#crypto_provider"
                               << "#windows_info" << false << false << true;
        QTest::newRow("token") << 2 << "#token_password"
                               << "#token_info" << true << false << false;
    }

    void placeFields()
    {
        QFETCH(int, index);
        QFETCH(QString, title);
        QFETCH(QString, info);
        QFETCH(bool, password1);
        QFETCH(bool, password2);
        QFETCH(bool, providers);
        GenkeyDialog dialog;
        dialog.addTokens({ QStringLiteral("SoftHSM v2\\T") });
        dialog.show();
        auto *places = child<QComboBox>(&dialog, "cbSavePlace");
        // Away and back, so every row runs the change of place.
        places->setCurrentIndex(index == 1 ? 2 : 1);
        places->setCurrentIndex(index);
        QCOMPARE(child<QGroupBox>(&dialog, "gbPassword")->title(), title);
        QCOMPARE(child<QLabel>(&dialog, "lInfo")->text(), info);
        QCOMPARE(child<QLineEdit>(&dialog, "lePassword1")->isVisible(), password1);
        QCOMPARE(child<QLineEdit>(&dialog, "lePassword2")->isVisible(), password2);
        QCOMPARE(child<QComboBox>(&dialog, "cbProviders")->isVisible(), providers);
        // The language label is shown exactly when some password field is.
        QCOMPARE(child<QLabel>(&dialog, "lLang")->isVisible(), password1 || password2);
        const Selection chosen = dialog.selection();
        QCOMPARE(chosen.placeName, places->currentText());
        // The selected place follows the item data: index 0 gives 0, the store 2, the token 1.
        QCOMPARE(chosen.place, index == 0 ? 0 : index == 1 ? 2 : 1);
    }

    void repeatFieldColour()
    {
        GenkeyDialog dialog;
        dialog.show();
        ModalAnswerer::typeInto(&dialog, "lePassword1", QStringLiteral("secret1"));
        auto *repeat = child<QLineEdit>(&dialog, "lePassword2");
        ModalAnswerer::typeInto(&dialog, "lePassword2", QStringLiteral("secret"));
        // "secret" differs from "secret1", so the repeat field is red.
        QCOMPARE(repeat->styleSheet(), QStringLiteral("QLineEdit{color: #dd7777; }"));
        QTest::keyClicks(repeat, QStringLiteral("1"));
        // Both fields now read "secret1": green.
        QCOMPARE(repeat->styleSheet(), QStringLiteral("QLineEdit{color: #77dd77; }"));
        // "secret1x" no longer matches: red again.
        QTest::keyClicks(repeat, QStringLiteral("x"));
        QCOMPARE(repeat->styleSheet(), QStringLiteral("QLineEdit{color: #dd7777; }"));
        // A change of the first field compares again.
        ModalAnswerer::typeInto(&dialog, "lePassword1", QStringLiteral("x"));
        QCOMPARE(repeat->styleSheet(), QStringLiteral("QLineEdit{color: #77dd77; }"));
    }

    void acceptChecksPasswords_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("password1");
        QTest::addColumn<QString>("password2");
        QTest::addColumn<QString>("box"); // text of the information box; empty when accepted
        // Files need two equal, non-empty passwords; a token accepts any PIN, even an empty one;
        // the store asks for none.
        QTest::newRow("files, unequal") << 0 << "secret"
                                        << "secreT"
                                        << "#password_not_equal";
        QTest::newRow("files, empty") << 0 << ""
                                      << ""
                                      << "#password_empty";
        QTest::newRow("files, equal") << 0 << "secret"
                                      << "secret"
                                      << "";
        QTest::newRow("token, PIN only") << 2 << "1234"
                                         << ""
                                         << "";
        QTest::newRow("token, empty PIN") << 2 << ""
                                          << ""
                                          << "";
        QTest::newRow("store, no password") << 1 << ""
                                            << ""
                                            << "";
    }

    void acceptChecksPasswords()
    {
        QFETCH(int, index);
        QFETCH(QString, password1);
        QFETCH(QString, password2);
        QFETCH(QString, box);
        GenkeyDialog dialog;
        dialog.addTokens({ QStringLiteral("SoftHSM v2\\T") });
        // The place is chosen before exec, so the answerer only has to type and confirm.
        child<QComboBox>(&dialog, "cbSavePlace")->setCurrentIndex(index);
        // Called for each modal widget shown; returning false for anything but the dialog leaves
        // the password check box to the answerer, whose boxes list records it.
        ModalAnswerer answerer([&](QWidget *modal) {
            if (modal != &dialog)
                return false;
            ModalAnswerer::typeInto(&dialog, "lePassword1", password1);
            // Only the files place has a repeat field.
            if (index == 0)
                ModalAnswerer::typeInto(&dialog, "lePassword2", password2);
            ModalAnswerer::confirm(&dialog);
            // Still open after a refusal: give up as a person would.
            QTimer::singleShot(300, &dialog, [&dialog] {
                if (dialog.isVisible())
                    dialog.reject();
            });
            return true;
        });
        // exec blocks until the dialog is accepted, or rejected by the timer above after a refused
        // attempt.
        const int result = dialog.exec();
        if (box.isEmpty()) {
            QCOMPARE(result, int(QDialog::Accepted));
            QVERIFY(answerer.boxes.isEmpty());
            // The password handed out is the first field's text.
            QCOMPARE(dialog.password(), password1);
        } else {
            QCOMPARE(result, int(QDialog::Rejected));
            QCOMPARE(answerer.boxes.size(), 1);
            QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("#password_check"));
            QCOMPARE(answerer.boxes.at(0).text, box);
        }
    }

    // 108 one-second ticks, also while the user types.
    void countdown()
    {
        GenkeyDialog dialog;
        // The countdown timer is found as the dialog's QTimer child and must already run at
        // one-second intervals.
        auto *timer = dialog.findChild<QTimer *>();
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        dialog.show();
        auto *label = child<QLabel>(&dialog, "lTimer");
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        // Ticks are driven by calling the slot directly, so the test does not wait 108 real
        // seconds.
        for (int tick = 1; tick < 108; ++tick) {
            QVERIFY(QMetaObject::invokeMethod(&dialog, "onSignTik"));
            // Typing halfway through does not restart the countdown.
            if (tick == 50)
                ModalAnswerer::typeInto(&dialog, "lePassword1", QStringLiteral("typing"));
        }
        // 107 ticks leave 108 − 107 = 1 second, and the dialog is still open.
        QCOMPARE(label->text(), QStringLiteral("1"));
        QCOMPARE(rejected.count(), 0);
        QVERIFY(dialog.isVisible());
        // The 108th tick rejects the dialog and hides it.
        QVERIFY(QMetaObject::invokeMethod(&dialog, "onSignTik"));
        QCOMPARE(rejected.count(), 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // Keys reach the place first, then its fields; Return creates.
    void keyboardOrder()
    {
        GenkeyDialog dialog;
        dialog.show();
        // Focus is only real once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *places = child<QComboBox>(&dialog, "cbSavePlace");
        QCOMPARE(QApplication::focusWidget(), places);
        QTest::keyClick(places, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(&dialog, "lePassword1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(&dialog, "lePassword2"));
        // Two Backtabs bring focus from the repeat field back to the place list.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        // Down selects the store, whose password fields are hidden.
        QTest::keyClick(places, Qt::Key_Down);
        QCOMPARE(places->currentIndex(), 1);
        QTest::keyClick(places, Qt::Key_Tab);
        // With the password fields hidden, Tab goes straight to the provider list.
        QCOMPARE(QApplication::focusWidget(), child<QComboBox>(&dialog, "cbProviders"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // Return only accepts once OK can be used, so the test waits for it first.
        ModalAnswerer::waitForOk(&dialog);
        // Return on the provider list triggers the default Create button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(accepted.count(), 1);
    }

    // The place list answers to a typed letter ("х" picks the store, which needs no password): a page
    // that has the user press it and Return at once must not have a key made. Create is armed as
    // the sign dialog's Sign is; keys go to the dialog's window as the window system sends them.
    void armedLikeTheSignDialog()
    {
        // The translated place names are needed for the typed letter to match the store.
        const RussianCatalog catalog;
        QVERIFY(catalog.loaded);
        GenkeyDialog dialog;
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QPushButton *create = ModalAnswerer::okButton(&dialog);
        // Create starts disabled right after the dialog is shown.
        QVERIFY(!create->isEnabled());
        QWindow *window = dialog.windowHandle();
        // Events go to the QWindow rather than to a widget, so Qt routes them as it does real key
        // input.
        const auto press = [window](Qt::Key key, const QString &text) {
            QTest::sendKeyEvent(QTest::Press, window, key, text, Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, window, key, text, Qt::NoModifier);
        };
        // Key code and text for the letter that picks the store from the place list.
        press(Qt::Key(QChar(0x0425).unicode()), QString::fromUtf8("х"));
        QCOMPARE(child<QComboBox>(&dialog, "cbSavePlace")->currentData().toInt(), int(SavePlace::Store));
        // A Return at once and another 700 ms later both come before Create is armed and accept
        // nothing.
        press(Qt::Key_Return, QStringLiteral("\r"));
        QTest::qWait(700);
        press(Qt::Key_Return, QStringLiteral("\r"));
        QCOMPARE(accepted.count(), 0);
        // Armed now, but 0.35 s after the last Return: still nothing.
        QTest::qWait(350);
        // Create becomes enabled within the retry window.
        QTRY_VERIFY(create->isEnabled());
        // Even with Create enabled, a Return 350 ms after the previous one is ignored.
        press(Qt::Key_Return, QStringLiteral("\r"));
        QCOMPARE(accepted.count(), 0);
        QTest::qWait(600);
        // A Return 600 ms after the ignored one accepts the dialog once.
        press(Qt::Key_Return, QStringLiteral("\r"));
        QCOMPARE(accepted.count(), 1);
    }

    // The name the new certificate will carry, in plain text, its fields escaped and cut as a
    // message preview is.
    void subject_data()
    {
        QTest::addColumn<QVariantMap>("subject");
        QTest::addColumn<QString>("shown"); // empty: hidden
        // Fields appear in the fixed order CN, O, C, not in the map's alphabetical key order.
        QTest::newRow("common fields in order")
            << QVariantMap { { "C", "RU" }, { "O", "ООО Ромашка" }, { "CN", "Иванов Иван" } }
            << QString::fromUtf8("Сертификат на имя: CN=Иванов Иван, O=ООО Ромашка, C=RU");
        // Markup stays literal text, while the newline and the control character are shown as
        // escape sequences.
        QTest::newRow("markup and controls stay text")
            << QVariantMap { { "CN", "<b>x</b>\n\u202E" }, { "emailAddress", "a@b.example" } }
            << QString::fromUtf8("Сертификат на имя: CN=<b>x</b>\\n\\u202E, emailAddress=a@b.example");
        // A 100000-character field is cut to 80 characters followed by an ellipsis.
        QTest::newRow("a long name is cut")
            << QVariantMap { { "CN", QString(100000, QLatin1Char('n')) } }
            << QString::fromUtf8("Сертификат на имя: CN=") + QString(80, 'n') + QChar(0x2026);
        // Unknown keys and values that are not text are left out.
        QTest::newRow("fields no certificate carries are left out")
            << QVariantMap { { "CN", "A" }, { "X", "hidden" }, { "O", QVariantMap { { "a", 1 } } } }
            << QString::fromUtf8("Сертификат на имя: CN=A");
        // An empty map hides the label.
        QTest::newRow("no name") << QVariantMap() << QString();
    }

    void subject()
    {
        QFETCH(QVariantMap, subject);
        QFETCH(QString, shown);
        const RussianCatalog catalog;
        QVERIFY(catalog.loaded);
        GenkeyDialog dialog;
        dialog.show();
        dialog.setSubject(subject);
        auto *label = child<QLabel>(&dialog, "lSubject");
        // Plain text format keeps markup in the name from ever being rendered.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->isVisible(), !shown.isEmpty());
        QCOMPARE(label->text(), shown);
    }

    void site()
    {
        const RussianCatalog catalog;
        QVERIFY(catalog.loaded);
        GenkeyDialog dialog;
        dialog.show();
        auto *label = child<QLabel>(&dialog, "lSite");
        QVERIFY(!label->isVisible());
        // A site shows the label with the translated prefix; an empty site hides it again.
        dialog.setSite(QStringLiteral("https://bank.example"));
        QVERIFY(label->isVisible());
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), QString::fromUtf8("Ключ запрашивает: https://bank.example"));
        dialog.setSite(QString());
        QVERIFY(!label->isVisible());
    }

    // The folder the key files will go to, shown while the files place is chosen.
    void keysFolder_data()
    {
        QTest::addColumn<int>("place"); // index in the place list: files, store, then the token
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("shown"); // empty: hidden
        // Contains non-ASCII characters, so the folder must be shown exactly as given.
        const QString folder
            = QStringLiteral("/home/пётр/.local/share/Ternvik/TernvikSignServiceKeys/Петров_261213");
        // Only the files place shows the folder; the store and the token hide it.
        QTest::newRow("files") << 0 << folder
                               << QString::fromUtf8("Файлы ключа будут сохранены в папку: ") + folder;
        QTest::newRow("store") << 1 << folder << QString();
        QTest::newRow("token") << 2 << folder << QString();
        // Without a folder the label stays hidden even for files.
        QTest::newRow("files without a folder") << 0 << QString() << QString();
    }

    void keysFolder()
    {
        QFETCH(int, place);
        QFETCH(QString, folder);
        QFETCH(QString, shown);
        const RussianCatalog catalog;
        QVERIFY(catalog.loaded);
        GenkeyDialog dialog;
        dialog.addTokens({ QStringLiteral("Rutoken ECP") });
        // The folder is set before the dialog is shown and before any place change.
        dialog.setKeysFolder(folder);
        dialog.show();
        auto *places = child<QComboBox>(&dialog, "cbSavePlace");
        auto *label = child<QLabel>(&dialog, "lFolder");
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Chosen through the list, away and back, as a person would.
        places->setCurrentIndex(place == 0 ? 1 : 0);
        places->setCurrentIndex(place);
        QCOMPARE(label->isVisible(), !shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(label->text(), shown);
    }
};

// A full widget application, since the dialog and its widgets need one.
QTEST_MAIN(TestGenkeyDialog)
#include "tst_genkeydialog.moc"
