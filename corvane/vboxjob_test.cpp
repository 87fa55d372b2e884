/*
 * Checks how a job document becomes a VBOX_JOB record, by comparing return codes, field values and
 * the exact text of the log lines. A fixture test writes "vbox_job.xml" by relative path, runs
 * parse() while standard error is captured, then compares the record and the messages left after
 * the prefix is cut off. The element and port cases are tables whose loops build a fresh record
 * for each row, because parse() adds to what a record already holds. One test reads from a memory
 * stream without the fixture, and the last one holds the example job and the reference page to the
 * parser's own list of elements.
 */
#include "vboxjob.h"

#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using namespace test_support;

namespace fs = std::filesystem;

// Each test runs in a slot of its own under a fresh temporary directory;
// standard error is captured so that the log lines can be compared.
class VboxJobTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no job file is written when
    // the slot could not be set up.
    void SetUp() override { ASSERT_TRUE(slot_.ok()); }

    // Parses `xml` as the slot's job file; `log` gets the messages of the
    // log lines written meanwhile, without their prefix.
    static int parse_job(const std::string& xml, VBOX_JOB& job, std::vector<std::string>& log) {
        // The name is relative, so the file lands in the working directory, where the
        // argument-less parse() looks for it as well.
        write_file("vbox_job.xml", xml);
        return parse_slot_job(job, log);
    }

    // Split from parse_job() for the tests that prepare the slot themselves, with a link file or
    // with no job file at all.
    static int parse_slot_job(VBOX_JOB& job, std::vector<std::string>& log) {
        // The capture has to exist before parse() runs, and its text is taken before it goes out
        // of scope; lines logged outside that span are not seen here.
        StderrCapture capture;
        int retval = job.parse();
        log = log_messages(capture.text());
        return retval;
    }

    // Splits the captured text into lines and keeps what follows the timestamp and the number in
    // parentheses. A line without that prefix is marked instead of dropped, so it cannot equal an
    // expected message and the comparison fails.
    static std::vector<std::string> log_messages(const std::string& text) {
        static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): )");
        std::istringstream in(text);
        std::vector<std::string> messages;
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            messages.push_back(std::regex_search(line, m, prefix) ? m.suffix().str()
                                                                   : "[no prefix] " + line);
        }
        return messages;
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own slot. The
    // static helpers never touch this member; they depend on it only through the working
    // directory.
    TempSlot slot_{"vboxjob_test"};
};

using Strings = std::vector<std::string>;

// Messages are compared as whole strings, so rewording the parser's warning means changing this
// text too.
std::string unknown(const std::string& element) {
    return "WARNING: vbox_job.xml: unknown element <" + element + "> ignored.";
}

// The value is expected in the log as the document spells it: "12abc" is quoted whole, and "NAN"
// keeps its capitals.
std::string not_a_number(const std::string& element, const std::string& value) {
    return "WARNING: vbox_job.xml: <" + element + "> holds '" + value +
           "', which is not a number; it is ignored.";
}

// Shared by the empty job and the cleared one; `where` tells which of them failed. The two lists
// that clear() keeps are left to the callers, whose expectations for them differ: empty in one
// test, still filled in the other.
void expect_defaults(const VBOX_JOB& job, const std::string& where) {
    EXPECT_EQ(job.os_name, "") << where;
    EXPECT_EQ(job.vm_disk_controller_type, "ide") << where;
    EXPECT_EQ(job.vm_disk_controller_model, "PIIX4") << where;
    EXPECT_EQ(job.memory_size_mb, 0) << where;
    EXPECT_EQ(job.job_duration, 0) << where;
    EXPECT_EQ(job.minimum_checkpoint_interval, 600) << where;
    // A new flag belongs in this list and in the matching one in ReadsEveryElement, which expects
    // the opposite value.
    for (bool flag : {job.enable_tuvo_dataformat, job.enable_isocontextualization,
                      job.enable_cache_disk, job.enable_network, job.network_bridged_mode,
                      job.enable_shared_directory, job.enable_floppyio, job.enable_remotedesktop,
                      job.enable_hulm, job.enable_graphics_support, job.enable_vm_savestate_usage,
                      job.disable_automatic_checkpoints}) {
        EXPECT_FALSE(flag) << where;
    }
    EXPECT_EQ(job.fraction_done_filename, "") << where;
    EXPECT_EQ(job.pf_guest_port, 0) << where;
    EXPECT_EQ(job.pf_host_port, 0) << where;
    EXPECT_TRUE(job.port_forwards.empty()) << where;
    EXPECT_TRUE(job.intermediate_uploads.empty()) << where;
    EXPECT_EQ(job.completion_trigger_file, "") << where;
    EXPECT_EQ(job.temporary_exit_trigger_file, "") << where;
}

