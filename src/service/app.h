// Start-up of the service: flags, log destination, configuration, then a one-shot command or
// the watch run. Runs on the main thread and does not return from the watch run.
#pragma once

namespace vorn {

int RunApp(int argc, char** argv);

}  // namespace vorn
