// The discovery readers against outputs of the real tool as published from
// hosts that exist (versions 5.2 to 7.2 on Linux, Windows and macOS): a
// version behind a kernel driver warning, the extension pack before and
// after its renaming, and the module line of a pack without a remote
// desktop. The lines that decide (the warning of 5.2.6, the first line of
// the older warning, the pack names, the module lines) are quoted as
// published; the lines around them follow the tool's layout.

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "fake_executor.h"
#include "test_support.h"
#include "vbox_vboxmanage.h"

namespace {

using test_support::contains;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::StderrCapture;
using test_support::TempSlot;

// Feeds captured VBoxManage outputs to a VBOX_VM through a fake executor and checks what the
// readers make of them: version, driver warning, extension pack, bridge interface and Guest
// Additions path. A test scripts an answer for a command, has a scope put the fake in place, and
// then calls the method that runs the command. Tests with several outputs set up a new fake and
// scope for each one, so no scripted answer reaches the next. The version query also leaves its
// warning in the VBOX_VM, where the later host check finds it.
constexpr const char* WARNING_5_2_6 =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (4.15.1-2-ARCH) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n"
    "5.2.6r120293\n";

// Here the warning has a tab-indented line, and the version carries a distribution suffix between
// number and revision: 5.2.18, then _Ubuntu, then r123745. The reader has to keep that token
// whole.
constexpr const char* WARNING_OLD_WORDING =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n"
    "5.2.18_Ubuntur123745\n";

class RealOutputs : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works without its slot
    // directory.
    void SetUp() override { ASSERT_TRUE(slot_.ok()); }

    TempSlot slot_{"real_outputs"};
    FakeExecutor fake_;
    // Has to stay below fake_: members are built in the order of declaration and destroyed in
    // reverse, so the fake exists before the scope refers to it and outlives the scope.
    FakeExecutorScope scope_{fake_};
    vboxmanage::VBOX_VM vm_;
};

TEST_F(RealOutputs, VersionIsTheLineThatIsAVersion) {
    const struct {
        const char* output;
        const char* number;
        // Whether a warning stood before the version; it decides both the stored version_warning
        // and the log line expected below.
        bool warned;
    } rows[] = {
        {"5.0.10r104061\n", "5.0.10r104061", false},
        {"7.1.4r165100\r\n", "7.1.4r165100", false},
        {"6.1.38_Ubuntur153438\n", "6.1.38_Ubuntur153438", false},
        {"4.3.36_OSEr105125\n", "4.3.36_OSEr105125", false},
        {WARNING_5_2_6, "5.2.6r120293", true},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (5.0.0-13-generic) or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "6.0.8r130520\n",
         "6.0.8r130520", true},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (5.3.0-26-generic) or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "6.0.12r133076\n",
         "6.0.12r133076", true},
        {WARNING_OLD_WORDING, "5.2.18_Ubuntur123745", true},
        // No line is a version: read as a whole, as before.
        {"unknown\n", "unknown", false},
    };
    // Each row gets its own VBOX_VM, so a warning stored by one row cannot make the next look
    // warned.
    for (const auto& row : rows) {
        FakeExecutor fake;
        fake.on("--version", row.output);
        FakeExecutorScope scope(fake);
        vboxmanage::VBOX_VM vm;
        std::string version;
        StderrCapture log;
        // An ASSERT ends the whole test, not just this row, because the checks below mean nothing
        // without a version.
        ASSERT_EQ(vm.get_version_information(version), 0) << row.output;
        // The version is wrapped in a fixed text, with suffix and revision kept and the line end
        // dropped: "7.1.4r165100\r\n" gives "(Version: 7.1.4r165100)".
        EXPECT_EQ(version,
                  std::string("VirtualBox VboxManage Interface (Version: ") + row.number + ")")
            << row.output;
        EXPECT_EQ(!vm.version_warning.empty(), row.warned) << row.output;
        // A row without a warning must also log none, so equality with the flag tests both
        // directions.
        EXPECT_EQ(contains(log.text(), "VirtualBox warned before its version: WARNING: "),
                  row.warned)
            << row.output;
    }
}