// The values differ from those in expect_defaults(), so an element that was skipped shows up as a
// mismatch, and so does a field that clear() forgets. Flags appear both as an empty tag and with
// the value 1.
const char* const kFullJob = R"(<?xml version="1.0"?>
<vbox_job>
  <!-- every element, none at its default -->
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <memory_size_mb>2048</memory_size_mb>
  <enable_tuvo_dataformat/>
  <enable_isocontextualization>1</enable_isocontextualization>
  <enable_cache_disk/>
  <enable_network/>
  <network_bridged_mode/>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_remotedesktop/>
  <enable_hulm/>
  <enable_graphics_support/>
  <enable_vm_savestate_usage/>
  <disable_automatic_checkpoints/>
  <job_duration>86400.5</job_duration>
  <fraction_done_filename>progress.txt</fraction_done_filename>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>8080</pf_host_port>
  <port_forward>
    <host_port>2222</host_port>
    <guest_port>22</guest_port>
    <is_remote/>
  </port_forward>
  <minimum_checkpoint_interval>1200</minimum_checkpoint_interval>
  <copy_to_shared>input.dat</copy_to_shared>
  <trickle_trigger_file>trickle_1.xml</trickle_trigger_file>
  <intermediate_upload_file>partial.out</intermediate_upload_file>
  <completion_trigger_file>done.txt</completion_trigger_file>
  <temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>
</vbox_job>
)";

TEST_F(VboxJobTest, ReadsEveryElement) {
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_job(kFullJob, job, log), 0);
    // An empty log shows that no element of the document was taken for unknown and no value was
    // refused.
    EXPECT_EQ(log, Strings{});
    EXPECT_EQ(job.os_name, "Linux26_64");
    EXPECT_EQ(job.vm_disk_controller_type, "sata");
    EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(job.memory_size_mb, 2048);
    for (bool flag : {job.enable_tuvo_dataformat, job.enable_isocontextualization,
                      job.enable_cache_disk, job.enable_network, job.network_bridged_mode,
                      job.enable_shared_directory, job.enable_floppyio, job.enable_remotedesktop,
                      job.enable_hulm, job.enable_graphics_support, job.enable_vm_savestate_usage,
                      job.disable_automatic_checkpoints}) {
        EXPECT_TRUE(flag);
    }
    // 86400.5 has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(job.job_duration, 86400.5);
    EXPECT_EQ(job.fraction_done_filename, "progress.txt");
    EXPECT_EQ(job.pf_guest_port, 80);
    EXPECT_EQ(job.pf_host_port, 8080);
    // ASSERT rather than EXPECT, since the lines below index the first rule and must not run on an
    // empty list.
    ASSERT_EQ(job.port_forwards.size(), 1u);
    EXPECT_EQ(job.port_forwards[0].host_port, 2222);
    EXPECT_EQ(job.port_forwards[0].guest_port, 22);
    EXPECT_TRUE(job.port_forwards[0].is_remote);
    EXPECT_EQ(job.minimum_checkpoint_interval, 1200);
    EXPECT_EQ(job.copy_to_shared, Strings{"input.dat"});
    EXPECT_EQ(job.trickle_trigger_files, Strings{"trickle_1.xml"});
    ASSERT_EQ(job.intermediate_uploads.size(), 1u);
    EXPECT_EQ(job.intermediate_uploads[0].file, "partial.out");
    EXPECT_FALSE(job.intermediate_uploads[0].upload_requested);
    EXPECT_FALSE(job.intermediate_uploads[0].upload_done);
    EXPECT_EQ(job.completion_trigger_file, "done.txt");
    EXPECT_EQ(job.temporary_exit_trigger_file, "later.txt");

    // clear() restores the defaults but keeps the two lists that only the
    // task's one parse fills.
    job.clear();
    expect_defaults(job, "after clear");
    EXPECT_EQ(job.copy_to_shared, Strings{"input.dat"});
    EXPECT_EQ(job.trickle_trigger_files, Strings{"trickle_1.xml"});
}

