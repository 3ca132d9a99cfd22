#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace platform {

class DynamicLibrary;
class Pkcs11Session;

// A PKCS#11 module (LoadLibrary + C_GetFunctionList + C_Initialize stand-in), initialised for
// use from several threads where it can be. One module file is
// loaded and initialised once per process however many users hold it: `load` hands out shared
// owners of one object, and the last owner to let go finalises and unloads it.
class Pkcs11Module : public std::enable_shared_from_this<Pkcs11Module>
{
public:
    enum class LoadStatus {
        Loaded = 0,
        LibraryNotLoaded = 1,
        NoFunctionList = 2, // also: the extra symbol the caller requires is missing
        FunctionListFailed = 3,
        InitializeFailed = 4,
    };

    ~Pkcs11Module();
    Pkcs11Module(const Pkcs11Module &) = delete;
    Pkcs11Module &operator=(const Pkcs11Module &) = delete;

    // Loads a module by its Windows file name through the platform name map. When `requiredSymbol`
    // is given the module must also export it. `status` tells which step failed; `error` holds the
    // loader's text.
    static std::shared_ptr<Pkcs11Module> load(const QString &libraryName, LoadStatus *status,
        QString *error = nullptr, const char *requiredSymbol = nullptr);
    // The same for a module file given by its path (a module registered with p11-kit).
    static std::shared_ptr<Pkcs11Module> loadFile(
        const QString &path, LoadStatus *status, QString *error = nullptr);

    CK_FUNCTION_LIST *functions() const { return m_functions; }
    void *resolve(const char *symbol) const;
    QString path() const;

    // C_Initialize again, for a module that reports CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV reinitialize();

    // Slots with a token present, in the module's order.
    CK_RV slotsWithToken(std::vector<CK_SLOT_ID> &slotIds) const;
    // The number of slotIds with a token present.
    CK_RV tokenCount(CK_ULONG &count) const;
    CK_RV tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO &info) const;

    // A new session on the slot; null with `rv` set when the module refuses it.
    std::unique_ptr<Pkcs11Session> openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_RV *rv);

    // Modules alive in this process (for tests that check nothing was left loaded).
    static int liveModules();

private:
    Pkcs11Module(std::unique_ptr<DynamicLibrary> library, CK_FUNCTION_LIST *functions);
    static std::shared_ptr<Pkcs11Module> fromLibrary(std::unique_ptr<DynamicLibrary> library,
        const QString &libraryName, LoadStatus *status, QString *error, const char *requiredSymbol);

    std::unique_ptr<DynamicLibrary> m_library;
    CK_FUNCTION_LIST *m_functions;
    bool m_finalize = false; // we initialised it, so we finalise it
};

// An open session; logged out (if this session logged in) and closed when destroyed.
class Pkcs11Session
{
public:
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    CK_SESSION_HANDLE handle() const { return m_handle; }
    CK_SLOT_ID slot() const { return m_slot; }
    CK_FUNCTION_LIST *functions() const { return m_module->functions(); }
    const std::shared_ptr<Pkcs11Module> &module() const { return m_module; }

    // C_Login that always checks the PIN: when the token is already logged in (the login state is
    // shared by every session of the module in the process), it logs out and logs in again, so a
    // login made elsewhere never stands in for the PIN given here.
    CK_RV login(CK_USER_TYPE userType, const QByteArray &pin);
    // The same for a token whose PIN is entered on the reader's own pad.
    CK_RV loginOnPinPad(CK_USER_TYPE userType);

    // Up to `max` objects matching the template (C_FindObjectsInit / C_FindObjects / Final).
    CK_RV findObjects(CK_ATTRIBUTE *attributes, CK_ULONG count, std::vector<CK_OBJECT_HANDLE> &found,
        CK_ULONG max = 1) const;

    // Sessions open in this process (for tests that check nothing was left open).
    static int liveSessions();

private:
    friend class Pkcs11Module;
    Pkcs11Session(std::shared_ptr<Pkcs11Module> module, CK_SLOT_ID slot, CK_SESSION_HANDLE handle);
    CK_RV checkedLogin(CK_USER_TYPE userType, CK_UTF8CHAR *pin, CK_ULONG pinLength);

    std::shared_ptr<Pkcs11Module> m_module;
    CK_SLOT_ID m_slot;
    CK_SESSION_HANDLE m_handle;
    bool m_loggedIn = false;
};

// A blank-padded token text field with trailing blanks, tabs and zero bytes removed.
QByteArray pkcs11Text(const unsigned char *field, size_t size);
// The name under which a token is shown and chosen: model, a backslash, label, each trimmed.
QByteArray pkcs11TokenName(const CK_TOKEN_INFO &info);

} // namespace platform
