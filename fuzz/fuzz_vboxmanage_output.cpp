// Feeds each input to the VM controller as what VBoxManage prints: the
// first byte picks an operation, the rest is cut at every 0x1E byte into
// the outputs of that operation's successive commands (an empty output once
// they run out). Covers the readers of states, result codes, versions,
// registrations, snapshot lists, network statistics and the VM's host
// interface. No program is started and no process signalled; sleeps pass
// at once on a stopped clock. Works in a temporary slot made at start-up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "command_runner.h"
#include "fuzz_slot.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace {

class ScriptedOutputs : public COMMAND_EXECUTOR {
public:
    std::vector<std::string> outputs;
    size_t next = 0;

    COMMAND_OUTCOME execute(const std::vector<std::string>&, std::string& output, double) override {
        output = next < outputs.size() ? outputs[next++] : std::string();
        return COMMAND_OUTCOME{};
    }
};

double clock_now = 1.0e9;
double now() { return clock_now; }
void sleep_seconds(unsigned s) { clock_now += s; }
void sleep_microseconds(long us) { clock_now += us / 1e6; }

ScriptedOutputs executor;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_slot::enter_fuzz_slot("fuzz_vboxmanage_output");
    setenv("VBOX_USER_HOME", fuzz_slot::slot_dir().c_str(), 1);
    TAVRO_TIME_HOOKS hooks = {now, sleep_seconds, sleep_microseconds};
    tavro_set_time_hooks(&hooks);
    set_command_executor(&executor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned op = data[0];
    executor.outputs.clear();
    executor.next = 0;
    std::string piece;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0x1e) {
            executor.outputs.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    executor.outputs.push_back(piece);

    vboxmanage::VBOX_VM vm;
    vm.vm_master_name = "tavro_fuzz";
    vm.vm_name = "tavro_fuzz";
    vm.image_filename = "vm_image.vdi";
    std::string text;
    double bytes = 0;
    switch (op % 14) {
        case 0: vm.initialize(); break;
        case 1: vm.poll(true); break;
        case 2: vm.is_registered(); break;
        case 3: vm.is_disk_image_registered(); break;
        case 4: vm.is_extpack_installed(); break;
        case 5: vm.is_system_ready(text); break;
        case 6: vm.get_default_network_interface(text); break;
        case 7: vm.get_vm_network_bytes_sent(bytes); break;
        case 8: vm.get_vm_network_bytes_received(bytes); break;
        case 9: vm.cleanup_snapshots(op & 0x80); break;
        case 10: vm.create_snapshot(static_cast<double>(op) * 37.5); break;
        case 11: vm.restore_snapshot(); break;
        case 12: vm.get_guest_additions(text); break;
        case 13: vm.deregister_stale_vm(); break;
    }
    // The slot's records of the calls would grow without end.
    unlink("vbox_trace.txt");
    unlink("vbox_replay.txt");
    return 0;
}
