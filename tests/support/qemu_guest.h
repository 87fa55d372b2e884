// The test guest of tests/guest for tests that run the wrapper on a real VM
// under QEMU: whether it can run here, a boot disk that plays a guest
// script, and the end of the QEMU processes a task left. The including
// target defines QEMU_GUEST_DIR (the folder of build.sh and make-image.sh).
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "../corvane_e2e_harness.h"

namespace qemu_guest {

inline bool runs(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The reason the guest cannot run here, or "".
inline const std::string& missing() {
    static const std::string reason = [] {
        if (!runs("command -v qemu-system-x86_64") || !runs("command -v qemu-img")) {
            return std::string("QEMU (qemu-system-x86 and qemu-utils) is not installed");
        }
        if (!runs("bash " QEMU_GUEST_DIR "/build.sh")) {
            return std::string(
                "the test guest cannot be built here (tests/guest/build.sh failed: are its "
                "Debian packages installed?)");
        }
        return std::string();
    }();
    return reason;
}

// The boot disk's bytes of the test guest that plays `script`; empty when
// it cannot be made.
inline std::string boot_disk(const corvane_e2e::Task& task, const std::string& script) {
    const std::string script_path = task.folder("guest-script.txt");
    test_support::write_file(script_path, script);
    // A VDI, as its name in the slot says: the controller refuses an image
    // whose header disagrees with its name.
    const std::string image = task.folder("guest.vdi");
    if (!runs("bash " QEMU_GUEST_DIR "/make-image.sh '" + script_path + "' '" + image + "'")) {
        return std::string();
    }
    return corvane_e2e::read_if_present(image);
}

// Ends, when it goes, every QEMU process that the task's wrappers started
// and that still runs for its slot, so that a failed check leaves nothing
// behind.
class Reaper {
public:
    explicit Reaper(const corvane_e2e::Task& task) : task_(task) {}
    ~Reaper() {
        const std::string log = corvane_e2e::read_if_present(task_.slot("stderr.txt"));
        const std::string mark = "Successfully started VM. (PID = '";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const int pid = atoi(log.c_str() + at + mark.size());
            if (pid <= 1) continue;
            const std::string cmdline =
                corvane_e2e::read_if_present("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find(task_.slot()) != std::string::npos) kill(pid, SIGKILL);
        }
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

private:
    const corvane_e2e::Task& task_;
};

}  // namespace qemu_guest
