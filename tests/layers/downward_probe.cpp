// Compiled only by the module_include_roots test, which expects it to compile: the stores link the
// files module and reach its headers.
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CertStore.h"