TEST_F(RealOutputs, VersionBehindAWarningCompares) {
    fake_.on("--version", WARNING_5_2_6);
    fake_.on("list systemproperties", "Default Guest Additions ISO:     /usr/x.iso\n");
    StderrCapture log;
    ASSERT_EQ(vm_.initialize(), 0);
    EXPECT_EQ(vm_.virtualbox_version, "VirtualBox VboxManage Interface (Version: 5.2.6r120293)");
    // The comparisons that pick the bandwidth group and --portcount hold.
    EXPECT_TRUE(vm_.is_virtualbox_version_newer(4, 3, 0));
    // The warning holds a version-like number of its own, kernel 4.15.1. Had that been read, the
    // check against 4.3.0 would still pass, but this one would fail, as 4.15.1 is not newer than
    // 5.2.5. Together with the next line it also shows that the comparison is strict: 5.2.6 is
    // newer than 5.2.5 but not than itself.
    EXPECT_TRUE(vm_.is_virtualbox_version_newer(5, 2, 5));
    EXPECT_FALSE(vm_.is_virtualbox_version_newer(5, 2, 6));
    // The warning, made one line, is logged once.
    const std::string text = log.text();
    // Line breaks, indentation and blank lines each shrink to a single space, and the version line
    // is not part of the logged text.
    const std::string line =
        "VirtualBox warned before its version: WARNING: The vboxdrv kernel module is not loaded. "
        "Either there is no module available for the current kernel (4.15.1-2-ARCH) or it failed "
        "to load. Please recompile the kernel module and install it by sudo /sbin/vboxconfig You "
        "will not be able to start VMs until this problem is fixed.";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // The expected line itself begins with these words at `at`, so the search for a repeat starts
    // one character later.
    EXPECT_EQ(text.find("VirtualBox warned", at + 1), std::string::npos) << text;
}

// Output of nothing but white space counts as no version, unlike "unknown" above, which is taken
// as it stands.
TEST_F(RealOutputs, EmptyVersionIsNotDetected) {
    for (const char* output : {"", "\n", " \r\n"}) {
        FakeExecutor fake;
        fake.on("--version", output);
        FakeExecutorScope scope(fake);
        vboxmanage::VBOX_VM vm;
        // A marker value: a failed initialize() must leave the earlier version text untouched, not
        // blank it.
        vm.virtualbox_version = "before";
        // The brackets make an output of blanks and line ends visible in a failure message.
        EXPECT_EQ(vm.initialize(), ERR_NOT_FOUND) << "[" << output << "]";
        EXPECT_EQ(vm.virtualbox_version, "before");
    }
}

// The host query itself may look fine; the warning of the version query
// still tells that no VM can start.
TEST_F(RealOutputs, HostChecksSeeTheVersionWarning) {
    const char* hostinfo = "Host Information:\n\nProcessor count: 4\n";
    for (const char* version : {WARNING_5_2_6, WARNING_OLD_WORDING, "7.0.14r161095\n"}) {
        FakeExecutor fake;
        fake.on("--version", version).on("list hostinfo", hostinfo);
        FakeExecutorScope scope(fake);
        vboxmanage::VBOX_VM vm;
        std::string number;
        StderrCapture log;
        // This call has to come before is_system_ready(): the host info below holds no warning, so
        // the only trace of the driver trouble is what the version query stored in vm.
        ASSERT_EQ(vm.get_version_information(number), 0);
        std::string message;
        const bool ready = vm.is_system_ready(message);
        // The std::string on the right makes this a comparison of text; two plain character
        // pointers would be compared by address.
        const bool warned = version != std::string("7.0.14r161095\n");
        EXPECT_EQ(ready, !warned) << version;
        // A ready host leaves the message empty. Otherwise the caller gets the same advice for
        // both wordings of the warning, and the log repeats it behind "WARNING: ".
        EXPECT_EQ(message, warned ? "Please update/recompile VirtualBox kernel drivers." : "");
        EXPECT_EQ(
            contains(log.text(), "WARNING: Please update/recompile VirtualBox kernel drivers."),
            warned);
    }
}

// The pack under its longer name, "Oracle VM VirtualBox Extension Pack", with its remote desktop
// module named on the VRDE line.
constexpr const char* EXTPACK_7_0 =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:      7.0.14\n"
    "Revision:     161095\n"
    "Edition:      \n"
    "Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, "
    "Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
    "VRDE Module:  VBoxVRDP\n"
    "Crypto Module: VBoxPuelCrypto\n"
    "Usable:       true\n"
    "Why unusable: \n";

// The name has lost its "VM" here while the module line is unchanged, so a reader that looks for
// the longer name alone would miss this pack.
constexpr const char* EXTPACK_7_1 =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:      7.1.4\n"
    "Revision:     165100\n"
    "Edition:      \n"
    "Description:  Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE "
    "ROM, Disk Encryption, NVMe, full VM encryption.\n"
    "VRDE Module:  VBoxVRDP\n"
    "Crypto Module: VBoxPuelCrypto\n"
    "Usable:       true\n"
    "Why unusable: \n";

// The pack is present and says "Usable: true", yet its VRDE line is empty. Neither the name nor
// the usable flag may therefore be enough to count as installed.
constexpr const char* EXTPACK_7_2_6 =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:      7.2.6\n"
    "Revision:     172322\n"
    "Edition:      \n"
    "Description:  Oracle Cloud Infrastructure integration, Host Webcam, PXE ROM, Disk "
    "Encryption, NVMe, full VM encryption.\n"
    "VRDE Module:  \n"
    "Crypto Module: VBoxPuelCrypto\n"
    "Usable:       true\n"
    "Why unusable: \n";

