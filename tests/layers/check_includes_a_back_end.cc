// A unit of quibrel-check's that reaches for a back end's header, built by the
// layers_wall_check test only: it must not compile, since quibrel-check sees the host
// through HostServices alone, even where it links the back end (as its program does).
#include "check/dry_run.h"
#include "dos/posix/host.h"
