// PKCS#11 module names of the Windows libraries mapped to module files, and the modules loaded.

#include "platform/files/PlatformRoot.h"
#include "platform/tokens/Pkcs11ModuleMap.h"

#include "TestSupport.h"

#include <QFile>
#include <QtTest>

using namespace platform;
using namespace testsupport;

class TestTokens : public QObject
{
    Q_OBJECT

private slots:
    // Names come from the INI under the platform root and from the environment variable, which
    // holds semicolon-separated name=path pairs. For etpkcs11.dll, which both define, the
    // environment's path wins.
    void pkcs11NamesMapToModules()
    {
        const QString softhsm = "/usr/lib/softhsm/libsofthsm2.so";
        QVERIFY(writeFile(platformRoot() + "/pkcs11-modules.ini",
            "[modules]\nrtPKCS11.dll=" + softhsm.toUtf8() + "\netpkcs11.dll=/from/ini.so\n"));
        qputenv("TERNVIK_PKCS11_MODULES", "etpkcs11.dll=/from/env.so;jcPKCS11-2.dll=/jc.so");
        // Lookup ignores case: "RTPKCS11.DLL" finds the INI's "rtPKCS11.dll".
        QCOMPARE(pkcs11ModulePath("RTPKCS11.DLL"), softhsm);
        QCOMPARE(pkcs11ModulePath("etpkcs11.dll"), QString("/from/env.so"));
        QCOMPARE(pkcs11ModulePath("jcPKCS11-2.dll"), QString("/jc.so"));
        // A name mapped nowhere gives an empty path.
        QCOMPARE(pkcs11ModulePath("isbc_pkcs11_main.dll"), QString());
        QString error;
        auto library = DynamicLibrary::load("rtPKCS11.dll", &error);
        QVERIFY2(library, qPrintable(error));
        // The loaded module exports the standard entry point but not the extended one.
        QVERIFY(library->resolve("C_GetFunctionList"));
        QVERIFY(!library->resolve("C_EX_GetFunctionListExtended"));
        // etpkcs11.dll maps to a path with no file, so loading fails and fills in the error text.
        QVERIFY(!DynamicLibrary::load("etpkcs11.dll", &error));
        QVERIFY(!error.isEmpty());
        // A relative path that no mapping names is not loaded.
        QVERIFY(!DynamicLibrary::load("../../tmp/evil.dll", &error));
        // Clears the mapping so that it does not reach other tests.
        qunsetenv("TERNVIK_PKCS11_MODULES");
        QFile::remove(platformRoot() + "/pkcs11-modules.ini");
    }
};

QTEST_GUILESS_MAIN(TestTokens)
#include "tst_tokens.moc"
