// Checkpoint snapshots: the name taken from the elapsed time, the walk over
// the snapshot list that deletes the stale ones (order, the current mark,
// the end markers, a failing deletion), the switch that turns checkpoints
// off, and against the simulator: only the newest snapshot stays, and a
// restored VM goes on from where its snapshot left the guest.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_executor.h"
#include "test_support.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

using test_support::contains;
using test_support::wait_until;
using test_support::sim_vm_state;
using test_support::make_sim_vm;
using test_support::FakeClock;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::VBoxSimSlot;

namespace {

// Checks how a VBOX_VM takes, prunes and restores checkpoint snapshots. The scripted tests answer
// the tool's commands with fixed text and compare which commands ran, in which order and with what
// result; create_snapshot ends with the same list walk that cleanup_snapshots exposes directly.
// The simulator tests then drive a VM through start, snapshot, power-off and restore, and judge by
// its state, its snapshot list and its guest log. That order matters there, as a restore needs the
// VM to be stopped first.
constexpr const char* VM = "tavro_0123456789abcdef";
constexpr const char* FAILURE =
    "VBoxManage: error: Snapshot operation failed\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0002), component x\n";

class ScriptedSnapshots : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        vm.vm_master_name = VM;
        vm.vm_name = VM;
    }
    FakeClock clock_;  // retry pauses pass at once

    // The identifiers that the deletions run through `executor` named, in order.
    static std::vector<std::string> deleted(const FakeExecutor& executor) {
        std::vector<std::string> ids;
        // The executor records its commands without the quotes that the replay file puts around
        // the VM name, so this prefix has none.
        const std::string prefix = std::string("VBoxManage -q snapshot ") + VM + " delete ";
        for (const std::string& c : executor.calls) {
            if (c.compare(0, prefix.size(), prefix) == 0) ids.push_back(c.substr(prefix.size()));
        }
        return ids;
    }

    TempSlot slot_{"snapshots"};
    // Must come before scope_, which holds on to it, so that it is built first and destroyed last.
    FakeExecutor fake;
    FakeExecutorScope scope_{fake};
    vboxmanage::VBOX_VM vm;
};

TEST_F(ScriptedSnapshots, TakesTheSnapshotNamedAfterTheWholeSeconds) {
    // The list already shows the new snapshot as the current one, marked by the star, so the
    // cleanup at the end of create_snapshot finds nothing to delete.
    fake.on("snapshot " + std::string(VM) + " list", "   Name: tavro_1234 (UUID: new-uuid) *\n");
    StderrCapture err;
    // The fraction is cut off, not rounded: 1234.9 gives tavro_1234.
    EXPECT_EQ(vm.create_snapshot(1234.9), 0);
    std::string log = err.text();
    const std::string prefix = std::string("VBoxManage -q ");
    // Compares the whole sequence. The VM is paused before the snapshot is taken and resumed
    // before the old snapshots are looked at, so it doesn't stand still during the cleanup.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              prefix + "controlvm " + VM + " pause",
                              prefix + "snapshot " + VM + " take tavro_1234",
                              prefix + "controlvm " + VM + " resume",
                              prefix + "showvminfo " + VM + " --machinereadable",
                              prefix + "snapshot " + VM + " list",
                          }));
    EXPECT_TRUE(contains(read_file("vbox_replay.txt"),
                         std::string("VBoxManage -q snapshot \"") + VM + "\" take tavro_1234\n"));
    EXPECT_TRUE(contains(log, "Creating new snapshot for VM.")) << log;
    EXPECT_TRUE(contains(log, "Checkpoint completed.")) << log;
}

