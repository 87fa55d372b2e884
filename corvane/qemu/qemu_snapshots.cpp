// qemu::VBOX_VM: checkpoints as internal snapshots, taken, listed,
// removed and restored with the snapshot jobs.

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
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

// The order counts: the first node receives the VM's memory state, and snapshot_names() reads the
// list from that same node.
std::vector<std::string> VBOX_VM::snapshot_devices() const {
    std::vector<std::string> nodes;
    if (definition_.is_object() && definition_.contains("disks")) {
        for (const json& d : definition_["disks"]) {
            if (d.contains("node") && d["node"].is_string()) nodes.push_back(d["node"]);
        }
    }
    return nodes;
}

std::string VBOX_VM::save_blockers() {
    json result;
    std::string error;
    // A failed query gives the same empty text as no blockers at all. The save is then tried, and
    // its own error tells.
    if (qmp("query-migrate", nullptr, result, error) != 0) return std::string();
    std::string reasons;
    if (result.is_object() && result.contains("blocked-reasons") &&
        result["blocked-reasons"].is_array()) {
        for (const json& r : result["blocked-reasons"]) {
            if (!r.is_string()) continue;
            if (!reasons.empty()) reasons += "; ";
            reasons += r.get<std::string>();
        }
    }
    return reasons;
}

// Starts one snapshot job and polls until it ends. Returns 0 on success, else -1 with the cause in
// `error`. QEMU's first reply says only that the job was accepted, so the outcome has to be read
// from the job list.
int VBOX_VM::snapshot_job(const char* kind, const std::string& tag, std::string& error,
                          double timeout) {
    static int counter = 0;
    // The process id and the counter keep ids apart across calls and runs, as in
    // "snapshot-save-4242-3".
    const std::string id =
        std::string(kind) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    json args = {{"job-id", id}, {"tag", tag}, {"devices", snapshot_devices()}};
    const std::vector<std::string> devices = snapshot_devices();
    if (devices.empty()) {
        error = "the VM has no disk that holds snapshots";
        return -1;
    }
    // Saving and loading must name the node that holds the memory state. The delete command takes
    // no such argument.
    if (strcmp(kind, "snapshot-delete") != 0) args["vmstate"] = devices.front();
    json result;
    if (qmp(kind, args, result, error) != 0) return -1;
    const double deadline = tavro_monotonic_time() + timeout;
    for (;;) {
        if (qmp("query-jobs", nullptr, result, error, 10, false) != 0) return -1;
        const json* job = nullptr;
        if (result.is_array()) {
            for (const json& j : result) {
                if (j.is_object() && j.value("id", std::string()) == id) job = &j;
            }
        }
        // A finished job stays in the list until it is dismissed, so one that is not there has no
        // result to read and counts as failed.
        if (!job) {
            error = "the job " + id + " went missing";
            return -1;
        }
        if (job->value("status", std::string()) == "concluded") {
            vbm_trace("QMP job " + id, job->dump(), 0);
            // The error is copied out before the dismissal, which also uses variables of its own,
            // so neither the job's data nor the caller's message is overwritten.
            const std::string failure = job->value("error", std::string());
            json ignored;
            std::string e2;
            qmp("job-dismiss", {{"id", id}}, ignored, e2);
            if (!failure.empty()) {
                error = failure;
                return -1;
            }
            return 0;
        }
        if (tavro_monotonic_time() >= deadline) {
            error = "the job " + id + " did not end in time";
            json ignored;
            std::string e2;
            // The job is cancelled so that it does not go on changing the disks after the caller
            // was told that it failed.
            qmp("job-cancel", {{"id", id}}, ignored, e2);
            return -1;
        }
        keep_status_flowing();
        tavro_sleep(0.05);
    }
}

