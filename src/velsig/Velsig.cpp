/*
 * Keeps a fixed table of signing engines behind a C interface. velsig_initialize fills it. Engine
 * 0 gets a random seed, engine 1 seeds OpenSSL's generator, and engine 3 is marked present with no
 * library. Engines 2, 5 and 6 each load a PKCS#11 library into their own Pkcs11Library and answer
 * token queries through velsig_control. A path given to velsig_set_library is used by the next
 * velsig_initialize. velsig_release unloads the libraries and zeroes the table, and velsig_crc24
 * works without either.
 */
#include "velsig/Velsig.h"

#include "platform/tokens/Pkcs11Module.h"

#include <QString>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/random.h>
#include <thread>

using platform::Pkcs11Module;
using platform::Pkcs11Session;

namespace {

// One PKCS#11 library of an engine.
struct Pkcs11Library
{
    explicit Pkcs11Library(int textLimit)
        : textMax(textLimit)
    {
    }
    std::shared_ptr<Pkcs11Module> module;
    CK_FUNCTION_LIST *functions = nullptr;
    char text[64] = {};
    int textMax;
    // Index into the slots with a token; seedTokenRandom reads it, and release sets it back to 0.
    CK_ULONG slotIndex = 0;
    std::string configuredPath;
    std::string loadedName; // the library name that loaded
    // Set by libraryVariant; only a non-zero value lets tokenCount reinitialise the library.
    int variant = 0;
    void *extendedFunctionList = nullptr; // engine 5 only
};

// Indexed by engine number; an entry no setUp call reaches stays zero, so it reads as not present
// and has no control function.
VelsigEngine s_engines[VELSIG_ENGINE_COUNT];
Pkcs11Library s_library2(63);
Pkcs11Library s_library5(16);
Pkcs11Library s_library6(63);
// One entry per byte value for velsig_crc24, built by velsig_initialize or on the first CRC.
uint32_t s_crcTable[256];
bool s_crcTableBuilt = false;
unsigned char s_softwareSeed[16];

const char *const ExtendedFunctionList = "C_EX_GetFunctionListExtended";

// Each entry starts with the byte at the top of a 24-bit register and runs eight shifts, xoring
// 0x1864CFB whenever bit 24 is set; byte 1 reaches bit 24 on the eighth shift and becomes
// 0x864CFB.
void buildCrcTable()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 16;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
        s_crcTable[i] = crc & 0xFFFFFF;
    }
    s_crcTableBuilt = true;
}

// 10 bytes of the time, the thread and rand().
void weakSeed(unsigned char seed[10])
{
    // Only the low 32 bits of the time and of the thread-id hash are kept, copied in host byte
    // order.
    const uint32_t now = uint32_t(time(nullptr));
    const uint32_t thread = uint32_t(std::hash<std::thread::id>()(std::this_thread::get_id()));
    const uint16_t random = uint16_t(rand());
    memcpy(seed, &now, 4);
    memcpy(seed + 4, &thread, 4);
    memcpy(seed + 8, &random, 2);
}

// Whole names are compared without case, so a name with a directory part matches none and gives 0.
int libraryVariant(const std::string &name)
{
    const QString n = QString::fromStdString(name);
    if (n.compare(QLatin1String("jcPKCS11-2.dll"), Qt::CaseInsensitive) == 0)
        return 4;
    if (n.compare(QLatin1String("rtPKCS11.dll"), Qt::CaseInsensitive) == 0)
        return 1;
    if (n.compare(QLatin1String("ktPKCS11ECP.dll"), Qt::CaseInsensitive) == 0)
        return 2;
    return 0;
}

// Seeds the generator of the token at slotIndex among the slots with a token. With no such slot or
// no session it does nothing, and the C_SeedRandom result is ignored.
void seedTokenRandom(Pkcs11Library &library)
{
    std::vector<CK_SLOT_ID> slotIds;
    if (library.module->slotsWithToken(slotIds) != CKR_OK || library.slotIndex >= slotIds.size())
        return;
    CK_RV rv = CKR_OK;
    std::unique_ptr<Pkcs11Session> session
        = library.module->openSession(slotIds[library.slotIndex], CKF_SERIAL_SESSION | CKF_RW_SESSION, &rv);
    if (!session)
        return;
    unsigned char seed[10];
    weakSeed(seed);
    session->functions()->C_SeedRandom(session->handle(), seed, sizeof seed);
}

// On failure, module and functions are null and the load status is returned as a number. On
// success the name, the variant and, given requiredSymbol, that symbol's address are kept before
// the token is seeded.
int loadLibrary(Pkcs11Library &library, const std::string &name, const char *requiredSymbol)
{
    Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
    library.module = Pkcs11Module::load(QString::fromStdString(name), &status, nullptr, requiredSymbol);
    library.functions = library.module ? library.module->functions() : nullptr;
    if (!library.module)
        return int(status);
    library.variant = libraryVariant(name);
    library.loadedName = name;
    if (requiredSymbol)
        library.extendedFunctionList = library.module->resolve(requiredSymbol);
    seedTokenRandom(library);
    return VELSIG_LOADED;
}