TEST_F(ScriptedSnapshots, FailedTakeLeavesTheVmPaused) {
    // The spaces keep the pattern to the subcommand itself, so the pause before it still succeeds.
    fake.on(" take ", FAILURE);
    StderrCapture err;
    EXPECT_EQ(vm.create_snapshot(60), VBOX_E_INVALID_VM_STATE_CODE);
    // The first attempt and five repeats, whose pauses pass at once on the fake clock.
    EXPECT_EQ(fake.count(" take "), 6) << "retried";
    // A failed take returns at once: no resume and no cleanup follow, so older snapshots are kept
    // and the suspended flag stays set.
    EXPECT_EQ(fake.count(" resume"), 0);
    EXPECT_EQ(fake.count(" list"), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_FALSE(contains(err.text(), "Checkpoint completed."));
}

TEST_F(ScriptedSnapshots, FailedCleanupFailsTheCheckpoint) {
    // "old" has no star and is therefore stale, so the cleanup must try to delete it. Taking the
    // snapshot succeeds here; only the deletion fails, and its code becomes the result of the
    // whole checkpoint.
    fake.on(" list", "   Name: tavro_1 (UUID: old)\n   Name: tavro_2 (UUID: new) *\n")
        .on(" delete ", FAILURE);
    StderrCapture err;
    EXPECT_EQ(vm.create_snapshot(2), VBOX_E_INVALID_VM_STATE_CODE);
    EXPECT_FALSE(contains(err.text(), "Checkpoint completed."));
}

TEST_F(ScriptedSnapshots, DisabledCheckpointsRunNoCommand) {
    vm.disable_automatic_checkpoints = true;
    // Both calls report success without doing anything, so a caller needs no special case for the
    // switch.
    EXPECT_EQ(vm.create_snapshot(100), 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_TRUE(fake.calls.empty());
    // Removing stale snapshots still works.
    fake.on(" list", "   Name: a (UUID: u1)\n   Name: b (UUID: u2) *\n");
    // With false the current snapshot u2 is kept and only u1 goes.
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(deleted(fake), std::vector<std::string>{"u1"});
}

// The walk starts at the last complete line and goes up, so a child in the tree is deleted before
// its parent. With u1, u2 and a starred u3, it deletes u2 and then u1, and takes u3 first only
// when delete_active is set. An end marker on the last line is met first, so nothing above it is
// touched. A last line without a line break is not used, even if it holds an identifier.
TEST_F(ScriptedSnapshots, ListWalkDeletesFromTheBottomUp) {
    const struct {
        const char* name;
        const char* list;
        bool delete_active;
        const char* failing;  // identifier whose deletion fails, or null
        int rc;
        // Order counts, and a failed attempt is included. In the failing row u3 is current and
        // kept, u2 fails once without a retry, and u1 is never reached, which leaves just u2.
        std::vector<std::string> deleted;
    } rows[] = {
        // clang-format off
        {"current last",
         "   Name: tavro_10 (UUID: u1)\n      Name: tavro_20 (UUID: u2)\n"
         "         Name: tavro_30 (UUID: u3) *\n",
         false, nullptr, 0, {"u2", "u1"}},
        {"delete active too",
         "   Name: tavro_10 (UUID: u1)\n      Name: tavro_20 (UUID: u2)\n"
         "         Name: tavro_30 (UUID: u3) *\n",
         true, nullptr, 0, {"u3", "u2", "u1"}},
        {"current in the middle",
         "   Name: a (UUID: u1)\n   Name: b (UUID: u2) *\n   Name: c (UUID: u3)\n", false,
         nullptr, 0, {"u3", "u1"}},
        {"no snapshots", "This machine does not have any snapshots\n", true, nullptr, 0, {}},
        {"marker stops the walk", "   Name: a (UUID: u1)\ndoes not have any snapshots\n", true,
         nullptr, 0, {}},
        {"incomplete last line ignored", "   Name: a (UUID: u1)\n   Name: b (UUID: u2)", true,
         nullptr, 0, {"u1"}},
        {"lines without an identifier skipped", "garbage\n   Name: a (UUID: u1)\n\n", false,
         nullptr, 0, {"u1"}},
        {"empty output", "", true, nullptr, 0, {}},
        {"failing deletion stops the walk",
         "   Name: a (UUID: u1)\n   Name: b (UUID: u2)\n   Name: c (UUID: u3) *\n", false, "u2",
         VBOX_E_INVALID_VM_STATE_CODE, {"u2"}},
        // clang-format on
    };
    for (const auto& row : rows) {
        FakeExecutor answer;
        answer.on(" list", row.list);
        // Naming the identifier makes one deletion fail while the others still succeed.
        if (row.failing) answer.on(std::string("delete ") + row.failing, FAILURE);
        FakeExecutorScope in(answer);
        StderrCapture err;
        EXPECT_EQ(vm.cleanup_snapshots(row.delete_active), row.rc) << row.name;
        std::string log = err.text();
        EXPECT_EQ(deleted(answer), row.deleted) << row.name;
        // Checks both ways: the error is logged in the row with a failing deletion and must be
        // absent from the rest.
        EXPECT_EQ(contains(log, "Error in delete stale snapshot"), row.failing != nullptr)
            << row.name << log;
    }
    // Looks through the whole replay file, which also holds the commands of earlier rows. There
    // the identifier is quoted as well.
    EXPECT_TRUE(contains(read_file("vbox_replay.txt"),
                         std::string("VBoxManage -q snapshot \"") + VM + "\" delete \"u1\"\n"));
}

// With true, a failure is returned without a log entry and without a retry. The second half shows
// the contrast: with false, the same list failure is logged.
TEST_F(ScriptedSnapshots, FailuresWhileDeletingEverythingAreNotLogged) {
    for (bool list_fails : {true, false}) {
        FakeExecutor answer;
        answer.on(" list", list_fails ? FAILURE : "   Name: a (UUID: u1) *\n")
            .on(" delete ", FAILURE);
        FakeExecutorScope in(answer);
        StderrCapture err;
        EXPECT_EQ(vm.cleanup_snapshots(true), VBOX_E_INVALID_VM_STATE_CODE) << list_fails;
        EXPECT_FALSE(contains(err.text(), "Error in")) << list_fails;
        // A failed list ends the cleanup after one command; otherwise the list and a single
        // deletion make two.
        EXPECT_EQ(answer.calls.size(), list_fails ? 1u : 2u) << "not retried";
    }
    FakeExecutor answer;
    answer.on(" list", FAILURE);
    FakeExecutorScope in(answer);
    StderrCapture err;
    EXPECT_EQ(vm.cleanup_snapshots(false), VBOX_E_INVALID_VM_STATE_CODE);
    EXPECT_TRUE(contains(err.text(), "Error in enumerate snapshot(s) for VM"));
}

TEST_F(ScriptedSnapshots, RestoreReportsItsResult) {
    // The first answer serves one call only, after which the second takes over: one restore
    // succeeds and the next fails.
    fake.on("restorecurrent", "", 1).on("restorecurrent", FAILURE);
    {
        // This capture ends with its block, so the "Restore completed." of the first restore can't
        // show up in the log of the second.
        StderrCapture err;
        EXPECT_EQ(vm.restore_snapshot(), 0);
        std::string log = err.text();
        EXPECT_TRUE(contains(log, "Restore from previously saved snapshot.")) << log;
        EXPECT_TRUE(contains(log, "Restore completed.")) << log;
    }
    StderrCapture err;
    EXPECT_EQ(vm.restore_snapshot(), VBOX_E_INVALID_VM_STATE_CODE);
    EXPECT_FALSE(contains(err.text(), "Restore completed."));
    // One run for each of the two calls, so the failed restore was tried just once.
    EXPECT_EQ(fake.count("restorecurrent"), 2) << "not retried";
    EXPECT_TRUE(contains(read_file("vbox_replay.txt"),
                         std::string("VBoxManage -q snapshot \"") + VM + "\" restorecurrent\n"));
}

// ---- Against the simulator ------------------------------------------------

class SimSnapshots : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()); }

    std::string snapshot_list() const {
        std::string output;
        sim.vboxmanage({"snapshot", VM, "list"}, &output);
        return output;
    }
    // Every VBox.log the VM has written (the current one and the one it
    // replaced), joined.
    std::string all_vm_logs() const {
        std::string text;
        // Reads the replaced log before the current one, which keeps the joined text in the order
        // it was written. A VM that has started only once may have no older log, hence the check
        // before reading.
        for (const char* name : {"/Logs/VBox.log.1", "/Logs/VBox.log"}) {
            std::string path = sim.slot(std::string(VM) + name);
            if (access(path.c_str(), F_OK) == 0) text += read_file(path);
        }
        return text;
    }
    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        // Moves on by one character after each hit, which is enough for the fixed phrases searched
        // for here.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    VBoxSimSlot sim{"snapshots_sim"};
    vboxmanage::VBOX_VM vm;
};

