#include "platform/tokens/Pkcs11Module.h"

#include "platform/tokens/Pkcs11ModuleMap.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

std::atomic<int> s_liveModules { 0 };
std::atomic<int> s_liveSessions { 0 };

// The modules alive in this process by their function list: one object per loaded module file.
std::mutex s_modulesMutex;
std::map<CK_FUNCTION_LIST *, std::weak_ptr<Pkcs11Module>> &modules()
{
    static std::map<CK_FUNCTION_LIST *, std::weak_ptr<Pkcs11Module>> map;
    return map;
}

// C_Initialize asking for the system's locking: one module object serves every user in the process,
// on any thread. A module that cannot lock that way is initialised for single-threaded use.
CK_RV initialize(CK_FUNCTION_LIST *functions)
{
    CK_C_INITIALIZE_ARGS arguments = {};
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions->C_Initialize(&arguments);
    return rv == CKR_CANT_LOCK ? functions->C_Initialize(nullptr) : rv;
}

} // namespace

Pkcs11Module::Pkcs11Module(std::unique_ptr<DynamicLibrary> library, CK_FUNCTION_LIST *functions)
    : m_library(std::move(library))
    , m_functions(functions)
{
    ++s_liveModules;
}

Pkcs11Module::~Pkcs11Module()
{
    if (m_finalize)
        m_functions->C_Finalize(nullptr);
    --s_liveModules;
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::load(
    const QString &libraryName, LoadStatus *status, QString *error, const char *requiredSymbol)
{
    QString loadError;
    std::unique_ptr<DynamicLibrary> library = DynamicLibrary::load(libraryName, &loadError);
    if (!library && error)
        *error = loadError;
    return fromLibrary(std::move(library), libraryName, status, error, requiredSymbol);
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::loadFile(const QString &path, LoadStatus *status, QString *error)
{
    QString loadError;
    std::unique_ptr<DynamicLibrary> library = DynamicLibrary::loadPath(path, &loadError);
    if (!library && error)
        *error = loadError;
    return fromLibrary(std::move(library), path, status, error, nullptr);
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::fromLibrary(std::unique_ptr<DynamicLibrary> library,
    const QString &libraryName, LoadStatus *status, QString *error, const char *requiredSymbol)
{
    auto fail = [&](LoadStatus failure, const QString &text) {
        if (status)
            *status = failure;
        if (error && !text.isEmpty())
            *error = text;
        return std::shared_ptr<Pkcs11Module>();
    };
    if (!library)
        return fail(LoadStatus::LibraryNotLoaded, QString());
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(library->resolve("C_GetFunctionList"));
    if (!getFunctionList)
        return fail(
            LoadStatus::NoFunctionList, QStringLiteral("%1 exports no C_GetFunctionList").arg(libraryName));
    if (requiredSymbol && !library->resolve(requiredSymbol))
        return fail(
            LoadStatus::NoFunctionList, QStringLiteral("%1 exports no %2").arg(libraryName, requiredSymbol));
    CK_FUNCTION_LIST *functions = nullptr;
    if (getFunctionList(&functions) != CKR_OK || !functions)
        return fail(LoadStatus::FunctionListFailed,
            QStringLiteral("C_GetFunctionList of %1 failed").arg(libraryName));

    for (;;) {
        std::unique_lock<std::mutex> lock(s_modulesMutex);
        auto found = modules().find(functions);
        if (found != modules().end()) {
            if (std::shared_ptr<Pkcs11Module> existing = found->second.lock()) {
                if (status)
                    *status = LoadStatus::Loaded;
                return existing;
            }
            // Its last owner is finalising it right now; wait until that is done.
            lock.unlock();
            std::this_thread::yield();
            continue;
        }
        const CK_RV rv = initialize(functions);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            return fail(LoadStatus::InitializeFailed,
                QStringLiteral("C_Initialize of %1 failed: %2").arg(libraryName).arg(rv));
        }
        // The last owner finalises the module and forgets it, under the lock, so a new user never
        // initialises it while it is being finalised.
        std::shared_ptr<Pkcs11Module> module(
            new Pkcs11Module(std::move(library), functions), [](Pkcs11Module *dying) {
                std::lock_guard<std::mutex> guard(s_modulesMutex);
                modules().erase(dying->m_functions);
                delete dying;
            });
        // A module someone else in the process initialised is theirs to finalise.
        module->m_finalize = rv == CKR_OK;
        modules()[functions] = module;
        if (status)
            *status = LoadStatus::Loaded;
        return module;
    }
}

void *Pkcs11Module::resolve(const char *symbol) const
{
    return m_library->resolve(symbol);
}

QString Pkcs11Module::path() const
{
    return m_library->path();
}

CK_RV Pkcs11Module::reinitialize()
{
    const CK_RV rv = initialize(m_functions);
    if (rv == CKR_OK)
        m_finalize = true;
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

CK_RV Pkcs11Module::tokenCount(CK_ULONG &count) const
{
    count = 0;
    return m_functions->C_GetSlotList(CK_TRUE, nullptr, &count);
}

CK_RV Pkcs11Module::slotsWithToken(std::vector<CK_SLOT_ID> &slotIds) const
{
    slotIds.clear();
    CK_ULONG count = 0;
    CK_RV rv = m_functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    // A token may appear between the two calls; ask again with the new count.
    while (rv == CKR_OK && count > 0) {
        slotIds.resize(count);
        rv = m_functions->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
        if (rv == CKR_OK)
            slotIds.resize(count);
        if (rv != CKR_BUFFER_TOO_SMALL)
            break;
    }
    if (rv != CKR_OK)
        slotIds.clear();
    return rv;
}

CK_RV Pkcs11Module::tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO &info) const
{
    info = CK_TOKEN_INFO();
    return m_functions->C_GetTokenInfo(slot, &info);
}

std::unique_ptr<Pkcs11Session> Pkcs11Module::openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_RV *rv)
{
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV result = m_functions->C_OpenSession(slot, flags, nullptr, nullptr, &handle);
    if (rv)
        *rv = result;
    if (result != CKR_OK)
        return {};
    return std::unique_ptr<Pkcs11Session>(new Pkcs11Session(shared_from_this(), slot, handle));
}

int Pkcs11Module::liveModules()
{
    return s_liveModules;
}

Pkcs11Session::Pkcs11Session(std::shared_ptr<Pkcs11Module> module, CK_SLOT_ID slot, CK_SESSION_HANDLE handle)
    : m_module(std::move(module))
    , m_slot(slot)
    , m_handle(handle)
{
    ++s_liveSessions;
}

Pkcs11Session::~Pkcs11Session()
{
    // Only this session is closed: another user of the module may hold sessions on the same slot.
    if (m_loggedIn)
        functions()->C_Logout(m_handle);
    functions()->C_CloseSession(m_handle);
    --s_liveSessions;
}

CK_RV Pkcs11Session::login(CK_USER_TYPE userType, const QByteArray &pin)
{
    return checkedLogin(
        userType, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.constData())), CK_ULONG(pin.size()));
}

