// The QEMU VM definition's text: any byte survives a write and a read, a
// damaged file is an error with its reason and never an exception, and the
// controller turns a damaged file into a failed start. Also the oldest QEMU
// the controller takes.

#include "qemu/qemu_definition.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "fake_executor.h"
#include "qemu/qemu_vm.h"
#include "test_support.h"

using nlohmann::json;
using test_support::contains;
using test_support::TempSlot;

// Checks three things: the file text is printable ASCII, one known string has exactly the expected
// encoding, and parsing gives back a definition equal to the first.
TEST(QemuDefinition, AnyByteSurvivesAWriteAndARead) {
    std::string every_byte;
    // The zero byte is included; a std::string holds it like any other.
    for (int b = 0; b < 256; b++) every_byte += static_cast<char>(b);
    json d;
    d["name"] = "tavro_x";
    // The "%41" would come back as "A" if '%' were not encoded. In "\xe9sultat" the escape ends at
    // the 's'; a letter from a to f there would be read as part of the number.
    d["description"] = "r\xe9sultat %41 " + every_byte;
    d["shared"] = "shared";
    d["disks"] = json::array(
        {{{"source", "vm_image.vdi"}, {"file", "tavro_x/\xe9.qcow2"}, {"node", "disk0"}}});
    std::string text, error;
    ASSERT_TRUE(qemu::render_definition(d, text, error)) << error;
    EXPECT_EQ(text.find_first_not_of("\n abcdefghijklmnopqrstuvwxyz"
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;<=>?@"
                                     "[\\]^_`{|}~"),
              std::string::npos)
        << "the file is plain ASCII";
    EXPECT_TRUE(contains(text, "r%E9sultat %2541")) << text;
    json back;
    ASSERT_TRUE(qemu::parse_definition(text, back, error)) << error;
    EXPECT_EQ(back, d);
}

TEST(QemuDefinition, DamagedDefinitionsAreErrorsWithTheirReason) {
    // Valid JSON, so it gets past the parser and is refused by the depth limit. It is placed under
    // a member the controller does not read, which shows that the limit holds for the whole text.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    struct CASE {
        std::string text;
        const char* reason;
    };
    // Each reason is only a part of the expected message. The memory size 18446744073709551615 is
    // the largest unsigned 64-bit number and takes the unsigned branch of the range check; the
    // node name with a comma stands for text that would add an option to QEMU's command line.
    const CASE cases[] = {
        {"", "not JSON"},
        {"{\"name\": \"tavro_x\"", "not JSON"},
        {"{\"name\": \"tavro_\xe9\"}", "not JSON"},  // raw bytes were never written
        {"[1, 2]", "not an object"},
        {"{\"name\": 7}", "name is not a text"},
        {"{\"name\": \"a%4\"}", "a text in it is damaged"},
        {"{\"name\": \"a%zz\"}", "a text in it is damaged"},
        {"{\"name\": \"a\", \"x\": " + deep + "}", "nested too deeply"},
        {"{\"name\": \"a\", \"saved_state\": null}", "saved_state is not a text"},
        {"{\"name\": \"a\", \"memory_mb\": 1.5}", "memory_mb is not a whole number"},
        {"{\"name\": \"a\", \"vnc_port\": \"5900\"}", "vnc_port is not a whole number"},
        {"{\"name\": \"a\", \"cpus\": 0}", "cpus is out of range"},
        {"{\"name\": \"a\", \"memory_mb\": 18446744073709551615}", "memory_mb is out of range"},
        {"{\"name\": \"a\", \"network\": 1}", "network is not true or false"},
        {"{\"name\": \"a\", \"disks\": {}}", "disks is not a list"},
        {"{\"name\": \"a\", \"disks\": [5]}", "a disk is not an object"},
        {"{\"name\": \"a\", \"disks\": [{\"source\": \"s\", \"file\": \"f\"}]}",
         "a disk's node is not a text"},
        {"{\"name\": \"a\", \"disks\": [{\"source\": \"s\", \"file\": \"f\", \"node\": "
         "\"d,file=/etc/passwd\"}]}",
         "node name is not a short lower-case word"},
        {"{\"name\": \"a\", \"forwards\": [{\"host\": 8080}]}", "a forward's guest port"},
        {"{\"name\": \"a\", \"forwards\": [{\"host\": 70000, \"guest\": 80}]}",
         "a forward's host port is not a port"},
        {"{\"name\": \"a\", \"forwards\": [{\"host\": 80, \"guest\": -1}]}",
         "a forward's guest port is not a port"},
    };
    for (const CASE& c : cases) {
        // A marker value, so that the last check can tell an untouched definition from a cleared
        // or half-filled one.
        json d = json::object({{"kept", true}});
        std::string error;
        EXPECT_FALSE(qemu::parse_definition(c.text, d, error)) << c.text.substr(0, 80);
        EXPECT_TRUE(contains(error, c.reason)) << c.text.substr(0, 80) << ": " << error;
        EXPECT_EQ(d, json::object({{"kept", true}})) << "a failed read leaves the last one";
    }
}

