/*
 * Keeps the calling thread's last error code and maps codes to English message texts. lastError
 * and setLastError read and write one thread_local value, so each thread sees only the codes it
 * set itself, starting at 0 (ERROR_SUCCESS). Result's orLastError methods write failures through
 * setLastError. formatMessage looks a code up in a fixed table built on its first call and gives
 * an empty QString for a code it lacks.
 */
#include "platform/base/WinError.h"

#include <QHash>

namespace platform {

namespace {
// Each thread has its own copy, zero-initialized, so a thread that never set an error reads
// ERROR_SUCCESS, and no locking is needed.
thread_local quint32 t_lastError = 0;
} // namespace

// Reading does not reset the value; it stays until this thread calls setLastError again.
quint32 lastError()
{
    return t_lastError;
}

// Overwrites without keeping any earlier code; passing ERROR_SUCCESS clears the error.
void setLastError(quint32 code)
{
    t_lastError = code;
}

QString formatMessage(quint32 code)
{
    using namespace win;
    // Built once, on the first call, with thread-safe static initialization. The values are string
    // literals, so later calls only look up a pointer. Every ERROR_*, NTE_*, CRYPT_E_* and SCARD_*
    // constant of WinError.h has an entry here.
    static const QHash<quint32, const char *> texts = {
        { ERROR_SUCCESS, "The operation completed successfully." },
        { ERROR_FILE_NOT_FOUND, "The system cannot find the file specified." },
        { ERROR_ACCESS_DENIED, "Access is denied." },
        { ERROR_INVALID_HANDLE, "The handle is invalid." },
        { ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command." },
        { ERROR_INVALID_DATA, "The data is invalid." },
        { ERROR_WRITE_FAULT, "The system cannot write to the specified device." },
        { ERROR_NOT_SUPPORTED, "The request is not supported." },
        { ERROR_INVALID_PARAMETER, "The parameter is incorrect." },
        { ERROR_MOD_NOT_FOUND, "The specified module could not be found." },
        { ERROR_PROC_NOT_FOUND, "The specified procedure could not be found." },
        { ERROR_MORE_DATA, "More data is available." },
        { ERROR_CANCELLED, "The operation was canceled by the user." },
        { 1400, "Invalid window handle." },
        { ERROR_TIMEOUT, "This operation returned because the timeout period expired." },
        { ERROR_PASSWORD_MUST_CHANGE, "The user's password must be changed before signing in." },
        { NTE_BAD_UID, "Bad UID." },
        { NTE_BAD_HASH, "Bad Hash." },
        { NTE_BAD_LEN, "Bad Length." },
        { NTE_BAD_DATA, "Bad Data." },
        { NTE_BAD_SIGNATURE, "Invalid Signature." },
        { NTE_BAD_ALGID, "Invalid algorithm specified." },
        { NTE_BAD_FLAGS, "Invalid flags specified." },
        { NTE_BAD_TYPE, "Invalid type specified." },
        { NTE_BAD_KEY_STATE, "Key not valid for use in specified state." },
        { NTE_BAD_HASH_STATE, "Hash not valid for use in specified state." },
        { NTE_NO_KEY, "Key does not exist." },
        { NTE_NO_MEMORY, "Insufficient memory available for the operation." },
        { NTE_EXISTS, "Object already exists." },
        { NTE_PERM, "Access denied." },
        { NTE_NOT_FOUND, "Object was not found." },
        { NTE_BAD_PUBLIC_KEY, "Provider's public key is invalid." },
        { NTE_BAD_KEYSET, "Keyset does not exist" },
        { NTE_PROV_TYPE_NOT_DEF, "Provider type not defined." },
        { NTE_KEYSET_NOT_DEF, "The keyset is not defined." },
        { NTE_PROV_DLL_NOT_FOUND, "Provider DLL could not be found." },
        { NTE_BAD_KEYSET_PARAM, "The keyset parameter is invalid." },
        { NTE_FAIL, "An internal error occurred." },
        { NTE_NOT_SUPPORTED, "The requested operation is not supported." },
        { CRYPT_E_UNKNOWN_ALGO, "Unknown cryptographic algorithm." },
        { CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met." },
        { CRYPT_E_NOT_FOUND, "Cannot find object or property." },
        { CRYPT_E_EXISTS, "The object or property already exists." },
        { CRYPT_E_NO_KEY_PROPERTY, "Cannot find the certificate and private key for decryption." },
        { CRYPT_E_FILE_ERROR, "An error occurred while reading or writing to a file." },
        { CRYPT_E_NO_PROVIDER, "No provider was specified for the store or object." },
        { CRYPT_E_NO_MATCH, "Cannot find the requested object." },
        { CRYPT_E_BAD_ENCODE, "An error occurred during encode or decode operation." },
        { SCARD_W_WRONG_CHV, "The card cannot be accessed because the wrong PIN was presented." },
        { SCARD_W_CHV_BLOCKED,
            "The card cannot be accessed because the maximum number of PIN entry attempts "
            "has been reached." },
        { SCARD_E_NO_SMARTCARD,
            "The operation requires a Smart Card, but no Smart Card is currently in the "
            "device." },
    };
    // constFind on the const table reports a miss as constEnd and adds nothing to the table.
    const auto it = texts.constFind(code);
    // The texts are plain ASCII, so fromLatin1 converts them unchanged. For example,
    // formatMessage(NTE_FAIL) gives "An internal error occurred.", while formatMessage(3) gives a
    // null, empty QString because 3 has no entry.
    return it == texts.constEnd() ? QString() : QString::fromLatin1(it.value());
}

} // namespace platform