int VBOX_VM::save_snapshot(const std::string& tag, std::string& error, bool& blocked) {
    blocked = false;
    // A snapshot of the same name (one taken by a run killed before it
    // recorded it, at the same elapsed second) is replaced.
    bool listed = false;
    for (const std::string& name : snapshot_names(listed)) {
        if (name == tag) snapshot_job("snapshot-delete", tag, error, SAVE_TIMEOUT);
    }
    // A guest mounts the share only while it writes: a save that finds it
    // mounted is tried again for a few seconds, the guest running between
    // the tries, before the save counts as blocked.
    const bool was_suspended = suspended;
    const double deadline = tavro_monotonic_time() + SAVE_BLOCKED_RETRY;
    for (;;) {
        // `error` doubles as the list of blockers: empty means that a save may be tried, and
        // otherwise it is the reason handed back when the time runs out.
        error = save_blockers();
        if (error.empty()) {
            // The guest is paused for the save and stays paused after a success. create_snapshot()
            // resumes it, while stop() goes on to quit the process.
            pause();
            if (snapshot_job("snapshot-save", tag, error, SAVE_TIMEOUT) == 0) return 0;
            // The share can be mounted between the query and the save, so an error that speaks of
            // it is retried too. Other errors end the attempt at once.
            if (error.find("mounted") == std::string::npos &&
                error.find("blocked") == std::string::npos) {
                return ERR_EXEC;
            }
        }
        if (tavro_monotonic_time() >= deadline) {
            blocked = true;
            // The guest is resumed only if it was running when the save began. One that the caller
            // had suspended stays so.
            if (!was_suspended && suspended) resume();
            return ERR_EXEC;
        }
        if (!was_suspended && suspended) resume();
        keep_status_flowing();
        tavro_sleep(0.2);
    }
}

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    const bool was_suspended = suspended;
    char tag[64];
    // The fraction is cut off, so 12.9 seconds gives "tavro_12", and two checkpoints within one
    // second share a name.
    snprintf(tag, sizeof tag, "tavro_%d", static_cast<int>(elapsed_time));
    std::string error;
    bool blocked = false;
    if (save_snapshot(tag, error, blocked) != 0) {
        // The checkpoint is left out rather than the task given up; the
        // last snapshot stays current, and the driver keeps its checkpoint
        // file and tries again later.
        if (blocked) {
            vboxlog_msg("WARNING: Checkpoint skipped: the VM's state cannot be saved now (%s).",
                        error.c_str());
            return VBOX_CHECKPOINT_SKIPPED;
        }
        vboxlog_msg("Error in create new snapshot for VM: %s", error.c_str());
        return ERR_EXEC;
    }
    // The new name has to be recorded before cleanup_snapshots() runs, because the cleanup deletes
    // every snapshot that the definition does not name.
    definition_["current_snapshot"] = tag;
    write_definition();
    // The guest runs again before the old snapshots are deleted, so it is not held up by that
    // work.
    if (!was_suspended) resume();
    poll(false);
    if (int rc = cleanup_snapshots(false)) return rc;
    vboxlog_msg("Checkpoint completed.");
    return 0;
}

// `ok` tells an empty list from a failed query. A VM without snapshot disks is a valid empty list.
std::vector<std::string> VBOX_VM::snapshot_names(bool& ok) {
    std::vector<std::string> names;
    ok = false;
    json result;
    std::string error;
    const std::vector<std::string> devices = snapshot_devices();
    if (devices.empty()) {
        ok = true;
        return names;
    }
    // "flat" leaves out the nested data of backing images, which is not needed to list the
    // snapshots.
    if (qmp("query-named-block-nodes", {{"flat", true}}, result, error) != 0) return names;
    ok = true;
    if (!result.is_array()) return names;
    for (const json& node : result) {
        // A snapshot covers all the devices under one tag, so reading the first one is enough and
        // no name is listed twice.
        if (!node.is_object() || node.value("node-name", std::string()) != devices.front())
            continue;
        if (!node.contains("image") || !node["image"].is_object() ||
            !node["image"].contains("snapshots") || !node["image"]["snapshots"].is_array()) {
            continue;
        }
        for (const json& snap : node["image"]["snapshots"]) {
            if (!snap.is_object()) continue;
            const std::string name = snap.value("name", std::string());
            if (!name.empty()) names.push_back(name);
        }
    }
    return names;
}

// Deletes the snapshots that are no longer needed, or all of them with `delete_active`. Jobs need
// a live QEMU, so without a process no snapshot is removed from the disk.
int VBOX_VM::cleanup_snapshots(bool delete_active) {
    if (!process_running()) {
        if (delete_active && definition_.is_object()) definition_["current_snapshot"] = "";
        return 0;
    }
    bool ok = false;
    const std::vector<std::string> names = snapshot_names(ok);
    if (!ok) return ERR_EXEC;
    const std::string current = definition_.value("current_snapshot", std::string());
    const std::string saved = definition_.value("saved_state", std::string());
    std::string error;
    for (const std::string& name : names) {
        // With current "tavro_900", the older "tavro_300" is deleted, while "tavro_900" and a
        // recorded saved state stay.
        if (!delete_active && (name == current || name == saved)) continue;
        if (!delete_active) vboxlog_msg("Deleting stale snapshot.");
        if (snapshot_job("snapshot-delete", name, error, SAVE_TIMEOUT) != 0) {
            if (!delete_active) {
                vboxlog_msg("Error in delete stale snapshot for VM: %s", error.c_str());
            }
            // The first failure ends the pass. The snapshots not reached are listed again at the
            // next cleanup.
            return ERR_EXEC;
        }
    }
    if (delete_active) {
        // The names are cleared only after every deletion has succeeded, so a failure part way
        // leaves the record as it was.
        definition_["current_snapshot"] = "";
        definition_["saved_state"] = "";
        write_definition();
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    // The definition may not have been read yet in this run, and the lookup below needs an object.
    if (!definition_.is_object()) read_definition();
    const std::string current = definition_.value("current_snapshot", std::string());
    if (current.empty()) {
        vboxlog_msg("NOTE: The VM has no snapshot to restore; it starts as it is.");
        return 0;
    }
    // The snapshot is loaded into the process that start() launches.
    load_pending_ = true;
    load_tag_ = current;
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace qemu