// The newline between the tags must not count as stray text: the log stays empty, unlike the
// "stray" row in ElementEdgeCases.
TEST_F(VboxJobTest, EmptyJobKeepsDefaults) {
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_job("<vbox_job>\n</vbox_job>\n", job, log), 0);
    EXPECT_EQ(log, Strings{});
    expect_defaults(job, "empty job");
    EXPECT_TRUE(job.copy_to_shared.empty());
    EXPECT_TRUE(job.trickle_trigger_files.empty());
}

// One row of ElementEdgeCases: a fragment, a predicate on the resulting record, and the full list
// of messages in order. An empty list means that nothing at all may be logged.
struct ElementCase {
    const char* body;  // the inside of vbox_job
    std::function<bool(const VBOX_JOB&)> holds;
    Strings log;
};

TEST_F(VboxJobTest, ElementEdgeCases) {
    // Numbers must convert as a whole: 0x200 is hexadecimal, 2 * 256 = 512, while "12abc" is
    // refused rather than read as 12. A repeated scalar takes its last value, but a repeated list
    // element appends. An unknown element is warned about once and its tags passed over, so the
    // memory_size_mb inside <extra> still sets 1024.
    const ElementCase cases[] = {
        {"<enable_network/>", [](const VBOX_JOB& j) { return j.enable_network; }, {}},
        {"<enable_network>1</enable_network><enable_network>0</enable_network>",
         [](const VBOX_JOB& j) { return !j.enable_network; }, {}},
        // Start and end tag with nothing between read as 0, like a number.
        {"<enable_network/><enable_network></enable_network>",
         [](const VBOX_JOB& j) { return !j.enable_network; }, {}},
        {"<memory_size_mb>0x200</memory_size_mb>",
         [](const VBOX_JOB& j) { return j.memory_size_mb == 512; }, {}},
        {"<memory_size_mb>12abc</memory_size_mb>",
         [](const VBOX_JOB& j) { return j.memory_size_mb == 0; },
         {not_a_number("memory_size_mb", "12abc")}},
        {"<extra><memory_size_mb>1024</memory_size_mb></extra>",
         [](const VBOX_JOB& j) { return j.memory_size_mb == 1024; },
         {unknown("extra")}},
        {"<os_name>a</os_name><os_name>  b  </os_name>",
         [](const VBOX_JOB& j) { return j.os_name == "b"; }, {}},
        {"<copy_to_shared>one</copy_to_shared><copy_to_shared>two</copy_to_shared>",
         [](const VBOX_JOB& j) { return j.copy_to_shared == Strings{"one", "two"}; }, {}},
        {"<trickle_trigger_file>t1</trickle_trigger_file><trickle_trigger_file>t2"
         "</trickle_trigger_file>",
         [](const VBOX_JOB& j) { return j.trickle_trigger_files == Strings{"t1", "t2"}; }, {}},
        {"<intermediate_upload_file>a</intermediate_upload_file>"
         "<intermediate_upload_file>b</intermediate_upload_file>",
         [](const VBOX_JOB& j) {
             // The size is tested first, so short-circuit evaluation keeps both indexes in range.
             return j.intermediate_uploads.size() == 2 && j.intermediate_uploads[0].file == "a" &&
                    j.intermediate_uploads[1].file == "b";
         },
         {}},
        {"stray<job_duration>60</job_duration>",
         [](const VBOX_JOB& j) { return j.job_duration == 60; }, {"WARNING: vbox_job.xml: stray text 'stray' ignored."}},
        {"<job_duration/>", [](const VBOX_JOB& j) { return j.job_duration == 0; }, {}},
        // "nan" converts, but is no number: refused and logged once, its
        // element read whole.
        {"<job_duration>nan</job_duration><minimum_checkpoint_interval>NAN"
         "</minimum_checkpoint_interval><memory_size_mb>-nan</memory_size_mb>",
         [](const VBOX_JOB& j) {
             // A refused value leaves the field as it was, which is why the interval stays at its
             // default of 600 instead of turning to 0.
             return j.job_duration == 0 && j.minimum_checkpoint_interval == 600 &&
                    j.memory_size_mb == 0;
         },
         {not_a_number("job_duration", "nan"), not_a_number("minimum_checkpoint_interval", "NAN"),
          not_a_number("memory_size_mb", "-nan")}},
        {"<job_duration>inf</job_duration>",
         [](const VBOX_JOB& j) { return std::isinf(j.job_duration); }, {}},
        {"<os_name>a&lt;b</os_name>", [](const VBOX_JOB& j) { return j.os_name == "a<b"; }, {}},
    };
    for (const ElementCase& c : cases) {
        VBOX_JOB job;
        Strings log;
        std::string xml = std::string("<vbox_job>") + c.body + "</vbox_job>\n";
        // Every row expects 0: unknown elements, stray text and refused numbers are warnings and
        // do not fail the parse.
        EXPECT_EQ(parse_job(xml, job, log), 0) << c.body;
        EXPECT_TRUE(c.holds(job)) << c.body;
        EXPECT_EQ(log, c.log) << c.body;
    }
}

