#pragma once

// The engine library: a table of seven cryptographic engine slots (software engines, engines over
// PKCS#11 token libraries and one over the system's certificate providers). Plain C functions over
// process-wide state without locks: call them from one thread.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELSIG_ENGINE_COUNT 7

/* Control codes. */
#define VELSIG_CONTROL_PRESENT 0 /* 1 when the engine's set-up ran, else 0 */
#define VELSIG_CONTROL_STATUS 1 /* the set-up status */
#define VELSIG_CONTROL_TOKEN_COUNT 4 /* slots with a token present; 0 on failure */
#define VELSIG_CONTROL_TOKEN_NAME 5 /* (int index, char *buffer, int size): "model\label" */
#define VELSIG_CONTROL_TOKEN_INITIALIZED 6 /* (int index): 1 when the token is initialised, 0 when blank */

/* Control results. */
#define VELSIG_NO_TOKEN (-1) /* token index not available */
#define VELSIG_TOKEN_INFO_FAILED (-2)
#define VELSIG_ENGINE_OUT_OF_RANGE (-12)
#define VELSIG_ENGINE_UNUSABLE (-13) /* its library did not load */
#define VELSIG_NOT_SUPPORTED (-14)

/* Set-up status of an engine over a PKCS#11 library. */
#define VELSIG_LOADED 0
#define VELSIG_LOAD_FAILED 1
#define VELSIG_NO_FUNCTION_LIST 2 /* or, for engine 5, no extended function list */
#define VELSIG_FUNCTION_LIST_FAILED 3
#define VELSIG_INITIALIZE_FAILED 4

/* An engine's control operation: the code and a pointer to the rest of the arguments. */
typedef int (*VelsigControlFunction)(int code, void *arguments);
typedef void (*VelsigEntryPoint)(void);

typedef struct VelsigEngine
{
    int16_t number;
    int16_t present;
    int32_t status;
    VelsigControlFunction control; /* the first of the 15 entry points */
    VelsigEntryPoint entries[14];
} VelsigEngine;

/* Builds the CRC-24 table, zeroes the engine table and sets up engines 0, 1, 2, 5, 6 and 3. A
   library that fails to load leaves its engine present with a non-zero status. Returns 0. */
int velsig_initialize(void);
/* Releases the engines (PKCS#11 libraries are finalised and unloaded) and zeroes the table. */
int velsig_release(void);
/* Control(engine, code, further arguments). */
int velsig_control(int engine, int code, ...);

/* The library an engine over PKCS#11 (2, 5 or 6) loads at the next initialisation instead of its
   defaults; NULL or "" restores them. Engines 5 and 6 forget it on release. 0, or -12. */
int velsig_set_library(int engine, const char *libraryName);
/* The name of the library an engine over PKCS#11 loaded (as given: "jcPKCS11-2.dll", ... or the
   configured one); NULL when it loaded none. Valid until the next release. */
const char *velsig_library_name(int engine);
/* The engine record of a slot, or NULL out of range. */
const VelsigEngine *velsig_engine(int engine);
/* OpenPGP CRC-24 (polynomial 0x864CFB, initial value 0xB704CE) with the table. */
uint32_t velsig_crc24(const unsigned char *data, size_t length);

#ifdef __cplusplus
}
#endif