TEST_F(SimSnapshots, OnlyTheNewestSnapshotStays) {
    ASSERT_TRUE(make_sim_vm(sim, vm, VM, "sleep 600\n"));
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    EXPECT_EQ(vm.create_snapshot(10.5), 0);
    // The second checkpoint, tavro_20, makes tavro_10 stale, and its own cleanup removes it.
    EXPECT_EQ(vm.create_snapshot(20.2), 0);
    std::string list = snapshot_list();
    // The space after the name ends the match, so a longer name that begins with tavro_10 wouldn't
    // count.
    EXPECT_FALSE(contains(list, "tavro_10 ")) << list;
    EXPECT_TRUE(contains(list, "Name: tavro_20 (UUID: ")) << list;
    EXPECT_EQ(occurrences(list, "Name: "), 1) << list;
    EXPECT_EQ(sim_vm_state(sim, VM), "running") << "resumed after the snapshot";
    EXPECT_FALSE(vm.suspended);

    // Passing true removes the current snapshot too, which leaves the list empty.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_TRUE(contains(snapshot_list(), "does not have any snapshots"));
}

TEST_F(SimSnapshots, RestoredVmGoesOnFromTheSnapshot) {
    // The sleep gives the test a window: the snapshot has to be taken after "first" is logged and
    // before "second".
    ASSERT_TRUE(make_sim_vm(sim, vm, VM, "log first\nsleep 3\nlog second\n"));
    ASSERT_EQ(vm.start(), 0);
    ASSERT_TRUE(wait_until([&] { return contains(all_vm_logs(), "Guest Log: first"); }, 5));
    vm.poll(false);
    ASSERT_EQ(vm.create_snapshot(1), 0);  // inside the sleep
    ASSERT_EQ(vm.poweroff(), 0);
    // Confirms that the first run stopped inside the sleep. If "second" were already there,
    // finding it later would prove nothing about the restore.
    ASSERT_FALSE(contains(all_vm_logs(), "Guest Log: second"));

    ASSERT_EQ(vm.restore_snapshot(), 0);
    // A restored VM is in the saved state, so the next start continues the guest instead of
    // booting it.
    EXPECT_EQ(sim_vm_state(sim, VM), "saved");
    ASSERT_EQ(vm.start(), 0);
    EXPECT_TRUE(wait_until([&] { return contains(all_vm_logs(), "Guest Log: second"); }, 10));
    std::string logs = all_vm_logs();
    // The count covers both runs. A guest that had booted again would have logged "first" twice.
    EXPECT_EQ(occurrences(logs, "Guest Log: first"), 1) << logs;
    EXPECT_EQ(occurrences(logs, "Guest Log: second"), 1) << logs;
}