struct Rule {
    int host, guest;
    bool remote;
};

// Besides the three values, nports must be 0 in the stored rule. The count exists only to expand
// the element, so a rule that still carried it would not match.
bool operator==(const VBOX_PORT_FORWARD& a, const Rule& b) {
    return a.host_port == b.host && a.guest_port == b.guest && a.is_remote == b.remote &&
           a.nports == 0;
}

// The rules and messages expected from a single port_forward element, both in order.
struct PortCase {
    const char* body;  // the inside of port_forward
    std::vector<Rule> rules;
    Strings log;
};

TEST_F(VboxJobTest, PortForwardExpansion) {
    const std::string no_guest = "VBOX_PORT_FORWARD::parse(): unspecified guest port";
    const std::string no_host = "VBOX_PORT_FORWARD::parse(): unspecified host port";
    // Host and guest port advance together, so 3 ports from 8000 and 80 end at 8002 and 82. A
    // count of 0 gives one rule, a negative count gives none. A missing port is logged, but the
    // rule is kept and expanded from 0. The cut counts up to 65535 inclusive: from 65534 that
    // leaves 65535 - 65534 + 1 = 2 rules. A start already beyond the limit keeps just the rule as
    // written, so nothing is added to INT_MAX.
    const PortCase cases[] = {
        {"<host_port>8000</host_port><guest_port>80</guest_port><nports>3</nports>",
         {{8000, 80, false}, {8001, 81, false}, {8002, 82, false}},
         {}},
        {"<host_port>8000</host_port><guest_port>80</guest_port><nports>-1</nports>", {}, {}},
        {"<host_port>8000</host_port><guest_port>80</guest_port><nports>0</nports>",
         {{8000, 80, false}},
         {}},
        {"<is_remote/><host_port>8000</host_port><guest_port>80</guest_port>",
         {{8000, 80, true}},
         {}},
        {"<host_port>8000</host_port><nports>2</nports>",
         {{8000, 0, false}, {8001, 1, false}},
         {no_guest}},
        {"<guest_port>80</guest_port>", {{0, 80, false}}, {no_host}},
        {"<host_port>8000</host_port><guest_port>80</guest_port><note>x</note>",
         {{8000, 80, false}},
         {"VBOX_PORT_FORWARD::parse(): unexpected text note",
          "VBOX_PORT_FORWARD::parse(): unexpected text x",
          "VBOX_PORT_FORWARD::parse(): unexpected text /note"}},
        // A range never passes the highest TCP port; the rule as written stays.
        {"<host_port>65534</host_port><guest_port>80</guest_port><nports>5</nports>",
         {{65534, 80, false}, {65535, 81, false}},
         {"WARNING: port_forward of 5 ports from host port 65534 and guest port 80 passes port "
          "65535; cut to 2"}},
        {"<host_port>2147483647</host_port><guest_port>80</guest_port><nports>2</nports>",
         {{INT_MAX, 80, false}},
         {"WARNING: port_forward of 2 ports from host port 2147483647 and guest port 80 passes "
          "port 65535; cut to 1"}},
    };
    for (const PortCase& c : cases) {
        VBOX_JOB job;
        Strings log;
        std::string xml =
            std::string("<vbox_job><port_forward>") + c.body + "</port_forward></vbox_job>";
        // 0 is expected even where a port is missing: the failure of one port_forward element is
        // logged but does not fail the job.
        EXPECT_EQ(parse_job(xml, job, log), 0) << c.body;
        // Both lists are indexed below by the length of the expected one, so a difference in size
        // has to end the test here.
        ASSERT_EQ(job.port_forwards.size(), c.rules.size()) << c.body;
        for (size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_TRUE(job.port_forwards[i] == c.rules[i]) << c.body << " rule " << i;
        }
        EXPECT_EQ(log, c.log) << c.body;
    }
}

