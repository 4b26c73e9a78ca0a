// The program's entry: registers the state, the setup hook and the
// dispatcher, builds the context on an 8 MiB thread and runs the window.
#pragma once

namespace app {

// Ends the process with exit code 0 when the window was closed, once what
// Stop and the webhook were handing on has gone out (within bounds; long
// tasks still running are cut short), 101 on a fatal start-up failure
// (reported on standard error). --help and --version answer with 0 and an
// argument it does not know with 2, before any display is opened.
int app_main(int argc, char** argv);

}  // namespace app
