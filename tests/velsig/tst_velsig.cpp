/*
 * Drives the velsig C interface against SoftHSM2 tokens. Each case maps library names to the
 * SoftHSM2 module through TERNVIK_PKCS11_MODULES, calls velsig_initialize, and checks what
 * velsig_control reports for each engine. init makes a fresh token directory with two initialised
 * tokens and clears the mapping. cleanup releases the engines and requires that no PKCS#11 session
 * or module stays live and no engine stays present, so every case must leave velsig releasable.
 * Each case sets the mapping before velsig_initialize.
 */
#include "platform/tokens/Pkcs11Module.h"
#include "velsig/Velsig.h"

#include "SoftHsm.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;
using platform::Pkcs11Module;
using platform::Pkcs11Session;

namespace {

// Every mapping in these cases points at this one SoftHSM2 library, so each engine that loads sees
// the same tokens.
const QByteArray Module = "/usr/lib/softhsm/libsofthsm2.so";
// What the 64-byte buffer in nameBuffer reads as when velsig_control wrote nothing: 63 '#' and
// then the final terminator.
const QByteArray Untouched(63, '#');

// The names an engine lists, asked as the key generation does (a 256-byte buffer, size 255).
QStringList listTokens(int engine)
{
    QStringList names;
    // A negative count, which the failing rows of engineSetUp expect, skips the loop and gives an
    // empty list.
    const int count = velsig_control(engine, VELSIG_CONTROL_TOKEN_COUNT);
    for (int i = 0; i < count; ++i) {
        char buffer[256] = {};
        // Only a positive result counts as a name; an index that fails leaves the buffer zeroed
        // and is skipped.
        if (velsig_control(engine, VELSIG_CONTROL_TOKEN_NAME, i, buffer, 255) > 0)
            names << QString::fromUtf8(buffer);
    }
    // Sorted so the comparisons do not depend on the order in which the module lists its slots.
    names.sort();
    return names;
}

} // namespace