// A huge range cannot make the list grow without bound.
TEST_F(VboxJobTest, PortForwardListIsBounded) {
    // One such rule runs from port 1 to 60000, below the highest port, so it is not cut by itself;
    // only two together pass the limit on the list.
    std::string rule =
        "<port_forward><host_port>1</host_port><guest_port>1</guest_port><nports>60000</nports>"
        "</port_forward>";
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_job("<vbox_job>" + rule + rule + "</vbox_job>", job, log), 0);
    EXPECT_EQ(job.port_forwards.size(), 65536u);
    // The first rule fills 60000 places and leaves 65536 - 60000 = 5536 for the second, which
    // starts again at port 1 and so stops at 5536.
    EXPECT_EQ(job.port_forwards.back().host_port, 5536);
    // One warning covers all the dropped rules; a message for each would be thousands of lines.
    EXPECT_EQ(log, Strings{"WARNING: more than 65536 port forwarding rules; the rest are dropped"});
}

// Shows that parse() does not clear the record first: the list grows behind its earlier entry, and
// a scalar that the document does not mention keeps its value.
TEST_F(VboxJobTest, ParseAddsToTheRecord) {
    VBOX_JOB job;
    job.copy_to_shared = {"earlier"};
    job.os_name = "kept";
    Strings log;
    ASSERT_EQ(parse_job("<vbox_job><copy_to_shared>later</copy_to_shared></vbox_job>", job, log),
              0);
    EXPECT_EQ(job.copy_to_shared, (Strings{"earlier", "later"}));
    EXPECT_EQ(job.os_name, "kept");
}

TEST_F(VboxJobTest, MissingFileNamesTheResolvedPath) {
    // The order matters: the row without a file has to run before the next one writes a link file
    // into the same slot. The link's target is never created, so opening it fails and the log must
    // name the target, not the link.
    struct {
        const char* link_file;  // content of vbox_job.xml, or null for none
        const char* path;
    } cases[] = {
        {nullptr, "vbox_job.xml"},
        {"<soft_link>../project/job_9.xml</soft_link>\n", "../project/job_9.xml"},
    };
    for (const auto& c : cases) {
        if (c.link_file) write_file("vbox_job.xml", c.link_file);
        VBOX_JOB job;
        job.memory_size_mb = 77;
        Strings log;
        EXPECT_EQ(parse_slot_job(job, log), ERR_FOPEN) << c.path;
        EXPECT_EQ(log, Strings{std::string("VBOX_JOB::parse(): can't open job file ") + c.path});
        // 77 is no default, so finding it again proves that a failed open neither cleared nor
        // changed the record.
        EXPECT_EQ(job.memory_size_mb, 77) << c.path;
        EXPECT_EQ(job.vm_disk_controller_type, "ide") << c.path;
    }
}

