/*
 * Builds the host from the command line, sets the runtime on it and runs the recorder there.
 */
#include "dos/host_services.h"
#include "recorder/recorder.h"
#include "runtime/termination.h"

int main(int argc, char** argv) {
  dos::HostServices host(dos::make_host(dos::host_options_from(argc, argv)));
  runtime::Runtime rt(host);
  runtime::run_program(rt, recorder::run);
}
