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
// "sim-faults.txt".
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_ipc.h"
#include "runtime_state.h"
#include "test_support.h"

#ifndef VBOXMANAGE_SIM_DIR
#error "VBOXMANAGE_SIM_DIR must name the directory of the VBoxManage simulator"
#endif

namespace test_support {

// Sets an environment variable for the life of the object, then puts back
// what was there (or removes it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = std::string(old);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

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
          path_env_("PATH", std::string(VBOXMANAGE_SIM_DIR) + ":" + current_path()) {
        if (!root_.ok()) return;
        if (mkdir(root_.path("slot").c_str(), 0755) != 0 ||
            mkdir(root_.path("vbox").c_str(), 0755) != 0) {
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
    std::vector<std::string> replay() const { return split_lines(read_file(slot("vbox_replay.txt"))); }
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
    std::optional<ScopedChdir> in_slot_;
};

}  // namespace test_support
