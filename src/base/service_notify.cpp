/*
 * Sends each state to systemd through sd_notify; the 0 leaves NOTIFY_SOCKET set, so later calls
 * still reach the manager.
 */
#include "base/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vorn {

void NotifyReady() { ::sd_notify(0, "READY=1"); }

void NotifyStatus(std::string_view status) {
  std::string msg = "STATUS=";
  msg.append(status);
  ::sd_notify(0, msg.c_str());
}

void NotifyWatchdog() { ::sd_notify(0, "WATCHDOG=1"); }

void NotifyStopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace vorn
