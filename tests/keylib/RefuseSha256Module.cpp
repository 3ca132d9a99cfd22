// A PKCS#11 module over SoftHSM2 whose tokens refuse the SHA-256 digest mechanism, like tokens that
// only digest with SHA-1.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

namespace {

CK_FUNCTION_LIST s_functions;
CK_FUNCTION_LIST *s_real = nullptr;
void *s_handle = nullptr;

CK_RV refusingDigestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism)
{
    if (mechanism && mechanism->mechanism == CKM_SHA256)
        return CKR_MECHANISM_INVALID;
    return s_real->C_DigestInit(session, mechanism);
}

__attribute__((destructor)) void unloadReal()
{
    if (s_handle)
        dlclose(s_handle);
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!s_real) {
        s_handle = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        auto get = s_handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(s_handle, "C_GetFunctionList"))
                            : nullptr;
        if (!get || get(&s_real) != CKR_OK || !s_real)
            return CKR_GENERAL_ERROR;
        s_functions = *s_real;
        s_functions.C_DigestInit = refusingDigestInit;
    }
    *list = &s_functions;
    return CKR_OK;
}