CK_RV Pkcs11Session::loginOnPinPad(CK_USER_TYPE userType)
{
    return checkedLogin(userType, nullptr, 0);
}

CK_RV Pkcs11Session::checkedLogin(CK_USER_TYPE userType, CK_UTF8CHAR *pin, CK_ULONG pinLength)
{
    CK_RV rv = functions()->C_Login(m_handle, userType, pin, pinLength);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Another session's login would let any PIN pass: end it and check this one. A right PIN
        // logs the token in again for every session; a wrong one leaves it logged out.
        functions()->C_Logout(m_handle);
        rv = functions()->C_Login(m_handle, userType, pin, pinLength);
    }
    if (rv == CKR_OK)
        m_loggedIn = true;
    return rv;
}

CK_RV Pkcs11Session::findObjects(
    CK_ATTRIBUTE *attributes, CK_ULONG count, std::vector<CK_OBJECT_HANDLE> &found, CK_ULONG max) const
{
    found.clear();
    CK_RV rv = functions()->C_FindObjectsInit(m_handle, attributes, count);
    if (rv != CKR_OK)
        return rv;
    found.resize(max);
    CK_ULONG got = 0;
    rv = functions()->C_FindObjects(m_handle, found.data(), max, &got);
    found.resize(rv == CKR_OK ? got : 0);
    const CK_RV final = functions()->C_FindObjectsFinal(m_handle);
    return rv != CKR_OK ? rv : final;
}

int Pkcs11Session::liveSessions()
{
    return s_liveSessions;
}

QByteArray pkcs11Text(const unsigned char *field, size_t size)
{
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\t' || field[size - 1] == '\0'))
        --size;
    return QByteArray(reinterpret_cast<const char *>(field), int(size));
}

QByteArray pkcs11TokenName(const CK_TOKEN_INFO &info)
{
    return pkcs11Text(info.model, sizeof info.model) + '\\' + pkcs11Text(info.label, sizeof info.label);
}

} // namespace platform
