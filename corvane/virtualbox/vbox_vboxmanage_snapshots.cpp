// Checkpoints as snapshots: taking one named after the task's elapsed time,
// deleting the older ones so that only the newest stays, and restoring the
// current one on a later start.

#include <cmath>
#include <cstdio>
#include <string>

#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// The integer part of `seconds` in decimal; "0" for a value that is not a
// finite number.
std::string whole_seconds(double seconds) {
    double whole = std::isfinite(seconds) ? std::trunc(seconds) + 0.0 : 0.0;
    char text[64];
    snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

// The identifier between "(UUID: " and the next ")" of a snapshot line;
// false when the line names none.
bool snapshot_uuid(const std::string& line, std::string& uuid) {
    static const char MARKER[] = "(UUID: ";
    size_t at = line.find(MARKER);
    if (at == std::string::npos) return false;
    at += sizeof MARKER - 1;
    size_t end = line.find(')', at);
    uuid = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;

    vboxlog_msg("Creating new snapshot for VM.");
    pause();

    VBOX_COMMAND command = snapshot_command();
    command.plain("take", "tavro_" + whole_seconds(elapsed_time));
    std::string output;
    int rc = vbm_popen(command, output, "create new snapshot", VBM_RETRY_ALL);
    if (rc != 0) return rc;

    resume();
    poll(false);
    rc = cleanup_snapshots(false);
    if (rc != 0) return rc;

    vboxlog_msg("Checkpoint completed.");
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    // When everything goes (the VM is being removed) the caller ignores
    // failures, so they are not logged either.
    const VBM_OPTIONS options = delete_active ? VBM_QUIET : VBM_TRY_ONCE;

    VBOX_COMMAND list = snapshot_command();
    list.plain("list");
    std::string output;
    int rc = vbm_popen(list, output, "enumerate snapshot(s)", options);
    if (rc != 0) return rc;

    // Walked from the last complete line back to the first: children are
    // listed below their parents and go first. Text after the last newline
    // is an incomplete line and is not looked at.
    const std::string text = " \n" + output;
    size_t end = text.rfind('\n');
    for (;;) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        const std::string line = text.substr(start, end - start);

        if (line.find("does not have any snapshots") != std::string::npos) return 0;
        std::string uuid;
        if ((delete_active || line.find('*') == std::string::npos) && snapshot_uuid(line, uuid)) {
            vboxlog_msg("Deleting stale snapshot.");
            VBOX_COMMAND remove = snapshot_command();
            remove.plain("delete").quoted(uuid);
            rc = vbm_popen(remove, output, "delete stale snapshot", options);
            if (rc != 0) return rc;
        }

        if (start == 0) break;
        end = start - 1;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;

    vboxlog_msg("Restore from previously saved snapshot.");
    VBOX_COMMAND command = snapshot_command();
    command.plain("restorecurrent");
    std::string output;
    int rc = vbm_popen(command, output, "restore current snapshot", VBM_TRY_ONCE);
    if (rc != 0) {
        // A VM without any snapshot has nothing to restore: an earlier run
        // was stopped while it removed the VM at the task's end (after the
        // snapshots went), or the VM was created anew. Failing the task
        // would lose it for good; the VM starts from its current state.
        VBOX_COMMAND list = snapshot_command();
        list.plain("list");
        std::string listed;
        vbm_popen(list, listed, "enumerate snapshot(s)", VBM_QUIET);
        if (listed.find("does not have any snapshots") == std::string::npos) return rc;
        vboxlog_msg("NOTE: VM has no snapshot to restore; it starts from its current state.");
        return 0;
    }
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
