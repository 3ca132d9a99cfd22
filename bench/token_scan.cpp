// The in-process reference of bench/tokens.sh: loads a PKCS#11 module and initialises it once, then
// times scans of its certificates the way `pkcs11-tool --list-objects --type cert` reads them (every
// slot with an initialised token, every certificate's value, ID and label) and prints the median in
// milliseconds with the number of certificates a scan read: "<median ms> <certificates>".
// Usage: token_scan <module path> [runs, default 15]

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void check(CK_RV rv, const char *call)
{
    if (rv != CKR_OK) {
        char code[32];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rv));
        throw Failure(std::string(call) + " failed: " + code);
    }
}

struct LibraryCloser
{
    void operator()(void *handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// The initialised module; finalised when destroyed.
class Module
{
public:
    explicit Module(const char *path)
        : m_library(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_library)
            throw Failure(std::string("cannot load ") + path + ": " + dlerror());
        auto getFunctionList
            = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library.get(), "C_GetFunctionList"));
        if (!getFunctionList)
            throw Failure(std::string(path) + " has no C_GetFunctionList");
        check(getFunctionList(&m_functions), "C_GetFunctionList");
        CK_C_INITIALIZE_ARGS args = {};
        args.flags = CKF_OS_LOCKING_OK;
        check(m_functions->C_Initialize(&args), "C_Initialize");
    }
    ~Module() { m_functions->C_Finalize(nullptr); }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    CK_FUNCTION_LIST *functions() const { return m_functions; }

private:
    Library m_library;
    CK_FUNCTION_LIST *m_functions = nullptr;
};

// A read-only session; closed when destroyed.
class Session
{
public:
    Session(CK_FUNCTION_LIST *functions, CK_SLOT_ID slot)
        : m_functions(functions)
    {
        check(
            functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_handle), "C_OpenSession");
    }
    ~Session() { m_functions->C_CloseSession(m_handle); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    CK_SESSION_HANDLE handle() const { return m_handle; }

private:
    CK_FUNCTION_LIST *m_functions;
    CK_SESSION_HANDLE m_handle = CK_INVALID_HANDLE;
};

std::vector<CK_OBJECT_HANDLE> findCertificates(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE filter = { CKA_CLASS, &certificateClass, sizeof certificateClass };
    check(f->C_FindObjectsInit(session, &filter, 1), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG count = 0;
        rv = f->C_FindObjects(session, batch, 32, &count);
        if (rv != CKR_OK || count == 0)
            break;
        found.insert(found.end(), batch, batch + count);
    }
    const CK_RV finalRv = f->C_FindObjectsFinal(session);
    check(rv, "C_FindObjects");
    check(finalRv, "C_FindObjectsFinal");
    return found;
}

// Reads the value, ID and label of a certificate: their sizes first, then the bytes.
void readCertificate(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CK_ATTRIBUTE attributes[]
        = { { CKA_VALUE, nullptr, 0 }, { CKA_ID, nullptr, 0 }, { CKA_LABEL, nullptr, 0 } };
    check(f->C_GetAttributeValue(session, object, attributes, 3), "C_GetAttributeValue (sizes)");
    std::vector<unsigned char> buffers[3];
    for (int i = 0; i < 3; ++i) {
        buffers[i].resize(attributes[i].ulValueLen + 1);
        attributes[i].pValue = buffers[i].data();
    }
    check(f->C_GetAttributeValue(session, object, attributes, 3), "C_GetAttributeValue");
}

// One scan; returns the number of certificates read.
size_t scan(CK_FUNCTION_LIST *f)
{
    CK_ULONG slotCount = 0;
    check(f->C_GetSlotList(CK_TRUE, nullptr, &slotCount), "C_GetSlotList (count)");
    std::vector<CK_SLOT_ID> slots(slotCount);
    if (slotCount)
        check(f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount), "C_GetSlotList");
    slots.resize(slotCount);
    size_t certificates = 0;
    for (CK_SLOT_ID slot : slots) {
        // A software token's free slot holds a token not initialised yet: no session opens on it.
        CK_TOKEN_INFO info;
        check(f->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        if (!(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        Session session(f, slot);
        for (CK_OBJECT_HANDLE object : findCertificates(f, session.handle())) {
            readCertificate(f, session.handle(), object);
            ++certificates;
        }
    }
    return certificates;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: token_scan <module path> [runs, default 15]\n");
        return 2;
    }
    char *rest = nullptr;
    const long runs = argc == 3 ? std::strtol(argv[2], &rest, 10) : 15;
    if ((rest && *rest) || runs < 1) {
        std::fprintf(stderr, "token_scan: runs must be a positive number, not \"%s\"\n", argv[2]);
        return 2;
    }
    try {
        Module module(argv[1]);
        std::vector<double> times;
        size_t certificates = 0;
        for (long i = 0; i < runs; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            certificates = scan(module.functions());
            const auto end = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        std::printf("%.3f %zu\n", median, certificates);
    } catch (const Failure &failure) {
        std::fprintf(stderr, "token_scan: %s\n", failure.what());
        return 1;
    }
    return 0;
}
