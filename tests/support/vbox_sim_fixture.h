// A slot and a hypervisor home of the test's own, with the VBoxManage
// simulator first on PATH: the fixture for the VM controller's tests
// against the simulator. It makes <tmp>/slot (the working directory while
// the object lives) and <tmp>/vbox (VBOX_USER_HOME), sets the runtime's
// init data to a plain host (slot 7, processor features with "vmx", a
// recent client), and on destruction powers off every VM process the
// simulator started for this home, then restores the environment and the
// working directory and removes both folders. Header-only; one per test.
//
// The simulator's own files in the home are read and written through the
// helpers below: the calls log "sim-calls.log" and the fault file
// "sim-faults.txt". Free helpers at the end make a VM of the simulator
// directly, read its state and its logged process id, and wait on them.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_ipc.h"
#include "procinfo.h"
#include "runtime_state.h"
#include "test_support.h"
#include "vbox_common.h"

#ifndef VBOXMANAGE_SIM_DIR
#error "VBOXMANAGE_SIM_DIR must name the directory of the VBoxManage simulator"
#endif

namespace test_support {

// Replaces the runtime's init data: a default test host edited by `edit`.
inline void set_test_init_data(const std::function<void(APP_INIT_DATA&)>& edit = nullptr) {
    APP_INIT_DATA d;
    d.clear();
    d.major_version = 7;
    d.minor_version = 5;
    d.release = 0;
    d.slot = 7;
    snprintf(d.host_info.p_features, sizeof d.host_info.p_features, "%s",
             "fpu vme de pse tsc msr pae mce cx8 apic sep vmx sse sse2");
    if (edit) edit(d);
    pthread_mutex_lock(&aid_mutex);
    aid = d;
    pthread_mutex_unlock(&aid_mutex);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

class VBoxSimSlot {
public:
    explicit VBoxSimSlot(const std::string& prefix = "vboxsim")
        : root_(prefix),
          home_env_("VBOX_USER_HOME", root_.path("vbox")),
          path_env_("PATH", std::string(VBOXMANAGE_SIM_DIR) + ":" + current_path()),
          runtime_env_("XDG_RUNTIME_DIR", root_.path("runtime")) {
        if (!root_.ok()) return;
        // The runtime folder holds the leases of the host ports a test's VM
        // picks.
        if (mkdir(root_.path("slot").c_str(), 0755) != 0 ||
            mkdir(root_.path("vbox").c_str(), 0755) != 0 ||
            mkdir(root_.path("runtime").c_str(), 0700) != 0) {
            ADD_FAILURE() << "cannot make the slot and home under " << root_.path();
            return;
        }
        in_slot_.emplace(root_.path("slot"));
        set_test_init_data();
        tavro_status = TAVRO_STATUS();
    }
    ~VBoxSimSlot() {
        if (ok()) shutdown_vms();
    }
    VBoxSimSlot(const VBoxSimSlot&) = delete;
    VBoxSimSlot& operator=(const VBoxSimSlot&) = delete;

    bool ok() const { return in_slot_ && in_slot_->ok(); }
    std::string slot() const { return root_.path("slot"); }
    std::string slot(const std::string& name) const { return root_.path("slot") + "/" + name; }
    std::string home() const { return root_.path("vbox"); }
    std::string home(const std::string& name) const { return root_.path("vbox") + "/" + name; }

    // The lines of the slot's replay file, and emptying it between phases.
    std::vector<std::string> replay() const {
        return split_lines(read_file(slot("vbox_replay.txt")));
    }
    void clear_replay() const { write_file(slot("vbox_replay.txt"), ""); }
    // The simulator's calls log, one line per call.
    std::vector<std::string> calls() const { return split_lines(read_file(home("sim-calls.log"))); }
    // Replaces the simulator's fault file.
    void set_faults(const std::string& text) const { write_file(home("sim-faults.txt"), text); }
    // Writes a disk image holding a guest script into the slot.
    void write_disk_image(const std::string& name, const std::string& script) const {
        write_file(slot(name), script);
    }

    // Runs the simulator directly (not through the controller) with `args`
    // appended to "VBoxManage -q"; its exit status, output in `output`.
    int vboxmanage(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::string cmd = std::string(VBOXMANAGE_SIM_DIR) + "/VBoxManage -q";
        for (const std::string& a : args) cmd += " '" + a + "'";
        cmd += " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int status = pclose(p);
        if (output) *output = out;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Powers off every VM process of this home.
    void shutdown_vms() const { vboxmanage({"--sim-shutdown"}); }

private:
    static std::string current_path() {
        const char* p = getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }

    TempDir root_;  // first: removed last
    ScopedEnv home_env_;
    ScopedEnv path_env_;
    ScopedEnv runtime_env_;
    std::optional<ScopedChdir> in_slot_;
};

// ---- Helpers for tests that drive a VM of the simulator -----------------

// Registers in the simulator a VM named `name` whose folder lies in the
// slot, with `script` as its boot disk and the slot's "shared" folder, and
// gives `vm` the names. True when every command worked.
inline bool make_sim_vm(const VBoxSimSlot& sim, VBOX_BASE& vm, const std::string& name,
                        const std::string& script) {
    vm.vm_master_name = name;
    vm.vm_name = name;
    vm.image_filename = "vm_image.vdi";
    sim.write_disk_image(vm.image_filename, script);
    mkdir(sim.slot("shared").c_str(), 0755);
    const std::vector<std::vector<std::string>> commands = {
        {"createvm", "--name", name, "--basefolder", sim.slot(), "--ostype", "Linux26",
         "--register"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--medium", sim.slot(vm.image_filename)},
        {"sharedfolder", "add", name, "--name", "shared", "--hostpath", sim.slot("shared")},
    };
    for (const std::vector<std::string>& c : commands) {
        std::string output;
        if (sim.vboxmanage(c, &output) != 0) {
            ADD_FAILURE() << c[0] << ": " << output;
            return false;
        }
    }
    return true;
}

// The VM's state as the simulator reports it; "" when it cannot be read.
inline std::string sim_vm_state(const VBoxSimSlot& sim, const std::string& name) {
    std::string output;
    sim.vboxmanage({"showvminfo", name, "--machinereadable"}, &output);
    size_t at = output.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return output.substr(at, output.find('"', at) - at);
}

// The process id that the VM's log names; 0 when there is none yet.
inline int sim_vm_log_pid(const VBoxSimSlot& sim, const std::string& name) {
    FILE* f = fopen(sim.slot(name + "/Logs/VBox.log").c_str(), "r");
    if (!f) return 0;
    char line[512];
    int pid = 0;
    while (pid == 0 && fgets(line, sizeof line, f)) {
        if (const char* at = strstr(line, "Process ID: ")) pid = atoi(at + 12);
    }
    fclose(f);
    return pid;
}

// Polls `done` every 50 ms for at most `seconds` (real time).
inline bool wait_until(const std::function<bool()>& done, double seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

// No process `pid` runs any more: it does not exist, or it is a zombie that
// its parent has not collected yet.
inline bool process_gone(int pid) {
    if (!process_exists(pid)) return true;
    std::string stat;
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        stat.assign(buf, n);
        fclose(f);
    }
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace test_support
