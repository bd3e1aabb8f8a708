// A unit of the runtime's that reaches for a back end's header, built by the layers_wall
// test only: it must not compile, since no include tree the runtime sees holds one.
#include "runtime/runtime.h"
#include "dos/posix/host.h"
