// Tells the service manager how the service is doing (readiness, a status line, watchdog pings).
// Each call does nothing when the process was not started by a service manager that listens
// (NOTIFY_SOCKET unset), as in a terminal or in tests. Safe from any thread.
#pragma once

#include <string_view>

namespace vorn {

void NotifyReady();
void NotifyStatus(std::string_view status);
void NotifyWatchdog();
void NotifyStopping();

}  // namespace vorn
