// Snapshots: take, list, delete, restore, restorecurrent.
#include <unistd.h>

#include "commands.h"
#include "position.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// Keeps a machine's snapshots as a flat list in which each entry names its parent by UUID, with an
// empty parent for a root. current_snapshot marks the entry that the next snapshot will hang from.
// A snapshot of a running or saved machine carries a copy of the guest's position. Restoring it
// writes that copy back and marks the machine as saved, so the next start resumes from there.
// cmd_snapshot finds the machine, checks the words and passes the work to one function per
// subcommand.
const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

int snapshot_not_found(Call& c, const std::string& key) {
    return fail(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + key + "'",
                "Machine", "FindSnapshot(" + key + ")", "Snapshot");
}

int take(Call& c, Machine& vm) {
    if (c.args.size() < 4) return c.out.syntax("Missing the snapshot name");
    const std::string& name = c.args[3];
    OptionList opts;
    int rc = 0;
    // Options begin at index 4, after the command, the machine, "take" and the name.
    if (!parse_options(c, 4,
                       {{"--description", true},
                        {"--live", false},
                        {"--pause", false},
                        {"--uniquename", true}},
                       &opts, &rc)) {
        return rc;
    }
    if (vm.state == "gurumeditation") {
        return c.out.error(
            {VBOX_E_INVALID_VM_STATE, "", "Machine",
             "Cannot take a snapshot of the machine '" + vm.name + "' in a Guru Meditation",
             "TakeSnapshot(" + name + ")", "Snapshot", 200});
    }
    Snapshot s;
    s.uuid = new_uuid();
    // The new entry becomes a child of the current one, or a root if there is none.
    s.parent = vm.current_snapshot;
    s.name = name;
    s.description = option_value(opts, "--description");
    s.time = wall_now();
    // A saved machine counts as online as well, since its position file holds a point to return
    // to.
    s.online = is_running_like(vm.state) || vm.state == "saved";
    if (s.online) read_position(vm.position_file(), &s.position);
    // The list may move its entries as it grows, so a Snapshot pointer obtained earlier is not
    // valid past this line.
    vm.snapshots.push_back(s);
    vm.current_snapshot = s.uuid;
    c.out.print(kProgress);
    c.out.print("Snapshot taken. UUID: " + s.uuid + "\n");
    return 0;
}

// Prints each snapshot before its children, which are indented by three more spaces. An asterisk
// marks the current one.
void list_tree(Call& c, const Machine& vm, const std::string& parent, const std::string& indent) {
    for (const Snapshot& s : vm.snapshots) {
        if (s.parent != parent) continue;
        c.out.print(indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                    (s.uuid == vm.current_snapshot ? " *" : "") + "\n");
        list_tree(c, vm, s.uuid, indent + "   ");
    }
}

int list(Call& c, Machine& vm) {
    int rc = 0;
    OptionList opts;
    if (!parse_options(c, 3, {{"--details", false}}, &opts, &rc)) return rc;
    if (vm.snapshots.empty()) {
        c.out.print("This machine does not have any snapshots\n");
        // Having no snapshots gives exit code 1, although the message goes out as ordinary output.
        return 1;
    }
    list_tree(c, vm, "", "   ");
    return 0;
}

int remove(Call& c, Machine& vm) {
    if (c.args.size() != 4)
        return c.out.syntax("Usage: VBoxManage snapshot <vm> delete <uuid|snapname>");
    Snapshot* s = vm.find_snapshot(c.args[3]);
    if (!s) return snapshot_not_found(c, c.args[3]);
    // Copies, because erasing below shifts the entries and s would no longer point to this
    // snapshot.
    std::string uuid = s->uuid, parent = s->parent, name = s->name;
    for (Snapshot& child : vm.snapshots) {
        // Children move up to the parent of the deleted entry: in the chain A, B, C, deleting B
        // makes C a child of A. Deleting a root makes its children roots.
        if (child.parent == uuid) child.parent = parent;
    }
    if (vm.current_snapshot == uuid) vm.current_snapshot = parent;
    // The pointer's distance from the start of the array is its index, which holds because nothing
    // has resized the list since the lookup.
    vm.snapshots.erase(vm.snapshots.begin() + (s - vm.snapshots.data()));
    c.out.print("Deleting snapshot '" + name + "' (" + uuid + ")\n");
    c.out.print(kProgress);
    return 0;
}

int restore(Call& c, Machine& vm, Snapshot* s) {
    if (!is_off_state(vm.state)) {
        return c.out.error(
            {VBOX_E_INVALID_VM_STATE, "", "Machine",
             "Cannot restore a snapshot of the machine '" + vm.name + "' while it is " + vm.state,
             "RestoreSnapshot()", "Snapshot", 300});
    }
    if (s->online) {
        // Works on a copy, so the snapshot keeps the status it was taken with and can be restored
        // again.
        Position saved = s->position;
        saved.status = "saved";
        write_position(vm.position_file(), saved);
        c.store.set_state(vm, "saved");
    } else {
        // An offline snapshot has no position. A file left from a later run must go, or it would
        // outlive the state it belongs to.
        unlink(vm.position_file().c_str());
        c.store.set_state(vm, "poweroff");
    }
    // Later snapshots stay in the list. After going back to A, which already has the child B, the
    // next snapshot becomes a sibling of B.
    vm.current_snapshot = s->uuid;
    c.out.print("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
    c.out.print(kProgress);
    return 0;
}

}  // namespace

int cmd_snapshot(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    if (c.args.size() < 3) return c.out.syntax("Missing a snapshot subcommand");
    const std::string& sub = c.args[2];
    if (sub == "take") return take(c, *vm);
    if (sub == "list") return list(c, *vm);
    if (sub == "delete") return remove(c, *vm);
    if (sub == "restorecurrent") {
        if (c.args.size() != 3) return c.out.syntax("Unknown option: " + c.args[3]);
        Snapshot* s = vm->find_snapshot(vm->current_snapshot);
        // A machine without snapshots has an empty current UUID, which is refused here before s is
        // used.
        if (vm->current_snapshot.empty() || !s) {
            return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                        "The machine '" + vm->name + "' does not have a current snapshot",
                        "Machine", "COMGETTER(CurrentSnapshot)", "Snapshot");
        }
        return restore(c, *vm, s);
    }
    if (sub == "restore") {
        if (c.args.size() != 4)
            return c.out.syntax("Usage: VBoxManage snapshot <vm> restore <uuid|snapname>");
        Snapshot* s = vm->find_snapshot(c.args[3]);
        if (!s) return snapshot_not_found(c, c.args[3]);
        return restore(c, *vm, s);
    }
    return c.out.syntax("Invalid parameter '" + sub + "'");
}

}  // namespace vbsim
