// A PKCS#11 module over SoftHSM2 that plays the token states SoftHSM2 cannot reach. It reads the
// file named by $TOKEN_SHIM_CONTROL at each call; its words switch behaviours on:
//   fail-init     C_Initialize fails
//   hang-slots    C_GetSlotList blocks until the word is gone
//   slow-slots    C_GetSlotList takes 300 ms
//   hang-sign     C_Sign blocks until the word is gone
//   locked        the user PIN is locked (flag and CKR_PIN_LOCKED)
//   final-try     the token reports one PIN attempt left
//   must-change   the user PIN must be changed (flag and CKR_PIN_EXPIRED)
//   pinpad=PIN    a PIN pad: protected authentication path, a login without PIN logs in with PIN
// Every C_Login call appends a line to "<control>.logins". $TOKEN_SHIM_REAL names the module under
// it (SoftHSM2's by default).
#include "ForwardingModule.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string control()
{
    const char *path = getenv("TOKEN_SHIM_CONTROL");
    if (!path)
        return {};
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return " " + text.str() + " ";
}

bool has(const std::string &word)
{
    const std::string text = control();
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const char after = at + word.size() < text.size() ? text[at + word.size()] : ' ';
        if ((at == 0 || isspace(static_cast<unsigned char>(text[at - 1])))
            && (isspace(static_cast<unsigned char>(after)) || after == '='))
            return true;
    }
    return false;
}

std::string valueOf(const std::string &word)
{
    const std::string text = control();
    const size_t at = text.find(" " + word + "=");
    if (at == std::string::npos)
        return {};
    const size_t start = at + word.size() + 2;
    const size_t end = text.find_first_of(" \t\r\n", start);
    return text.substr(start, end - start);
}

void waitWhile(const char *word)
{
    while (has(word))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

CK_RV shimInitialize(void *args)
{
    if (has("fail-init"))
        return CKR_GENERAL_ERROR;
    return forwarding::real()->C_Initialize(args);
}

CK_RV shimGetSlotList(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count)
{
    waitWhile("hang-slots");
    if (has("slow-slots"))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return forwarding::real()->C_GetSlotList(present, list, count);
}

CK_RV shimGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    const CK_RV rv = forwarding::real()->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK)
        return rv;
    if (has("locked"))
        info->flags |= CKF_USER_PIN_LOCKED;
    if (has("final-try"))
        info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (has("must-change"))
        info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
    if (!valueOf("pinpad").empty())
        info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return rv;
}

CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG length)
{
    if (const char *path = getenv("TOKEN_SHIM_CONTROL")) {
        std::ofstream log(std::string(path) + ".logins", std::ios::app);
        log << (pin ? std::string(reinterpret_cast<char *>(pin), length) : std::string("<pad>")) << "\n";
    }
    if (has("locked"))
        return CKR_PIN_LOCKED;
    if (has("must-change"))
        return CKR_PIN_EXPIRED;
    const std::string pad = valueOf("pinpad");
    if (!pad.empty() && !pin)
        return forwarding::real()->C_Login(session, user,
            reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pad.data())), CK_ULONG(pad.size()));
    return forwarding::real()->C_Login(session, user, pin, length);
}

CK_RV shimSign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length, CK_BYTE *signature, CK_ULONG *size)
{
    waitWhile("hang-sign");
    return forwarding::real()->C_Sign(session, data, length, signature, size);
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    const char *real = getenv("TOKEN_SHIM_REAL");
    return forwarding::functionList(
        list, real && *real ? real : "/usr/lib/softhsm/libsofthsm2.so", [](CK_FUNCTION_LIST &functions) {
            functions.C_Initialize = shimInitialize;
            functions.C_GetSlotList = shimGetSlotList;
            functions.C_GetTokenInfo = shimGetTokenInfo;
            functions.C_Login = shimLogin;
            functions.C_Sign = shimSign;
        });
}
