/*
 * Checks xkbGroupLayout, which takes the symbols string of an X keymap and a group index and
 * returns that group's layout name, or an empty string when there is none. The data rows cover
 * plain and suffixed groups, variants, option parts, vendor folders and malformed input. A second
 * test checks that KeyboardLayoutWatcher falls back to the input method's locale when X is not the
 * platform.
 */
#include "platform/desktop/KeyboardLayout.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QLocale>
#include <QtTest>

// Which layout a group of the X keyboard has, from the symbols name the X server gives the keymap.
class TestKeyboardLayout : public QObject
{
    Q_OBJECT
private slots:
    void groupLayout_data()
    {
        QTest::addColumn<QString>("symbols");
        QTest::addColumn<int>("group");
        QTest::addColumn<QString>("layout");
        // The first layout after "pc" is group 0, and a ":N" suffix puts a layout in group N-1, so
        // "ru:2" is group 1 and index 2 finds nothing.
        const QString two = QStringLiteral("pc+us+ru:2+inet(evdev)+group(alt_shift_toggle)");
        QTest::newRow("first of two") << two << 0 << "us";
        QTest::newRow("second of two") << two << 1 << "ru";
        QTest::newRow("no third") << two << 2 << "";
        QTest::newRow("one layout") << "pc+ru+inet(evdev)" << 0 << "ru";
        // A variant in parentheses is dropped from the name, whether the layout has a group suffix
        // or not.
        QTest::newRow("variants") << "pc+us(dvorak)+ru(phonetic):2+inet(evdev)" << 1 << "ru";
        QTest::newRow("variant first") << "pc+us(dvorak)+ru(phonetic):2+inet(evdev)" << 0 << "us";
        QTest::newRow("options are no layout") << "pc+de+inet(evdev)+compose(ralt)" << 0 << "de";
        // A folder prefix before the layout is dropped, and ":1" puts "us" in group 0.
        QTest::newRow("vendor folder") << "macintosh_vndr/apple(alukbd)+macintosh_vndr/us:1" << 0 << "us";
        QTest::newRow("four groups") << "pc+us+ru:2+de:3+ua:4" << 3 << "ua";
        // A group suffix that is not a number gives no layout for that group.
        QTest::newRow("bad index") << "pc+us+ru:x" << 1 << "";
        QTest::newRow("empty") << "" << 0 << "";
    }

    void groupLayout()
    {
        QFETCH(QString, symbols);
        QFETCH(int, group);
        QFETCH(QString, layout);
        QCOMPARE(platform::xkbGroupLayout(symbols, group), layout);
    }

    // Without X the layout is the input method's locale.
    void localeWithoutX()
    {
        // Needs a non-X platform such as offscreen; under xcb the check fails instead of skipping.
        QVERIFY(QGuiApplication::platformName() != QLatin1String("xcb"));
        platform::KeyboardLayoutWatcher watcher;
        QVERIFY(!watcher.readsXkb());
        // The expected short name is the locale's BCP 47 name in upper case.
        QCOMPARE(watcher.current().shortName, QGuiApplication::inputMethod()->locale().bcp47Name().toUpper());
    }
};

QTEST_MAIN(TestKeyboardLayout)
#include "tst_keyboardlayout.moc"