// The function pointers are cleared before the module is dropped, so none points into an unloaded
// library; forgetConfigured also drops the path set by velsig_set_library.
void releaseLibrary(Pkcs11Library &library, bool forgetConfigured)
{
    memset(library.text, 0, sizeof library.text);
    library.functions = nullptr;
    library.extendedFunctionList = nullptr;
    library.module.reset(); // the last holder finalises and unloads it
    library.slotIndex = 0;
    library.variant = 0;
    library.loadedName.clear();
    if (forgetConfigured)
        library.configuredPath.clear();
}

int tokenCount(Pkcs11Library &library)
{
    if (!library.module)
        return VELSIG_ENGINE_UNUSABLE;
    CK_ULONG count = 0;
    CK_RV rv = library.module->tokenCount(count);
    // A library reporting it is not initialised is reinitialised once and asked again, only for a
    // named variant; other failures give 0 tokens.
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && library.variant > 0 && library.module->reinitialize() == CKR_OK)
        rv = library.module->tokenCount(count);
    // A count above INT32_MAX is clamped to it.
    return rv == CKR_OK ? int(std::min<CK_ULONG>(count, INT32_MAX)) : 0;
}

// The token information of the token at the index of the slots with a token: 0, or the control
// result of the failure.
int tokenInfoAt(Pkcs11Library &library, int index, CK_TOKEN_INFO &info)
{
    if (!library.module)
        return VELSIG_ENGINE_UNUSABLE;
    std::vector<CK_SLOT_ID> slotIds;
    if (library.module->slotsWithToken(slotIds) != CKR_OK || slotIds.empty() || index < 0
        || size_t(index) >= slotIds.size())
        return VELSIG_NO_TOKEN;
    if (library.module->tokenInfo(slotIds[size_t(index)], info) != CKR_OK)
        return VELSIG_TOKEN_INFO_FAILED;
    return 0;
}

// Returns the bytes copied, at most size - 1, then a terminating zero: the name ABCD with size 3
// gives AB and 2. A missing token is reported even without a buffer.
int tokenName(Pkcs11Library &library, int index, char *buffer, int size)
{
    CK_TOKEN_INFO info;
    if (const int failure = tokenInfoAt(library, index, info))
        return failure;
    if (!buffer || size < 1)
        return 0;
    const QByteArray name = platform::pkcs11TokenName(info);
    const int written = std::min(name.size(), size - 1);
    memcpy(buffer, name.constData(), size_t(written));
    buffer[written] = '\0';
    return written;
}

// Whether the token at the index is initialised: a blank one (a software store's free slot, a
// card never set up) cannot take keys.
int tokenInitialized(Pkcs11Library &library, int index)
{
    CK_TOKEN_INFO info;
    if (const int failure = tokenInfoAt(library, index, info))
        return failure;
    return (info.flags & CKF_TOKEN_INITIALIZED) ? 1 : 0;
}

int pkcs11Control(Pkcs11Library &library, int code, void *arguments)
{
    // arguments points at the va_list that velsig_control started; each case reads its arguments
    // in order: a name takes index, buffer and size, and initialisation takes index.
    va_list &args = *static_cast<va_list *>(arguments);
    switch (code) {
    case VELSIG_CONTROL_TOKEN_COUNT:
        return tokenCount(library);
    case VELSIG_CONTROL_TOKEN_NAME: {
        const int index = va_arg(args, int);
        char *buffer = va_arg(args, char *);
        const int size = va_arg(args, int);
        return tokenName(library, index, buffer, size);
    }
    case VELSIG_CONTROL_TOKEN_INITIALIZED:
        return tokenInitialized(library, va_arg(args, int));
    default:
        return VELSIG_NOT_SUPPORTED;
    }
}

int control2(int code, void *arguments)
{
    return pkcs11Control(s_library2, code, arguments);
}
int control5(int code, void *arguments)
{
    return pkcs11Control(s_library5, code, arguments);
}
int control6(int code, void *arguments)
{
    return pkcs11Control(s_library6, code, arguments);
}
// The software and provider engines offer no control operation the service uses.
int noControl(int, void *)
{
    return VELSIG_NOT_SUPPORTED;
}

void setUp(int number, VelsigControlFunction control, int32_t status)
{
    VelsigEngine &engine = s_engines[number];
    engine.number = int16_t(number);
    engine.present = 1;
    engine.status = status;
    engine.control = control;
}

void setUpSoftwareEngine()
{
    // A short or failed read falls back to the current time in the first bytes, with zeros in the
    // rest.
    if (getrandom(s_softwareSeed, sizeof s_softwareSeed, 0) != ssize_t(sizeof s_softwareSeed)) {
        memset(s_softwareSeed, 0, sizeof s_softwareSeed);
        const time_t now = time(nullptr);
        memcpy(s_softwareSeed, &now, std::min(sizeof now, sizeof s_softwareSeed));
    }
    setUp(0, noControl, 0);
}

