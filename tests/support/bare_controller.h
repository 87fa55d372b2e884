// A VM controller written against the driver's interface alone: it derives
// from VM_CONTROLLER and nothing else, runs no command and knows no
// hypervisor. Registered as a row of the table of backends it shows that a
// backend is a row and a class, and that the driver needs nothing beyond
// the interface; having no notes of its own, it also shows the driver's
// neutral words. Header-only; single-threaded like the driver.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error_numbers.h"
#include "hypervisor_choice.h"
#include "vm_controller.h"

namespace test_support {

class BareController : public VM_CONTROLLER {
public:
    std::vector<std::string> calls;
    VBOX_JOB job_record;
    VM_SETUP setup;
    VM_PORTS ports;
    VM_STATE vm_state;
    std::string version = "Bare hypervisor 1.0";
    int run_result = 0;
    std::set<LOGGED_FAILURE> logged;  // what the hypervisor's log shows
    // Called at each poll, to script what the VM does.
    std::function<void(BareController&)> on_poll;

    VBOX_JOB& job() override { return job_record; }
    const VBOX_JOB& job() const override { return job_record; }
    std::string job_mistake() const override { return job_record.mistake(); }
    VM_SETUP configuration() const override { return setup; }
    void configure(const VM_SETUP& s) override { setup = s; }
    VM_PORTS host_ports() const override { return ports; }
    void use_host_ports(const VM_PORTS& p) override { ports = p; }
    void report_while_waiting(std::function<void()> report) override {
        while_waiting = std::move(report);
    }
    int initialize() override { return note("initialize"); }
    std::string version_text() const override { return version; }
    bool version_refused() const override { return false; }
    bool is_system_ready(std::string&) override { return true; }
    VM_OUTCOME outcome_of(int result) const override {
        return result ? VM_OUTCOME::FAILED : VM_OUTCOME::DONE;
    }
    const char* start_failure_note(VM_OUTCOME) const override { return nullptr; }
    const char* hypervisor_note(VM_NOTE) const override { return nullptr; }
    std::string failure_summary() const override { return ""; }

    int run(bool) override {
        note("run");
        if (run_result == 0) vm_state.online = true;
        return run_result;
    }
    int is_registered() override { return note("is_registered", ERR_NOT_FOUND); }
    bool is_vm_machine_configuration_available() override { return false; }
    void poll(bool) override {
        note("poll");
        if (on_poll) on_poll(*this);
    }
    VM_STATE state() const override { return vm_state; }
    int pause() override {
        vm_state.suspended = true;
        return note("pause");
    }
    int resume() override {
        vm_state.suspended = false;
        return note("resume");
    }
    int create_snapshot(double) override { return note("snapshot"); }
    int stop() override { return off("stop"); }
    int poweroff() override { return off("poweroff"); }
    int deregister_vm(bool) override { return note("deregister"); }
    void cleanup() override { off("cleanup"); }
    int set_cpu_usage(int) override { return note("cpu limit"); }
    int set_network_usage(int) override { return note("network limit"); }
    int set_network_access(bool enabled) override {
        vm_state.network_suspended = !enabled;
        return note("network");
    }
    void lower_vm_process_priority() override {}
    void reset_vm_process_priority() override {}
    double get_vm_cpu_time() override { return 0; }
    int get_vm_network_bytes_sent(double& bytes) override { return bytes = 0, 0; }
    int get_vm_network_bytes_received(double& bytes) override { return bytes = 0, 0; }
    int get_vm_exit_code(unsigned long& exit_code) override { return exit_code = 0, 0; }
    bool update_vm_log() override { return false; }
    void read_log_tail() override { note("read log"); }
    bool log_shows(LOGGED_FAILURE failure) override { return logged.count(failure) != 0; }
    void dump_hypervisor_logs(bool) override { note("dump"); }
    void dump_hypervisor_status_reports() override {}
    bool floppy_in_use() const override { return false; }
    int write_floppy(std::string&) override { return 1; }

    std::function<void()> while_waiting;

private:
    int note(const char* call, int result = 0) {
        calls.push_back(call);
        return result;
    }
    int off(const char* call) {
        vm_state.online = false;
        return note(call);
    }
};

// The bare controller as the row "bare" of the table for the life of the
// scope; `made` points at the last controller the row made.
class BareBackendScope {
public:
    BareBackendScope() {
        register_backend({"bare", "Bare",
                          [] {
                              HOST_PROBE p;
                              p.fit = HOST_FIT::CAN_RUN;
                              return p;
                          },
                          [this] {
                              auto vm = std::make_unique<BareController>();
                              made = vm.get();
                              return std::unique_ptr<VM_CONTROLLER>(std::move(vm));
                          }});
    }
    ~BareBackendScope() { unregister_backend("bare"); }
    BareBackendScope(const BareBackendScope&) = delete;
    BareBackendScope& operator=(const BareBackendScope&) = delete;

    BareController* made = nullptr;
};

}  // namespace test_support
