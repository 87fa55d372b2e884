// qemu::VBOX_VM: the logs a QEMU VM has besides its console
// (qemu_console.cpp).

#include "qemu_vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api.h"
#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "filesys.h"
#include "network.h"
#include "procinfo.h"
#include "qemu_console.h"
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

// QEMU keeps no log of a service beside the VM's own.
int VBOX_VM::get_system_log(std::string& log, bool, unsigned int) {
    (void)log;
    return 0;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

// The relay is fed as the console is drained, every poll.
void VBOX_VM::dump_vmguestlog_entries() { drain_console(); }

bool VBOX_VM::update_vm_log() {
    const bool hypervisor_log = ::VBOX_VM::update_vm_log();
    const bool console = (console_talking_ || tavro_monotonic_time() - console_drained_at_ >=
                                                  CONSOLE_IDLE_DRAIN_INTERVAL) &&
                         drain_console();
    return hypervisor_log || console;
}

}  // namespace qemu
