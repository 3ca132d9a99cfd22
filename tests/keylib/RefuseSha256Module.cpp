// A PKCS#11 module over SoftHSM2 whose tokens refuse the SHA-256 digest mechanism, like tokens that
// only digest with SHA-1.
#include "ForwardingModule.h"

namespace {

CK_RV refusingDigestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism)
{
    if (mechanism && mechanism->mechanism == CKM_SHA256)
        return CKR_MECHANISM_INVALID;
    return forwarding::real()->C_DigestInit(session, mechanism);
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return forwarding::functionList(list, "/usr/lib/softhsm/libsofthsm2.so",
        [](CK_FUNCTION_LIST &functions) { functions.C_DigestInit = refusingDigestInit; });
}
