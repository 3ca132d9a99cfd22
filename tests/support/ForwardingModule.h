#pragma once

// The frame of a test PKCS#11 module that forwards to a real one and replaces some of its functions.
// Include it in one source of the module; calls to the real module go through `real()`.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

namespace forwarding {

namespace detail {

inline CK_FUNCTION_LIST *s_real = nullptr;
inline CK_FUNCTION_LIST s_functions;
inline void *s_handle = nullptr;

// Closes the real module when this one is unloaded.
inline struct Unloader
{
    ~Unloader()
    {
        if (s_handle)
            dlclose(s_handle);
    }
} s_unloader;

} // namespace detail

// The real module's functions (null before the first C_GetFunctionList).
inline CK_FUNCTION_LIST *real()
{
    return detail::s_real;
}

// Answers C_GetFunctionList: on the first call loads the module at `path`, copies its function list
// and lets `patch` replace entries of the copy.
template <typename Patch> CK_RV functionList(CK_FUNCTION_LIST **list, const char *path, Patch patch)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!detail::s_real) {
        detail::s_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        auto get = detail::s_handle
            ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(detail::s_handle, "C_GetFunctionList"))
            : nullptr;
        if (!get || get(&detail::s_real) != CKR_OK || !detail::s_real)
            return CKR_GENERAL_ERROR;
        detail::s_functions = *detail::s_real;
        patch(detail::s_functions);
    }
    *list = &detail::s_functions;
    return CKR_OK;
}

} // namespace forwarding