// A start on a damaged definition fails with a clear line in the log.
TEST(QemuDefinition, AStartOnADamagedDefinitionFailsCleanly) {
    TempSlot slot("qemu_definition");
    test_support::FakeExecutor fake;
    test_support::FakeExecutorScope scope(fake);
    qemu::VBOX_VM vm;
    vm.vm_master_name = "tavro_deftest";
    vm.vm_name = vm.vm_master_name;
    ASSERT_EQ(mkdir("tavro_deftest", 0700), 0);
    // The disk has a bad node but no source either. The members are checked in the order source,
    // file, node, so the expected message is about the source.
    test_support::write_file(vm.definition_path(),
                             "{\"name\": \"tavro_deftest\", \"disks\": [{\"node\": 3}]}\n");
    // Registration looks only at whether the file exists, so the damage does not show yet.
    EXPECT_EQ(vm.is_registered(), 0);
    test_support::StderrCapture log;
    EXPECT_NE(vm.start(), 0);
    const std::string text = log.text();
    EXPECT_TRUE(
        contains(text, "ERROR: The VM definition ") &&
        contains(text, "tavro_deftest.qemu.json is damaged: a disk's source is not a text."))
        << text;
    // The start must fail before the emulator is run at all.
    EXPECT_EQ(fake.count("qemu-system"), 0);

    // Removal still takes the VM's disk copy, which the definition no
    // longer names, and the folder with it.
    vm.image_filename = "vm_image.vdi";
    test_support::write_file("tavro_deftest/vm_image.qcow2", "copy");
    EXPECT_EQ(vm.deregister_vm(true), 0);
    struct stat st;
    // rmdir takes only an empty folder, so its absence also proves that the disk copy and the
    // damaged definition were removed.
    EXPECT_NE(stat("tavro_deftest", &st), 0);
}

TEST(QemuVersion, OldestQemuTaken) {
    EXPECT_EQ(qemu::minimum_qemu_version(), "6.0.0");
    // Missing parts count as 0, so "6" and "6.0" equal the minimum, and "10.0.0" passes only if
    // the parts are compared as numbers and not as text. Suffixes such as "-rc2" and "+ds" are
    // ignored.
    const char* const taken[] = {"6.0.0",  "6.0",    "6",         "6.0.1",   "6.2.0",
                                 "7.2.22", "10.0.0", "6.1.0-rc2", "8.2.2+ds"};
    for (const char* v : taken) EXPECT_TRUE(qemu::qemu_version_supported(v)) << v;
    // "5.99" fails on its major number whatever follows it; an empty text, "v6.0.0" and "unknown"
    // fail because they do not begin with a digit.
    const char* const refused[] = {"5.2.0", "5.99", "2.12.1", "0.15", "", "v6.0.0", "unknown"};
    for (const char* v : refused) EXPECT_FALSE(qemu::qemu_version_supported(v)) << v;
}
