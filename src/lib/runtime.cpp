#include "src/lib/runtime.h"

namespace qor_sdk {

// The async runtime, its asyncio bridge and `shutdown_runtime` are built here by the
// runtime's own sources; until then the module starts without one.
int ensure_runtime(PyObject*) { return 0; }

}  // namespace qor_sdk
