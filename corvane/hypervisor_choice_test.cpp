// The backend table and the choice among its rows: the default runs on
// VirtualBox only, auto walks the rows by their probes, a name takes its
// row, and a test's own controller is chosen as a row like the others.

#include "hypervisor_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "qemu_vm.h"
#include "scripted_vm.h"
#include "test_support.h"
#include "vbox_vboxmanage.h"

using test_support::ScriptedBackendScope;
using test_support::ScriptedVM;
using test_support::StderrCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// The execute bit is what lets the script be found on PATH and run as a program; the body's last
// command gives the exit status.
void write_program(const std::string& path, const std::string& body) {
    test_support::write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

enum class HOST_VBOX { ABSENT, ANSWERS, FAILS };

// A host whose PATH holds only the programs a case gives it.
struct Host {
    // The folder is declared first because members are built in declaration order, and the three
    // variables below take their values from its path.
    TempDir dir{"hypervisor_host"};
    ScopedEnv path;
    ScopedEnv emulator;
    ScopedEnv image_tool;
    // The two QEMU variables name files in bin even when `qemu` is false; the files are then
    // missing, which is how a host without QEMU looks.
    Host(HOST_VBOX vbox, bool qemu)
        : path("PATH", dir.path("bin")),
          emulator("CORVANE_QEMU", dir.path("bin") + "/qemu-system-x86_64"),
          image_tool("CORVANE_QEMU_IMG", dir.path("bin") + "/qemu-img") {
        // The folder must exist before any program is written into it. With ABSENT and no QEMU it
        // stays empty.
        mkdir(dir.path("bin").c_str(), 0755);
        if (vbox == HOST_VBOX::ANSWERS) write_program(dir.path("bin/VBoxManage"), "echo 7.0.14r1");
        // The text printed before the exit status of 1 is the reason that the "auto, VirtualBox
        // broken" case expects to find in the log.
        if (vbox == HOST_VBOX::FAILS) {
            write_program(dir.path("bin/VBoxManage"), "echo 'kernel driver not installed'; exit 1");
        }
        if (qemu) {
            write_program(dir.path("bin/qemu-system-x86_64"), "echo QEMU emulator version 7.2.0");
            write_program(dir.path("bin/qemu-img"), "exit 0");
        }
    }
};

// Tells the backends apart by their dynamic type. A null controller fails all three casts and
// gives "?", so the comparison fails with a message instead of a crash.
const char* kind_of(VM_CONTROLLER* vm) {
    if (dynamic_cast<ScriptedVM*>(vm)) return "scripted";
    if (dynamic_cast<qemu::VBOX_VM*>(vm)) return "qemu";
    if (dynamic_cast<vboxmanage::VBOX_VM*>(vm)) return "virtualbox";
    return "?";
}

TEST(HypervisorChoice, EachChoiceTakesItsRow) {
    // The host has QEMU in both default cases, so they would notice a default that falls through
    // to another row. "qemu asked" has no QEMU programs and still expects that controller: a row's
    // name is taken whatever the host holds. With neither installed, auto ends on the first row.
    struct Case {
        const char* name;
        HOST_VBOX vbox;
        bool qemu;
        const char* choice;
        const char* gets;
        const char* logged;
    } cases[] = {
        // A job that names no hypervisor is never run under another one.
        {"default without VirtualBox", HOST_VBOX::ABSENT, true, "", "virtualbox",
         "Detected: Hypervisor VirtualBox (default)"},
        {"default, VirtualBox broken", HOST_VBOX::FAILS, true, "", "virtualbox",
         "Detected: Hypervisor VirtualBox (default)"},
        {"auto without VirtualBox", HOST_VBOX::ABSENT, true, "auto", "qemu",
         "Detected: Hypervisor QEMU (auto)"},
        {"auto, VirtualBox broken", HOST_VBOX::FAILS, true, "auto", "qemu",
         "Detected: Hypervisor VirtualBox is installed but cannot be used (VBoxManage --version "
         "failed: kernel driver not installed)"},
        {"auto with both", HOST_VBOX::ANSWERS, true, "auto", "virtualbox",
         "Detected: Hypervisor VirtualBox (auto)"},
        {"auto with neither", HOST_VBOX::ABSENT, false, "auto", "virtualbox",
         "Detected: Hypervisor VirtualBox (auto)"},
        {"qemu asked", HOST_VBOX::ANSWERS, false, "qemu", "qemu",
         "Detected: Hypervisor QEMU (qemu)"},
    };
    for (const Case& c : cases) {
        // Each case gets a new host, and the capture begins before the choice is made, so the log
        // holds the lines of this case alone.
        Host host(c.vbox, c.qemu);
        StderrCapture log;
        std::unique_ptr<VM_CONTROLLER> vm = make_controller(c.choice);
        EXPECT_STREQ(kind_of(vm.get()), c.gets) << c.name;
        EXPECT_TRUE(test_support::contains(log.text(), c.logged)) << c.name << "\n" << log.text();
    }
}

// The same name is parsed before, during and after the scope, which shows that the row comes and
// goes with it.
TEST(HypervisorChoice, ATestControllerIsARowOfTheTable) {
    Host host(HOST_VBOX::ABSENT, false);
    std::string choice;
    EXPECT_FALSE(parse_hypervisor_choice("scripted", choice));
    {
        ScriptedBackendScope scripted;
        ASSERT_TRUE(parse_hypervisor_choice(" Scripted ", choice));
        EXPECT_EQ(choice, "scripted");
        StderrCapture log;
        // The temporary controller lives until the end of the full expression, so the raw pointer
        // is valid inside kind_of, and the literal it returns outlives both.
        EXPECT_STREQ(kind_of(make_controller("scripted").get()), "scripted");
        // Under auto it is reached once the rows before it are not here.
        EXPECT_STREQ(kind_of(make_controller("auto").get()), "scripted");
        EXPECT_TRUE(test_support::contains(log.text(), "Detected: Hypervisor Scripted (auto)"));
        // The words a job may use are the table's.
        EXPECT_EQ(hypervisor_words(), "auto, virtualbox, qemu and scripted");
    }
    EXPECT_EQ(hypervisor_words(), "auto, virtualbox and qemu");
    {
        // The broken row stands last: auto passes the two absent hypervisors, logs why this one
        // cannot be used and falls back to the first row.
        ScriptedBackendScope broken(HOST_FIT::BROKEN);
        StderrCapture log;
        EXPECT_STREQ(kind_of(make_controller("auto").get()), "virtualbox");
        EXPECT_TRUE(test_support::contains(
            log.text(),
            "Hypervisor Scripted is installed but cannot be used (scripted to be broken)"));
    }
    EXPECT_FALSE(parse_hypervisor_choice("scripted", choice));
}

TEST(HypervisorChoice, ChoiceTexts) {
    // Starts as "x" so that the empty result below must have been written by the call.
    std::string choice = "x";
    EXPECT_TRUE(parse_hypervisor_choice("", choice));
    EXPECT_EQ(choice, "");
    EXPECT_TRUE(parse_hypervisor_choice(" AUTO\n", choice));
    EXPECT_EQ(choice, "auto");
    EXPECT_TRUE(parse_hypervisor_choice("VirtualBox", choice));
    EXPECT_EQ(choice, "virtualbox");
    EXPECT_FALSE(parse_hypervisor_choice("xen", choice));
    // Still the value of the call before: a rejected text leaves `choice` as it was.
    EXPECT_EQ(choice, "virtualbox");
}

}  // namespace