void setUpOpenSslEngine()
{
    // OpenSSL is initialised before RAND_seed mixes in the 10 weak bytes.
    OPENSSL_init_crypto(0, nullptr);
    unsigned char seed[10];
    weakSeed(seed);
    RAND_seed(seed, sizeof seed);
    setUp(1, noControl, 0);
}

void setUpEngine2()
{
    int status;
    // A configured path is tried alone. Without one, the second default is tried only when the
    // first reports VELSIG_LOAD_FAILED.
    if (!s_library2.configuredPath.empty()) {
        status = loadLibrary(s_library2, s_library2.configuredPath, nullptr);
    } else {
        status = loadLibrary(s_library2, "jcPKCS11-2.dll", nullptr);
        if (status == VELSIG_LOAD_FAILED)
            status = loadLibrary(s_library2, "etpkcs11.dll", nullptr);
    }
    setUp(2, control2, status);
}

void setUpEngine5()
{
    const std::string first
        = s_library5.configuredPath.empty() ? std::string("rtPKCS11.dll") : s_library5.configuredPath;
    // Unlike engine 2, the second default follows any failure, even of a configured path, and both
    // attempts need the extended function list symbol.
    int status = loadLibrary(s_library5, first, ExtendedFunctionList);
    if (status != VELSIG_LOADED)
        status = loadLibrary(s_library5, "ktPKCS11ECP.dll", ExtendedFunctionList);
    setUp(5, control5, status);
}

void setUpEngine6()
{
    const std::string name
        = s_library6.configuredPath.empty() ? std::string("isbc_pkcs11_main.dll") : s_library6.configuredPath;
    // A single attempt, with no fallback.
    setUp(6, control6, loadLibrary(s_library6, name, nullptr));
}

Pkcs11Library *libraryOf(int engine)
{
    switch (engine) {
    case 2:
        return &s_library2;
    case 5:
        return &s_library5;
    case 6:
        return &s_library6;
    default:
        return nullptr;
    }
}

} // namespace

extern "C" {

int velsig_initialize(void)
{
    buildCrcTable();
    memset(s_engines, 0, sizeof s_engines);
    setUpSoftwareEngine();
    setUpOpenSslEngine();
    setUpEngine2();
    setUpEngine5();
    setUpEngine6();
    setUp(3, noControl, 0);
    return 0;
}

int velsig_release(void)
{
    memset(s_softwareSeed, 0, sizeof s_softwareSeed);
    // Engine 2 keeps its configured path, so the next velsig_initialize loads it again; engines 5
    // and 6 return to their defaults.
    releaseLibrary(s_library2, false);
    releaseLibrary(s_library5, true);
    releaseLibrary(s_library6, true);
    memset(s_engines, 0, sizeof s_engines);
    return 0;
}

int velsig_control(int engine, int code, ...)
{
    // Negative numbers are out of range as well; they would index before the table.
    if (engine < 0 || engine >= VELSIG_ENGINE_COUNT)
        return VELSIG_ENGINE_OUT_OF_RANGE;
    const VelsigEngine &record = s_engines[engine];
    // Presence and status come from the table, so they answer for any engine in range, present or
    // not.
    if (code == VELSIG_CONTROL_PRESENT)
        return record.present ? 1 : 0;
    if (code == VELSIG_CONTROL_STATUS)
        return record.status;
    // Null after velsig_release, and for an engine no setUp reached.
    if (!record.control)
        return VELSIG_NOT_SUPPORTED;
    va_list args;
    va_start(args, code);
    // The control function gets this va_list's address and reads it before va_end.
    const int result = record.control(code, &args);
    va_end(args);
    return result;
}

int velsig_set_library(int engine, const char *libraryName)
{
    Pkcs11Library *library = libraryOf(engine);
    if (!library)
        return VELSIG_ENGINE_OUT_OF_RANGE;
    // Null clears the path, so the engine uses its defaults at the next initialisation.
    library->configuredPath = libraryName ? libraryName : "";
    return 0;
}

const char *velsig_library_name(int engine)
{
    const Pkcs11Library *library = libraryOf(engine);
    // Points into loadedName and lasts until that library is loaded again or released.
    return library && library->module ? library->loadedName.c_str() : nullptr;
}

const VelsigEngine *velsig_engine(int engine)
{
    return engine < 0 || engine >= VELSIG_ENGINE_COUNT ? nullptr : &s_engines[engine];
}

uint32_t velsig_crc24(const unsigned char *data, size_t length)
{
    if (!s_crcTableBuilt)
        buildCrcTable();
    // Each byte is xored into the register's top eight bits and selects the table entry that
    // replaces them; empty input returns 0xB704CE.
    uint32_t crc = 0xB704CE;
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ s_crcTable[((crc >> 16) ^ data[i]) & 0xFF];
    return crc & 0xFFFFFF;
}

} // extern "C"