// A restart whose VM has no snapshot left (an earlier run was stopped while
// it removed the VM at the task's end) starts the VM as it is, rather than
// failing the task; a restore that fails with snapshots present still fails.
TEST_F(SimSnapshots, RestoreWithoutAnySnapshotStartsTheVmAsItIs) {
    ASSERT_TRUE(make_sim_vm(sim, vm, VM, "log booted\nsleep 600\n"));
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    ASSERT_EQ(vm.create_snapshot(5), 0);
    ASSERT_EQ(vm.poweroff(), 0);
    // Removes the only snapshot while the VM is powered off, which sets up the case of a restart
    // with nothing to restore.
    ASSERT_EQ(vm.cleanup_snapshots(true), 0);
    {
        StderrCapture err;
        // Success here means that the caller can go on to start the VM; the note in the log is
        // what tells this case from a real restore.
        EXPECT_EQ(vm.restore_snapshot(), 0);
        std::string log = err.text();
        EXPECT_TRUE(contains(log,
                             "NOTE: VM has no snapshot to restore; it starts from its "
                             "current state."))
            << log;
        EXPECT_FALSE(contains(log, "Restore completed.")) << log;
    }
    EXPECT_EQ(vm.start(), 0);
    EXPECT_TRUE(wait_until([&] { return contains(all_vm_logs(), "Guest Log: booted"); }, 10));

    // A running VM cannot be restored: with a snapshot present that failure
    // is the result.
    ASSERT_EQ(vm.create_snapshot(6), 0);
    vm.poll(false);
    // A new capture, so the note logged by the earlier restore can't be mistaken for output of
    // this one.
    StderrCapture err;
    EXPECT_NE(vm.restore_snapshot(), 0) << "a running VM cannot be restored";
    // The failure must not be taken for the case without snapshots, which would turn it into a
    // success.
    EXPECT_FALSE(contains(err.text(), "no snapshot to restore")) << err.text();
}

}  // namespace
