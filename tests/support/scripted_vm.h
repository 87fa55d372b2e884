// A VM controller for the driver's tests that runs no command: each
// operation is recorded in `calls`, and the state that poll() would find is
// set by the test (or by its `on_poll`). The driver's own steps, exits and
// timing can so be checked exactly, on a fake clock, without a hypervisor.
// Header-only; single-threaded like the driver.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "vbox_vboxmanage.h"

namespace test_support {

// A VM controller that runs no command: each operation is recorded, and
// the state that poll() would find is set by the test (or by `on_poll`).
class ScriptedVM : public vboxmanage::VBOX_VM {
public:
    std::vector<std::string> calls;
    std::function<void(ScriptedVM&)> on_poll;
    int initialize_result = 0;
    std::string version = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
    bool system_ready = true;
    int run_result = 0;
    int registered_result = ERR_NOT_FOUND;  // not known to the hypervisor
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    double vm_cpu_time = 0;
    bool ext_disabled = false, ext_not_supported = false, ext_in_use = false;
    bool host_oom = false, guest_oom = false;
    std::vector<int> cpu_limits, network_limits;

    ScriptedVM() { online = true; }

    int initialize() override {
        calls.push_back("initialize");
        virtualbox_version = version;
        return initialize_result;
    }
    bool is_system_ready(std::string& message) override {
        if (!system_ready) message = "Communication with VM Hypervisor failed.";
        return system_ready;
    }
    int is_registered() override {
        calls.push_back("is_registered");
        return registered_result;
    }
    int run(bool restore) override {
        calls.push_back(restore ? "run(restore)" : "run");
        if (run_result == 0) vm_name = vm_master_name;
        return run_result;
    }
    void poll(bool) override {
        calls.push_back("poll");
        if (on_poll) on_poll(*this);
    }
    int stop() override {
        return record("stop", 0, [this] { online = false; });
    }
    int poweroff() override {
        return record("poweroff", 0, [this] { online = false; });
    }
    int pause() override {
        return record("pause", pause_result, [this] { suspended = true; });
    }
    int resume() override {
        return record("resume", resume_result, [this] { suspended = false; });
    }
    // When set, gives each snapshot's result from the elapsed time it is
    // taken at (instead of `snapshot_result`).
    std::function<int(double)> on_snapshot;
    int create_snapshot(double elapsed_time) override {
        if (on_snapshot) snapshot_result = on_snapshot(elapsed_time);
        return record("snapshot", snapshot_result);
    }
    void cleanup() override { calls.push_back("cleanup"); }
    void dump_hypervisor_logs(bool include) override {
        calls.push_back(include ? "dump(logs)" : "dump");
    }
    void dump_hypervisor_status_reports() override { calls.push_back("status_reports"); }
    double get_vm_cpu_time() override { return vm_cpu_time; }
    unsigned long exit_wait_status = 0;  // what get_vm_exit_code collects
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_wait_status;
        return 0;
    }
    int deregister_vm(bool delete_media) override {
        calls.push_back(delete_media ? "deregister(delete media)" : "deregister(keep media)");
        return 0;
    }
    void lower_vm_process_priority() override {}
    void reset_vm_process_priority() override {}
    int set_cpu_usage(int p) override {
        cpu_limits.push_back(p);
        return 0;
    }
    int set_network_usage(int k) override {
        network_limits.push_back(k);
        return 0;
    }
    int set_network_access(bool on) override {
        network_suspended = !on;
        calls.push_back(on ? "network(on)" : "network(off)");
        return 0;
    }
    // Whether the next look at the VM's log finds it changed (once).
    bool log_changes = false;
    bool update_vm_log() override {
        const bool changed = log_changes;
        log_changes = false;
        return changed;
    }
    int get_vm_log(std::string&, bool, unsigned int) override {
        calls.push_back("read log");
        return 0;
    }
    bool is_logged_failure_vm_extensions_disabled() override { return ext_disabled; }
    bool is_logged_failure_vm_extensions_not_supported() override { return ext_not_supported; }
    bool is_logged_failure_vm_extensions_in_use() override { return ext_in_use; }
    bool is_logged_failure_host_out_of_memory() override { return host_oom; }
    bool is_logged_failure_guest_job_out_of_memory() override { return guest_oom; }

    int count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }

private:
    int record(const char* name, int rc, const std::function<void()>& effect = nullptr) {
        calls.push_back(name);
        if (rc == 0 && effect) effect();
        return rc;
    }

    // ---- Network byte counters (added for the loop's transfer-limit
    // tests): scripted totals and results; a failed read leaves `bytes`.
public:
    double bytes_sent_total = 0, bytes_received_total = 0;
    int bytes_sent_result = 0, bytes_received_result = 0;
    int get_vm_network_bytes_sent(double& bytes) override {
        calls.push_back("bytes sent");
        if (bytes_sent_result == 0) bytes = bytes_sent_total;
        return bytes_sent_result;
    }
    int get_vm_network_bytes_received(double& bytes) override {
        calls.push_back("bytes received");
        if (bytes_received_result == 0) bytes = bytes_received_total;
        return bytes_received_result;
    }
};

// Driver state around a scripted VM.
struct ScriptedDriver {
    DRIVER_STATE d;
    ScriptedVM* vm;
    ScriptedDriver() {
        d.vm = std::make_unique<ScriptedVM>();
        vm = static_cast<ScriptedVM*>(d.vm.get());
    }
};

// The scripted controller as a row of the backend table, named "scripted",
// for the life of the scope: a backend is a row and its controller, and the
// table needs nothing else to choose it. `fit` is what its probe answers.
class ScriptedBackendScope {
public:
    explicit ScriptedBackendScope(HOST_FIT fit = HOST_FIT::CAN_RUN) {
        register_backend({"scripted", "Scripted",
                          [fit] {
                              HOST_PROBE p;
                              p.fit = fit;
                              if (fit == HOST_FIT::BROKEN) p.reason = "scripted to be broken";
                              return p;
                          },
                          [] { return std::unique_ptr<::VBOX_VM>(new ScriptedVM()); }});
    }
    ~ScriptedBackendScope() { unregister_backend("scripted"); }
    ScriptedBackendScope(const ScriptedBackendScope&) = delete;
    ScriptedBackendScope& operator=(const ScriptedBackendScope&) = delete;
};

}  // namespace test_support