TEST_F(VboxJobTest, LinkFileLeadsToTheProjectCopy) {
    // The directory has to exist before write_file() puts the job there. It lies beside the slot,
    // and the link file names it by the same relative path.
    fs::create_directory("../project");
    write_file("../project/job_1.xml", "<vbox_job><os_name>Linux</os_name></vbox_job>\n");
    write_file("vbox_job.xml", "<soft_link>../project/job_1.xml</soft_link>\n");
    VBOX_JOB job;
    Strings log;
    ASSERT_EQ(parse_slot_job(job, log), 0);
    EXPECT_EQ(job.os_name, "Linux");
}

TEST_F(VboxJobTest, BadDocumentsGive112) {
    // A wrong root is refused before its content is read, so the 8 never reaches memory_size_mb.
    // Input that ends inside a tag or inside a port_forward also gives the error, but the elements
    // completed before that point keep their values.
    struct {
        const char* xml;
        double memory;  // memory_size_mb afterwards
        const char* os;
    } cases[] = {
        {"<vbox_checkpoint><memory_size_mb>8</memory_size_mb></vbox_checkpoint>", 0, ""},
        {"memory_size_mb", 0, ""},
        {"", 0, ""},
        // Cut off: what was read before the end stays set.
        {"<vbox_job>\n<os_name>Linux</os_name>\n<memory_size_mb>512</memory_size_mb>\n<job_dur",
         512, "Linux"},
        {"<vbox_job><os_name>Linux</os_name><port_forward><host_port>8000</host_port>", 0,
         "Linux"},
    };
    for (const auto& c : cases) {
        VBOX_JOB job;
        Strings log;
        // The log is captured here but not compared; the return code and the two fields are what
        // these rows pin down.
        EXPECT_EQ(parse_job(c.xml, job, log), ERR_XML_PARSE) << c.xml;
        EXPECT_EQ(job.memory_size_mb, c.memory) << c.xml;
        EXPECT_EQ(job.os_name, c.os) << c.xml;
    }
}

// The reader's helpers work on any stream, so a record can be read from
// memory without a slot.
TEST(VboxJobStream, ParsesFromAStream) {
    char text[] = "<vbox_job><memory_size_mb>256</memory_size_mb></vbox_job>";
    // The length leaves out the array's terminating null byte, which would otherwise be read as
    // part of the document.
    FILE* f = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    VBOX_JOB job;
    EXPECT_EQ(job.parse(f), 0);
    EXPECT_EQ(job.memory_size_mb, 256);
    // parse() leaves the stream open, so closing it is the caller's task.
    fclose(f);
}

}  // namespace

// The full example job holds every element the parser knows, reads without
// a single warning, and the reference documents each element.
TEST_F(VboxJobTest, FullExampleHoldsEveryElementAndReadsCleanly) {
    // The build has to define this macro as a string. Tests run inside a slot, so a relative path
    // would be looked up there and not from the source tree.
    const std::string source = CORVANE_SOURCE_DIR;
    const std::string example = read_file(source + "/examples/vbox_job_full.xml");
    const std::string reference = read_file(source + "/docs/job-file.md");
    // An element added to vbox_job_elements() fails here until the example uses it and the
    // reference has a heading for it. The example must hold the bare tag, <name> or <name/>. The
    // heading must fill its whole line, so a longer name that merely starts the same way does not
    // count.
    for (const std::string& element : vbox_job_elements()) {
        EXPECT_TRUE(contains(example, "<" + element + ">") || contains(example, "<" + element + "/>"))
            << element;
        EXPECT_TRUE(contains(reference, "\n### " + element + "\n")) << element;
    }
    VBOX_JOB job;
    Strings log;
    EXPECT_EQ(parse_job(example, job, log), 0);
    EXPECT_EQ(log, Strings{});
    EXPECT_TRUE(job.unknown_elements.empty());
    EXPECT_TRUE(job.bad_values.empty());
    // These three values mirror the example file and have to change along with it.
    EXPECT_EQ(job.memory_size_mb, 2048);
    EXPECT_EQ(job.port_forwards.size(), 2u);
    EXPECT_EQ(job.intermediate_uploads.size(), 1u);
}
