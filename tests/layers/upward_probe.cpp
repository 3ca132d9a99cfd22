// Compiled only by the module_include_roots test, which expects it to fail: the files module is
// below the stores and does not reach their headers.
#include "platform/stores/CertStore.h"