class TestVelsig : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Without this, a mapping left by an earlier case would decide which libraries load here;
        // controlCodes relies on there being no mapping at all.
        qunsetenv("TERNVIK_PKCS11_MODULES");
        // A fresh directory per case keeps one case's token store from reaching the next.
        m_dir.reset(new QTemporaryDir(testRoot() + "/hsm-XXXXXX"));
        m_hsm.reset(new SoftHsm(m_dir->path()));
        // Both tokens use PIN 1234; their labels reappear after the backslash in the token names,
        // for example SoftHSM v2\B.
        QVERIFY(m_hsm->initToken("Token A", "1234"));
        QVERIFY(m_hsm->initToken("B", "1234"));
    }
    void cleanup()
    {
        // Release comes first, because the checks below require it to have closed every session
        // and unloaded every module the engines held.
        velsig_release();
        QCOMPARE(Pkcs11Session::liveSessions(), 0);
        QCOMPARE(Pkcs11Module::liveModules(), 0);
        // After release no engine may report itself present, engine 4 included.
        for (int engine = 0; engine < VELSIG_ENGINE_COUNT; ++engine)
            QCOMPARE(velsig_control(engine, VELSIG_CONTROL_PRESENT), 0);
        // Engine 2 keeps a library set with velsig_set_library across release (see
        // configuredLibrary), so it is cleared here with nullptr.
        velsig_set_library(2, nullptr);
        // The SoftHsm object goes before the directory it was created in.
        m_hsm.reset();
        m_dir.reset();
    }

    void engineSetUp_data()
    {
        // Value for TERNVIK_PKCS11_MODULES: name=path pairs separated by semicolons.
        QTest::addColumn<QByteArray>("mapping");
        // True points SOFTHSM2_CONF at a file that does not exist, so the library loads but its
        // C_Initialize fails.
        QTest::addColumn<bool>("brokenConf");
        QTest::addColumn<QVector<int>>("statuses"); // engines 0 to 6
        QTest::addColumn<QVector<int>>("counts"); // token count of engines 2, 5, 6
        // The order matches engines 2, 5 and 6; engine 5 gets no count here even though all four
        // names are mapped.
        const QVector<int> threeTokens { 3, -13, 3 }; // SoftHSM2 adds a free slot with a blank token
        QTest::newRow("engines 2 and 6 on SoftHSM2")
            << "jcPKCS11-2.dll=" + Module + ";isbc_pkcs11_main.dll=" + Module + ";rtPKCS11.dll=" + Module
                + ";ktPKCS11ECP.dll=" + Module
            << false << QVector<int> { 0, 0, 0, 0, 0, 2, 0 } << threeTokens;
        // The second library of engine 5 does not load: its status is the last attempt's.
        QTest::newRow("engine 5 without its second library")
            << "rtPKCS11.dll=" + Module << false << QVector<int> { 0, 0, 1, 0, 0, 1, 1 }
            << QVector<int> { -13, -13, -13 };
        // Only etpkcs11.dll is mapped, yet engine 2 loads and lists three tokens, so it tries that
        // name after its first one fails.
        QTest::newRow("engine 2 falls back to the second library")
            << "etpkcs11.dll=" + Module << false << QVector<int> { 0, 0, 0, 0, 0, 1, 1 }
            << QVector<int> { 3, -13, -13 };
        // The path does not exist, and engine 6 then reports the same status as engine 5, which
        // has nothing mapped.
        QTest::newRow("nothing loads")
            << QByteArray("isbc_pkcs11_main.dll=/nonexistent/lib.so") << false
            << QVector<int> { 0, 0, 1, 0, 0, 1, 1 } << QVector<int> { -13, -13, -13 };
        // libz loads as a shared library but has no PKCS#11 interface; engines 2 and 6 then report
        // a status other than the one in the missing-path row.
        QTest::newRow("not a PKCS#11 library")
            << QByteArray("jcPKCS11-2.dll=libz.so.1;isbc_pkcs11_main.dll=libz.so.1") << false
            << QVector<int> { 0, 0, 2, 0, 0, 1, 2 } << QVector<int> { -13, -13, -13 };
        // The module loads but cannot initialise, and engine 6 reports yet another status; the
        // counts stay as in the other failing rows.
        QTest::newRow("C_Initialize fails")
            << "isbc_pkcs11_main.dll=" + Module << true << QVector<int> { 0, 0, 1, 0, 0, 1, 4 }
            << QVector<int> { -13, -13, -13 };
    }
    void engineSetUp()
    {
        QFETCH(QByteArray, mapping);
        QFETCH(bool, brokenConf);
        QFETCH(QVector<int>, statuses);
        QFETCH(QVector<int>, counts);
        qputenv("TERNVIK_PKCS11_MODULES", mapping);
        if (brokenConf)
            qputenv("SOFTHSM2_CONF", (m_dir->path() + "/missing.conf").toUtf8());
        // Initialisation returns 0 in every row, even when libraries fail to load; failures show
        // only in each engine's status.
        QCOMPARE(velsig_initialize(), 0);
        for (int engine = 0; engine < VELSIG_ENGINE_COUNT; ++engine) {
            // Engine 4 is the only engine not present, and its table entry keeps number 0, while
            // every other entry carries its own index.
            QCOMPARE(velsig_control(engine, VELSIG_CONTROL_PRESENT), engine == 4 ? 0 : 1);
            QCOMPARE(velsig_control(engine, VELSIG_CONTROL_STATUS), statuses[engine]);
            QCOMPARE(int(velsig_engine(engine)->number), engine == 4 ? 0 : engine);
        }
        const int engines[] = { 2, 5, 6 };
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(velsig_control(engines[i], VELSIG_CONTROL_TOKEN_COUNT), counts[i]);
            // Seven x's plus the terminator fill all 8 bytes.
            char buffer[8] = "xxxxxxx";
            // When an engine has no token count, asking for a name returns that same negative code
            // instead of writing a name.
            if (counts[i] < 0)
                QCOMPARE(velsig_control(engines[i], VELSIG_CONTROL_TOKEN_NAME, 0, buffer, 8), counts[i]);
        }
        // Three names appear only when engine 2 listed three tokens; the name with nothing after
        // the backslash belongs to the blank token.
        if (counts[0] == 3)
            QCOMPARE(listTokens(2), QStringList({ "SoftHSM v2\\", "SoftHSM v2\\B", "SoftHSM v2\\Token A" }));
        if (counts[0] == 3) {
            // Only the blank token of the free slot is not initialised.
            QStringList initialised;
            for (int i = 0; i < 3; ++i) {
                char buffer[256] = {};
                QVERIFY(velsig_control(2, VELSIG_CONTROL_TOKEN_NAME, i, buffer, 255) > 0);
                if (velsig_control(2, VELSIG_CONTROL_TOKEN_INITIALIZED, i) == 1)
                    initialised << QString::fromUtf8(buffer);
                else
                    QCOMPARE(QByteArray(buffer), QByteArray("SoftHSM v2\\"));
            }
            initialised.sort();
            QCOMPARE(initialised, QStringList({ "SoftHSM v2\\B", "SoftHSM v2\\Token A" }));
            // Index 3 is one past the three tokens.
            QCOMPARE(velsig_control(2, VELSIG_CONTROL_TOKEN_INITIALIZED, 3), VELSIG_NO_TOKEN);
        }
        // Engine 6 reaches the same module, so it lists the same three names.
        if (counts[2] == 3)
            QCOMPARE(listTokens(6), QStringList({ "SoftHSM v2\\", "SoftHSM v2\\B", "SoftHSM v2\\Token A" }));
    }

    void nameBuffer_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("written");
        // Index 0 is whichever token the module lists first; its name is checked by length.
        QTest::newRow("size 0 writes nothing") << 0 << 0 << 0 << Untouched;
        QTest::newRow("negative size writes nothing") << 0 << -5 << 0 << Untouched;
        // Size 1 leaves room only for the terminator, so no character is written and the result is
        // 0.
        QTest::newRow("size 1: only the terminator") << 0 << 1 << 0 << QByteArray("");
        // With size 5 the name is cut to 4 characters, "Soft", the terminator goes to buffer[4],
        // and the result counts the 4 characters written, not the name's full length.
        QTest::newRow("cut to size minus 1") << 0 << 5 << 4 << QByteArray("Soft");
        // Size 12 takes 11 characters; every token name here starts with these 11, so the row
        // holds whichever token comes first.
        QTest::newRow("exactly the model and backslash") << 0 << 12 << 11 << QByteArray("SoftHSM v2\\");
        // A bad index returns -1 and leaves the buffer as it was.
        QTest::newRow("index out of range") << 3 << 255 << -1 << Untouched;
        QTest::newRow("negative index") << -1 << 255 << -1 << Untouched;
    }
    void nameBuffer()
    {
        QFETCH(int, index);
        QFETCH(int, size);
        QFETCH(int, result);
        QFETCH(QByteArray, written);
        // Only engine 6's library is mapped, so its token list is the one under test.
        qputenv("TERNVIK_PKCS11_MODULES", "isbc_pkcs11_main.dll=" + Module);
        velsig_initialize();
        char buffer[64];
        // Filled with '#' and terminated at byte 63, so QByteArray(buffer) equals Untouched
        // exactly when nothing is written.
        memset(buffer, '#', sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
        QCOMPARE(velsig_control(6, VELSIG_CONTROL_TOKEN_NAME, index, buffer, size), result);
        // Reading stops at the first terminator, so a cut name compares equal to its prefix.
        QCOMPARE(QByteArray(buffer), written);
        // Nothing beyond the size given.
        if (size > 0 && written != Untouched)
            QCOMPARE(buffer[size], '#');
    }

    void controlCodes()
    {
        // No mapping is set, since init cleared it, and initialisation still returns 0.
        QCOMPARE(velsig_initialize(), 0);
        // Engine numbers outside 0 to 6 give -12 whatever the control code.
        QCOMPARE(velsig_control(7, VELSIG_CONTROL_PRESENT), -12);
        QCOMPARE(velsig_control(7, VELSIG_CONTROL_TOKEN_COUNT), -12);
        QCOMPARE(velsig_control(-1, VELSIG_CONTROL_PRESENT), -12);
        QCOMPARE(velsig_control(4, VELSIG_CONTROL_TOKEN_COUNT), -14); // never filled
        // Engines 0 and 3 are present but answer token controls with -14; only engines 2, 5 and 6
        // have token lists in these cases.
        QCOMPARE(velsig_control(0, VELSIG_CONTROL_TOKEN_COUNT), -14);
        QCOMPARE(velsig_control(3, VELSIG_CONTROL_TOKEN_NAME, 0, nullptr, 0), -14);
        QCOMPARE(velsig_control(3, VELSIG_CONTROL_TOKEN_INITIALIZED, 0), -14);
        // Control code 9 is unknown even to engine 2, and it also gives -14.
        QCOMPARE(velsig_control(2, 9), -14);
        const unsigned char check[] = "123456789";
        // Length 9 covers the nine digits without the string's terminator; length 0 reads no byte
        // of the input.
        QCOMPARE(velsig_crc24(check, 9), 0x21CF02u);
        QCOMPARE(velsig_crc24(check, 0), 0xB704CEu);
        QCOMPARE(velsig_release(), 0);
        QCOMPARE(velsig_control(0, VELSIG_CONTROL_PRESENT), 0);
        // After release, engine 2 answers the same way engine 4 did above.
        QCOMPARE(velsig_control(2, VELSIG_CONTROL_TOKEN_COUNT), -14); // table zeroed
        QCOMPARE(velsig_release(), 0); // twice is harmless
    }

    void configuredLibrary()
    {
        qputenv("TERNVIK_PKCS11_MODULES", "custom.dll=" + Module);
        // The library names are set before velsig_initialize. Engines 6 and 2 accept one, and
        // engine 3 refuses it with -12.
        QCOMPARE(velsig_set_library(6, "custom.dll"), 0);
        QCOMPARE(velsig_set_library(2, "custom.dll"), 0);
        QCOMPARE(velsig_set_library(3, "custom.dll"), -12);
        velsig_initialize();
        QCOMPARE(velsig_control(6, VELSIG_CONTROL_STATUS), 0);
        QCOMPARE(velsig_control(2, VELSIG_CONTROL_STATUS), 0);
        // custom.dll maps to SoftHSM2, so engine 6 lists the three tokens through it.
        QCOMPARE(velsig_control(6, VELSIG_CONTROL_TOKEN_COUNT), 3);
        QCOMPARE(QByteArray(velsig_library_name(6)), QByteArray("custom.dll"));
        QCOMPARE(velsig_library_name(5), nullptr); // nothing loaded
        QCOMPARE(velsig_library_name(3), nullptr); // no PKCS#11 engine
        velsig_release();
        // Release clears the reported library name even for engine 2, which still keeps its
        // setting for the next initialisation.
        QCOMPARE(velsig_library_name(2), nullptr);
        // Engine 6 forgets it on release; engine 2 keeps it. Without it engine 6 tries its default.
        qputenv("TERNVIK_PKCS11_MODULES", "custom.dll=" + Module + ";isbc_pkcs11_main.dll=" + Module);
        velsig_initialize();
        QCOMPARE(velsig_control(6, VELSIG_CONTROL_STATUS), 0);
        // Engine 6 lost custom.dll on release, so it loads isbc_pkcs11_main.dll, its default name,
        // which is now mapped too.
        QCOMPARE(QByteArray(velsig_library_name(6)), QByteArray("isbc_pkcs11_main.dll"));
        QCOMPARE(velsig_control(2, VELSIG_CONTROL_STATUS), 0);
        // Engine 2 still uses custom.dll, which is why cleanup has to clear it.
        QCOMPARE(QByteArray(velsig_library_name(2)), QByteArray("custom.dll"));
    }

    // The engines and another user share one module: releasing the engines leaves it working.
    void releaseLeavesOtherUsers()
    {
        // Both names lead to the one SoftHSM2 path, which this case also loads on its own.
        qputenv("TERNVIK_PKCS11_MODULES", "jcPKCS11-2.dll=" + Module + ";isbc_pkcs11_main.dll=" + Module);
        Pkcs11Module::LoadStatus status;
        // Loaded before the engines start, and held by this test.
        std::shared_ptr<Pkcs11Module> mine = Pkcs11Module::load("isbc_pkcs11_main.dll", &status);
        QVERIFY(mine);
        velsig_initialize();
        // Only one module is live, although the test and engines 2 and 6 all use that path.
        QCOMPARE(Pkcs11Module::liveModules(), 1);
        QCOMPARE(velsig_control(2, VELSIG_CONTROL_TOKEN_COUNT), 3);
        velsig_release();
        std::vector<CK_SLOT_ID> slotIds;
        // Releasing the engines did not stop the module: the test's own reference still lists
        // three slots with tokens.
        QCOMPARE(mine->slotsWithToken(slotIds), CKR_OK);
        QCOMPARE(int(slotIds.size()), 3);
        // Dropping the last reference lets cleanup find no live module.
        mine.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SoftHsm> m_hsm;
};

// These cases need no GUI application.
QTEST_GUILESS_MAIN(TestVelsig)
#include "tst_velsig.moc"
