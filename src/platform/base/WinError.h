/*
 * Declares the numeric codes, algorithm ids and flags that the platform layer passes around, plus
 * the functions for the per-thread last error and for message texts. Result in Result.h stores
 * these codes. It turns a Failure carrying ERROR_SUCCESS into NTE_FAIL, so a failure never reads
 * as success. Every constant is a constexpr quint32 in namespace win, usable in case labels and
 * compile-time comparisons. formatMessage has a text for each error code declared here.
 */
#pragma once

#include <QString>
#include <QtGlobal>

// Error codes of the platform layer. They keep the numbers of the Windows codes that callers test,
// and a per-thread "last error" as the platform's calls set it.
namespace platform {
namespace win {

// The value each thread's last error starts at, and what Result::error reports when there is a
// value; Result never keeps it as a failure.
constexpr quint32 ERROR_SUCCESS = 0;
constexpr quint32 ERROR_FILE_NOT_FOUND = 2;
constexpr quint32 ERROR_ACCESS_DENIED = 5;
constexpr quint32 ERROR_INVALID_HANDLE = 6;
constexpr quint32 ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr quint32 ERROR_INVALID_DATA = 13;
constexpr quint32 ERROR_WRITE_FAULT = 29;
constexpr quint32 ERROR_NOT_SUPPORTED = 50;
constexpr quint32 ERROR_INVALID_PARAMETER = 87;
constexpr quint32 ERROR_MOD_NOT_FOUND = 126;
constexpr quint32 ERROR_PROC_NOT_FOUND = 127;
constexpr quint32 ERROR_MORE_DATA = 234;
constexpr quint32 ERROR_CANCELLED = 1223;
constexpr quint32 ERROR_TIMEOUT = 1460;
constexpr quint32 ERROR_PASSWORD_MUST_CHANGE = 1907;

// NTE_, CRYPT_E_ and SCARD_ codes have the top bit set, so they need an unsigned type: 0x80090020
// is 2148073504 as quint32 and would turn negative in a signed 32-bit int.
constexpr quint32 NTE_BAD_UID = 0x80090001;
constexpr quint32 NTE_BAD_HASH = 0x80090002;
constexpr quint32 NTE_BAD_LEN = 0x80090004;
constexpr quint32 NTE_BAD_DATA = 0x80090005;
constexpr quint32 NTE_BAD_SIGNATURE = 0x80090006;
constexpr quint32 NTE_BAD_ALGID = 0x80090008;
constexpr quint32 NTE_BAD_FLAGS = 0x80090009;
constexpr quint32 NTE_BAD_TYPE = 0x8009000A;
constexpr quint32 NTE_BAD_KEY_STATE = 0x8009000B;
constexpr quint32 NTE_BAD_HASH_STATE = 0x8009000C;
constexpr quint32 NTE_NO_KEY = 0x8009000D;
constexpr quint32 NTE_NO_MEMORY = 0x8009000E;
constexpr quint32 NTE_EXISTS = 0x8009000F;
constexpr quint32 NTE_PERM = 0x80090010;
constexpr quint32 NTE_NOT_FOUND = 0x80090011;
constexpr quint32 NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr quint32 NTE_BAD_KEYSET = 0x80090016;
constexpr quint32 NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr quint32 NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr quint32 NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
constexpr quint32 NTE_BAD_KEYSET_PARAM = 0x8009001F;
// Both Result constructors that take a Failure substitute this code when the Failure holds
// ERROR_SUCCESS.
constexpr quint32 NTE_FAIL = 0x80090020;
constexpr quint32 NTE_NOT_SUPPORTED = 0x80090029;
constexpr quint32 CRYPT_E_UNKNOWN_ALGO = 0x80091002;
constexpr quint32 CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr quint32 CRYPT_E_NOT_FOUND = 0x80092004;
constexpr quint32 CRYPT_E_EXISTS = 0x80092005;
constexpr quint32 CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr quint32 CRYPT_E_FILE_ERROR = 0x80092003;
constexpr quint32 CRYPT_E_NO_PROVIDER = 0x80092006;
constexpr quint32 CRYPT_E_NO_MATCH = 0x80092009;
constexpr quint32 CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr quint32 SCARD_W_WRONG_CHV = 0x8010006B;
constexpr quint32 SCARD_W_CHV_BLOCKED = 0x8010006C;
constexpr quint32 SCARD_E_NO_SMARTCARD = 0x8010000C;

// Encodings, key specs, algorithm ids, provider types and flags the callers pass around.
constexpr quint32 X509_ASN_ENCODING = 0x1;
// The two encodings are separate bits and can be combined: X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
// is 0x10001.
constexpr quint32 PKCS_7_ASN_ENCODING = 0x10000;
// The groups below share numbers. AT_SIGNATURE and HP_HASHVAL are both 2, and PP_NAME and
// HP_HASHSIZE are both 4, so a value only has meaning together with the parameter it is passed as.
constexpr quint32 AT_KEYEXCHANGE = 1;
constexpr quint32 AT_SIGNATURE = 2;
constexpr quint32 CALG_MD5 = 0x8003;
constexpr quint32 CALG_SHA1 = 0x8004;
constexpr quint32 CALG_SHA_256 = 0x800C;
constexpr quint32 CALG_SHA_384 = 0x800D;
constexpr quint32 CALG_SHA_512 = 0x800E;
constexpr quint32 CALG_GR3411 = 0x801E;
constexpr quint32 CALG_GR3411_2012_256 = 0x8021;
constexpr quint32 CALG_GR3411_2012_512 = 0x8022;
constexpr quint32 CALG_RSA_SIGN = 0x2400;
constexpr quint32 CALG_RSA_KEYX = 0xA400;
constexpr quint32 PROV_RSA_FULL = 1;
constexpr quint32 PROV_RSA_AES = 24;
constexpr quint32 PROV_GOST_2012_256 = 80;
constexpr quint32 PROV_GOST_2012_512 = 81;
constexpr quint32 PP_NAME = 4;
constexpr quint32 PP_CONTAINER = 6;
constexpr quint32 PP_SIGNATURE_PIN = 0x21;
constexpr quint32 HP_HASHVAL = 2;
constexpr quint32 HP_HASHSIZE = 4;
// These are bit masks within each call's own flag set. CRYPT_EXPORTABLE and
// CRYPT_ACQUIRE_CACHE_FLAG are both 0x1, so they belong to different sets.
constexpr quint32 CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr quint32 CRYPT_NEWKEYSET = 0x8;
constexpr quint32 CRYPT_DELETEKEYSET = 0x10;
constexpr quint32 CRYPT_SILENT = 0x40;
constexpr quint32 CRYPT_EXPORTABLE = 0x1;
constexpr quint32 CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
// The CERT_STORE_ADD_ values are consecutive choices from 1 to 5, not bits. For example, 3 | 4
// gives 7, which is none of them.
constexpr quint32 CERT_STORE_ADD_NEW = 1;
constexpr quint32 CERT_STORE_ADD_USE_EXISTING = 2;
constexpr quint32 CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr quint32 CERT_STORE_ADD_ALWAYS = 4;
constexpr quint32 CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

} // namespace win

// The calling thread's last error, as the platform calls leave it.
quint32 lastError();
// Changes only the calling thread's value; other threads keep their own codes.
void setLastError(quint32 code);

// English text of a code the layer produces (the FormatMessage stand-in); empty for an unknown code.
QString formatMessage(quint32 code);

} // namespace platform
