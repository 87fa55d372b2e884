// Test fixture of the VBoxManage simulator's own tests: a hypervisor home
// and a slot of the test's own under a temporary folder, VBOX_USER_HOME set
// to that home for the life of the object, and the built simulator run
// directly with an argument vector (no shell, so every argument arrives as
// it is). On destruction it ends every VM process of the home, checks that
// none is left, and restores the environment. Header-only; one per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "position.h"
#include "registry.h"
#include "sim_text.h"
#include "test_support.h"

#ifndef VBOXMANAGE_SIM_DIR
#error "VBOXMANAGE_SIM_DIR must name the directory of the VBoxManage simulator"
#endif

namespace simtest {

inline std::string simulator_path() { return std::string(VBOXMANAGE_SIM_DIR) + "/VBoxManage"; }

struct Result {
    int status = -1;     // exit status, -1 when killed or not run
    std::string output;  // standard output and error together
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// Starts the simulator with `args`; its output through one pipe. The child
// gets `fd_out` (or the pipe) as standard output and error.
inline pid_t spawn_simulator(const std::vector<std::string>& args, int out_fd) {
    std::vector<char*> argv;
    std::string prog = simulator_path();
    argv.push_back(&prog[0]);
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the simulator to its end; a call that takes longer than `limit`
// seconds is killed and reported with status -1.
inline Result run_simulator(const std::vector<std::string>& args, double limit = 30) {
    Result r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = spawn_simulator(args, p[1]);
    close(p[1]);
    double end = vbsim::mono_now() + limit;
    char buf[4096];
    bool killed = false;
    while (true) {
        int left = static_cast<int>((end - vbsim::mono_now()) * 1000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0) continue;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Polls `ready` every 10 ms for up to `seconds`; its last answer.
inline bool wait_until(const std::function<bool()>& ready, double seconds = 10) {
    double end = vbsim::mono_now() + seconds;
    while (!ready()) {
        if (vbsim::mono_now() >= end) return ready();
        vbsim::sleep_seconds(0.01);
    }
    return true;
}

inline std::string file_text(const std::string& path) {
    std::string text;
    vbsim::read_file(path, &text);
    return text;
}

class SimHome {
public:
    SimHome() : root_("vboxsim-own") {
        if (!root_.ok()) return;
        mkdir(home().c_str(), 0755);
        mkdir(slot().c_str(), 0755);
        mkdir(slot("shared").c_str(), 0755);
        if (const char* old = getenv("VBOX_USER_HOME")) old_home_ = std::string(old);
        setenv("VBOX_USER_HOME", home().c_str(), 1);
    }
    ~SimHome() {
        if (!root_.ok()) return;
        Result r = run({"--sim-shutdown"});
        EXPECT_EQ(r.status, 0) << r.output;
        vbsim::Registry reg;
        std::string why;
        if (vbsim::parse_registry(file_text(home("sim-registry.txt")), &reg, &why)) {
            for (const vbsim::Machine& vm : reg.vms) {
                EXPECT_EQ(vm.pid, 0) << vm.name << " still has a VM process";
            }
        }
        if (old_home_) {
            setenv("VBOX_USER_HOME", old_home_->c_str(), 1);
        } else {
            unsetenv("VBOX_USER_HOME");
        }
    }
    SimHome(const SimHome&) = delete;
    SimHome& operator=(const SimHome&) = delete;

    bool ok() const { return root_.ok(); }
    std::string home() const { return root_.path("vbox"); }
    std::string home(const std::string& name) const { return home() + "/" + name; }
    std::string slot() const { return root_.path("slot"); }
    std::string slot(const std::string& name) const { return slot() + "/" + name; }
    std::string vm_log(const std::string& vm, const std::string& suffix = "") const {
        return file_text(slot(vm + "/Logs/VBox.log" + suffix));
    }

    Result run(const std::vector<std::string>& args, double limit = 30) const {
        std::vector<std::string> full = {"-q"};
        full.insert(full.end(), args.begin(), args.end());
        return run_simulator(full, limit);
    }
    // Runs a call that must succeed, recording a failure with its output
    // otherwise.
    Result ok_run(const std::vector<std::string>& args) const {
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << "VBoxManage " << join(args) << "\n" << r.output;
        EXPECT_FALSE(r.has("error:")) << "VBoxManage " << join(args) << "\n" << r.output;
        return r;
    }

    // A registered VM in the slot whose boot disk holds `script`, with an
    // IDE controller and the shared folder "shared".
    void make_vm(const std::string& name, const std::string& script) const {
        std::string disk = slot(name + ".vdi");
        test_support::write_file(disk, script);
        ok_run({"createvm", "--name", name, "--basefolder", slot(), "--ostype", "Linux26",
                "--register"});
        ok_run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                "--controller", "PIIX4"});
        ok_run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                "--device", "0", "--type", "hdd", "--medium", disk});
        ok_run({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot("shared")});
    }
    // Replaces the boot disk's script of a VM made by make_vm().
    void set_script(const std::string& name, const std::string& script) const {
        test_support::write_file(slot(name + ".vdi"), script);
    }

    std::string state(const std::string& vm) const {
        Result r = run({"showvminfo", vm, "--machinereadable"});
        return field(r.output, "VMState=\"");
    }
    bool wait_state(const std::string& vm, const std::string& want, double seconds = 10) const {
        return wait_until([&] { return state(vm) == want; }, seconds);
    }
    bool wait_log(const std::string& vm, const std::string& text, double seconds = 10) const {
        return wait_until([&] { return vm_log(vm).find(text) != std::string::npos; }, seconds);
    }
    // The VM process's pid from its log, 0 when absent.
    pid_t vm_pid(const std::string& vm) const {
        return static_cast<pid_t>(atol(field(vm_log(vm), "Process ID: ", '\n').c_str()));
    }

    // The text after `marker` up to `end`.
    static std::string field(const std::string& text, const std::string& marker, char end = '"') {
        size_t at = text.find(marker);
        if (at == std::string::npos) return "";
        at += marker.size();
        return text.substr(at, text.find(end, at) - at);
    }
    static std::string join(const std::vector<std::string>& args) {
        std::string s;
        for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }

private:
    test_support::TempDir root_;
    std::optional<std::string> old_home_;
};

// Counts the occurrences of `needle` in `text`.
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace simtest
