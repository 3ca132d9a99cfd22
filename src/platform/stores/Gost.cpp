// The engine interface is the only way libengine-gost-openssl offers GOST keys to OpenSSL 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/stores/Gost.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

namespace platform {
namespace gost {

namespace {

QMutex loadMutex;
bool loadTried = false;
QAtomicInt loadedFlag(0);

} // namespace

bool load()
{
    QMutexLocker lock(&loadMutex);
    if (loadTried)
        return loadedFlag.loadAcquire() != 0;
    loadTried = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE *e = ENGINE_by_id("gost");
    if (!e) {
        ERR_clear_error();
        return false;
    }
    bool ok = ENGINE_init(e) == 1;
    // Default for what it implements only: the GOST NIDs. RSA and the rest stay with OpenSSL. The
    // default tables keep their own references, released by OpenSSL's cleanup at exit.
    if (ok) {
        ok = ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1;
        ENGINE_finish(e);
    }
    ENGINE_free(e);
    ERR_clear_error();
    loadedFlag.storeRelease(ok ? 1 : 0);
    return ok;
}

bool available()
{
    return loadedFlag.loadAcquire() != 0;
}

bool isGostKey(const EVP_PKEY *key)
{
    if (!key)
        return false;
    const int id = EVP_PKEY_get_base_id(key);
    return id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512 || id == NID_id_GostR3410_2001;
}

bool isGostKeyOid(const QString &oid)
{
    return oid == QLatin1String("1.2.643.7.1.1.1.1") || oid == QLatin1String("1.2.643.7.1.1.1.2")
        || oid == QLatin1String("1.2.643.2.2.19");
}

const EVP_MD *digestByNid(int nid)
{
    if (!available())
        return nullptr;
    ENGINE *e = ENGINE_get_digest_engine(nid);
    // The digest stays valid after the reference is dropped: the default table holds the engine.
    const EVP_MD *md = e ? ENGINE_get_digest(e, nid) : nullptr;
    if (e)
        ENGINE_finish(e);
    if (!md)
        ERR_clear_error();
    return md;
}

const EVP_MD *digestOfKey(const EVP_PKEY *key)
{
    if (!key)
        return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256:
        return digestByNid(NID_id_GostR3411_2012_256);
    case NID_id_GostR3410_2012_512:
        return digestByNid(NID_id_GostR3411_2012_512);
    case NID_id_GostR3410_2001:
        return digestByNid(NID_id_GostR3411_94);
    default:
        return nullptr;
    }
}

QString unavailableText()
{
    return QCoreApplication::translate("platform::gost",
        "GOST algorithms are not available: the GOST module (libengine-gost-openssl) is not installed.");
}

} // namespace gost
} // namespace platform