// What counts as installed is an Oracle pack, under either name, that brings the remote desktop
// module. In the last row the module belongs to another pack listed first, so the reader has to
// tie a module line to the pack it stands under.
TEST_F(RealOutputs, ExtensionPackNamesAndModuleLine) {
    const struct {
        const char* name;
        const char* output;
        bool installed;
    } rows[] = {
        {"7.0", EXTPACK_7_0, true},
        {"7.1, renamed", EXTPACK_7_1, true},
        {"7.2.6, no remote desktop module", EXTPACK_7_2_6, false},
        {"none", "Extension Packs: 0\n", false},
        {"an older output without a module line",
         "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVBoxVRDP\n", true},
        {"another pack's module does not count",
         "Extension Packs: 2\nPack no. 0:   Other Pack\nVRDE Module:  OtherVRDP\n"
         "Pack no. 1:   Oracle VirtualBox Extension Pack\nVRDE Module:  \n",
         false},
    };
    // All rows share the fixture's vm_ while the fake changes. The expected answers go from true
    // to false, back to true and to false again, so a result remembered from an earlier row would
    // fail the test.
    for (const auto& row : rows) {
        FakeExecutor fake;
        fake.on("list extpacks", row.output);
        FakeExecutorScope scope(fake);
        EXPECT_EQ(vm_.is_extpack_installed(), row.installed) << row.name;
    }
}

// A 7.x host's bridge list (macOS, where interface names carry their kind);
// no final newline, as published.
constexpr const char* BRIDGEDIFS_7 =
    "Name:            en1: Wi-Fi (AirPort)\n"
    "GUID:            00000000-0000-0000-0000-000000000001\n"
    "DHCP:            Disabled\n"
    "IPAddress:       10.0.0.49\n"
    "NetworkMask:     255.255.255.0\n"
    "IPV6Address:\n"
    "IPV6NetworkMaskPrefixLength: 0\n"
    "HardwareAddress: xx:xx:xx:xx:xx:01\n"
    "MediumType:      Ethernet\n"
    "Wireless:        Yes\n"
    "Status:          Up\n"
    "VBoxNetworkName: HostInterfaceNetworking-en1\n"
    "\n"
    "Name:            en0: Ethernet\n"
    "GUID:            00000000-0000-0000-0000-000000000002\n"
    "DHCP:            Disabled\n"
    "IPAddress:       0.0.0.0\n"
    "NetworkMask:     0.0.0.0\n"
    "IPV6Address:\n"
    "IPV6NetworkMaskPrefixLength: 0\n"
    "HardwareAddress: xx:xx:xx:xx:xx:02\n"
    "MediumType:      Ethernet\n"
    "Wireless:        No\n"
    "Status:          Up\n"
    "VBoxNetworkName: HostInterfaceNetworking-en0";

// The start of a 7.0 host's system properties, as published: it ends before
// the Guest Additions line.
constexpr const char* SYSTEMPROPERTIES_7_0 =
    "API version:                     7_0\n"
    "Minimum guest RAM size:          4 Megabytes\n"
    "Maximum guest RAM size:          2097152 Megabytes\n"
    "Minimum video RAM size:          0 Megabytes\n"
    "Maximum video RAM size:          256 Megabytes\n"
    "Maximum guest monitor count:     64\n"
    "Minimum guest CPU count:         1\n"
    "Maximum guest CPU count:         64\n"
    "Virtual disk limit (info):       2199022206976 Bytes\n"
    "Maximum Serial Port count:       4\n"
    "Maximum Parallel Port count:     2\n"
    "Maximum Boot Position:           4\n"
    "Maximum PIIX3 Network Adapter count:   8\n"
    "Maximum ICH9 Network Adapter count:   36\n"
    "Maximum PIIX3 IDE Controllers:   1\n";

TEST_F(RealOutputs, BridgeInterfaceAndGuestAdditions) {
    // Both interfaces are up, but only the first has a real address; en0 shows 0.0.0.0.
    fake_.on("list bridgedifs", BRIDGEDIFS_7);
    std::string name;
    EXPECT_EQ(vm_.get_default_network_interface(name), 0);
    // The name contains a colon itself, so the value is everything after the label's colon and
    // padding. Cutting at the last colon would leave just "Wi-Fi (AirPort)".
    EXPECT_EQ(name, "en1: Wi-Fi (AirPort)");

    fake_.on("list systemproperties", SYSTEMPROPERTIES_7_0);
    std::string path = "before";
    // The query is answered, but its text stops before any Guest Additions line, and that missing
    // line is reported as ERR_NOT_FOUND.
    EXPECT_EQ(vm_.get_guest_additions(path), ERR_NOT_FOUND);
}

}  // namespace
