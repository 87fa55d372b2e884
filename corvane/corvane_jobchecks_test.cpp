// The job mistakes found before anything is made, and the runs that are no
// task's: each case with the line it must produce.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "error_numbers.h"
#include "qemu/qemu_vm.h"
#include "test_support.h"
#include "vbox_ostypes.h"
#include "vbox_vboxmanage.h"
#include "vboxjob.h"

namespace {

using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

const char kHead[] =
    "<vbox_job>\n    <os_name>Linux26</os_name>\n    <memory_size_mb>256</memory_size_mb>\n";

// The job of `body` (after kHead), parsed in a slot of its own: the parse's
// result, and the job error it makes ("" for none).
struct Parsed {
    int rc;
    std::string mistake;
    std::string parse_error;
    std::string log;
};

// The slot comes first so that "vbox_job.xml" is written into it and disappears with it. Each call
// has its own slot and VM, so nothing carries over from one row to the next.
Parsed parse_in_slot(const std::string& text) {
    TempSlot slot("jobchecks_test");
    write_file("vbox_job.xml", text);
    vboxmanage::VBOX_VM vm;
    StderrCapture capture;
    Parsed p;
    // The qualified name calls the parser of VBOX_JOB itself, without virtual dispatch.
    p.rc = vm.VBOX_JOB::parse();
    // Values are checked only after a document that parsed. After a failed parse `mistake` stays
    // empty and `parse_error` tells what happened.
    p.mistake = p.rc == 0 ? vm.job_mistake() : "";
    p.parse_error = vm.parse_error;
    p.log = capture.text();
    return p;
}

TEST(JobMistakes, EachNamesItsElementAndTheFix) {
    struct Row {
        const char* name;
        std::string body;
        std::string mistake;  // "" for a job that is fine
    };
    const std::string shared = "    <enable_shared_directory/>\n";
    const std::string done = "    <completion_trigger_file>done</completion_trigger_file>\n";
    // The two halves meet in the row for the negative duration, whose message ends with this text.
    const std::string no_limit = "or 0 (or no <job_duration>) for a task without a time limit.";
    const std::vector<Row> rows = {
        {"plain job", shared + done, ""},
        {"negative duration", shared + done + "<job_duration>-100</job_duration>\n",
         "vbox_job.xml: <job_duration> is -100 seconds; give a number of seconds above 0, " +
             no_limit},
        {"zero duration means no time limit", "<job_duration>0</job_duration>\n", ""},
        {"empty duration means no time limit", "<job_duration/>\n", ""},
        {"duration that is no number stays a warning", "<job_duration>soon</job_duration>\n", ""},
        {"positive duration", "<job_duration>30</job_duration>\n", ""},
        {"completion file without the shared folder", done,
         "vbox_job.xml: <completion_trigger_file> is given without <enable_shared_directory/>: the "
         "guest cannot write the file, so the task could never see it; add "
         "<enable_shared_directory/>."},
        {"temporary exit file with a misspelt shared folder",
         "<enable_shared_directroy/>\n<temporary_exit_trigger_file>t</temporary_exit_trigger_file>"
         "\n",
         "vbox_job.xml: <temporary_exit_trigger_file> is given without "
         "<enable_shared_directory/>: the guest cannot write the file, so the task could never "
         "see it; <enable_shared_directroy/> on line 4 is no known element: write "
         "<enable_shared_directory/>."},
        {"shared folder off but no trigger", "<job_duration>30</job_duration>\n", ""},
        {"unknown guest type", shared + "<os_name>Linux99_64</os_name>\n",
         "vbox_job.xml: <os_name> 'Linux99_64' is no guest type that VirtualBox knows; did you "
         "mean 'Linux24_64'?"},
        {"guest type far from any", shared + "<os_name>Plan9</os_name>\n",
         "vbox_job.xml: <os_name> 'Plan9' is no guest type that VirtualBox knows (VBoxManage list "
         "ostypes shows them; a 64-bit guest's type ends in _64)."},
        {"guest type in another case", shared + "<os_name>ubuntu_64</os_name>\n", ""},
        {"no guest type: the tool's default", shared + "<os_name></os_name>\n", ""},
    };
    for (const Row& row : rows) {
        Parsed p = parse_in_slot(kHead + row.body + "</vbox_job>\n");
        // A mistake in a value is not a parse error: the result is 0 for every row, also for those
        // that expect a message.
        EXPECT_EQ(p.rc, 0) << row.name << p.log;
        EXPECT_EQ(p.mistake, row.mistake) << row.name;
    }
}

// A broken document names the place and the tag at fault, and is not
// taken for a mistake in a value.
TEST(JobMistakes, BrokenDocumentsSayWhere) {
    struct Row {
        const char* name;
        std::string text;
        std::string error;
    };
    // Columns count from 1 and point at the tag at fault. In the first row four blanks and the 14
    // characters of <job_duration> fill columns 1 to 18, "30" fills 19 and 20, and the end tag
    // starts at 21. When the input ends inside a value, the place is the start of that value:
    // after the 9 characters of <os_name>, column 10.
    const std::vector<Row> rows = {
        {"mismatched end tag", std::string(kHead) + "    <job_duration>30</job_durat>\n</vbox_job>",
         "vbox_job.xml: line 4, column 21: the end tag </job_durat> does not close <job_duration>"},
        {"mismatched end tag of a flag",
         std::string(kHead) + "<enable_network>1</enable_net>\n</vbox_job>",
         "vbox_job.xml: line 4, column 18: the end tag </enable_net> does not close "
         "<enable_network>"},
        {"end of file inside a value", std::string(kHead) + "<os_name>Linux",
         "vbox_job.xml: line 4, column 10: the input ends inside <os_name>"},
        {"end of file between elements", std::string(kHead),
         "vbox_job.xml: line 4, column 1: the file ends before </vbox_job>"},
        {"another root", "<?xml version=\"1.0\"?>\n<job>\n</job>\n",
         "vbox_job.xml: line 2, column 1: the root element is <job>, not <vbox_job>"},
        {"no element at all", "just text\n", "vbox_job.xml: the file holds no <vbox_job> element"},
    };
    for (const Row& row : rows) {
        Parsed p = parse_in_slot(row.text);
        EXPECT_EQ(p.rc, ERR_XML_PARSE) << row.name;
        EXPECT_EQ(p.parse_error, row.error) << row.name;
        // The log carries the same text as `parse_error`, with "ERROR: " before it and a full stop
        // after it.
        EXPECT_NE(p.log.find("ERROR: " + row.error + ".\n"), std::string::npos) << row.name << "\n"
                                                                                << p.log;
    }
}

TEST(JobMistakes, NearestWordIsALikelyMisspelling) {
    const std::vector<std::string> words = {"memory_size_mb", "job_duration", "os_name"};
    struct Row {
        const char* word;
        const char* nearest;
    };
    // An empty result means "nothing to suggest". That holds for words too far from the list, such
    // as "os" against "os_name", and also for a word that differs only in case, since it is not
    // misspelt. One letter too many ("job_durration") or one character missing ("osname") is near
    // enough.
    const Row rows[] = {
        {"memory_size_mbb", "memory_size_mb"},
        {"Memory_Size_MB", ""},  // the word itself
        {"job_durration", "job_duration"},
        {"osname", "os_name"},
        {"os", ""},
        {"disk", ""},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(nearest_word(r.word, words), r.nearest) << r.word;
    // An extremely long word must also come back without a suggestion.
    EXPECT_EQ(nearest_word(std::string(100000, 'a'), words), "");
}

// The backend's list is the simulator's: a job the simulator takes is one
// corvane lets through, and the other way round.
TEST(JobMistakes, GuestTypesAreThoseTheSimulatorKnows) {
    test_support::TempDir home("jobchecks_home");
    ASSERT_TRUE(home.ok());
    // The home directory is set for this one command only, so the simulator works in the temporary
    // directory. The single quotes keep paths with blanks in one piece for the shell that popen()
    // starts.
    const std::string command = "VBOX_USER_HOME='" + home.path("") +
                                "' '" VBOXMANAGE_SIM_DIR "/VBoxManage' -q list ostypes";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> listed;
    char line[512];
    while (fgets(line, sizeof line, out)) {
        std::string l = line;
        // Of each guest type only the "ID:" line is wanted; its other lines are skipped.
        if (l.compare(0, 4, "ID: ") != 0) continue;
        // The value is padded with blanks after the colon. The search starts at index 3, the first
        // blank, so "ID:   Linux26" gives "Linux26"; the loop below then takes the line feed and
        // blanks off the end.
        l = l.substr(l.find_first_not_of(' ', 3));
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        listed.push_back(l);
    }
    // pclose() waits for the command and returns its status, so a tool that is missing or fails
    // shows here and not just as a list that differs.
    EXPECT_EQ(pclose(out), 0);
    // Compares whole vectors, so the order and any duplicates must agree as well as the names.
    EXPECT_EQ(listed, vboxmanage::guest_os_types());
}

// Under QEMU the guest type only tells 64-bit from 32-bit: no name is
// refused, while the mistakes of the job itself still are.
TEST(JobMistakes, QemuTakesAnyGuestType) {
    qemu::VBOX_VM vm;
    vm.os_name = "Linux99_64";
    vm.enable_shared_directory = true;
    vm.completion_trigger_file = "done";
    EXPECT_EQ(vm.job_mistake(), "");
    // The same VM with one setting changed, so the message that follows is due to the shared
    // directory and not to the guest type.
    vm.enable_shared_directory = false;
    EXPECT_NE(vm.job_mistake().find("<completion_trigger_file> is given without"),
              std::string::npos);
}

TEST(NotASlot, OnlyARunWithoutClientIsRefused) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // `init_data` stands for a start by the client, and with it every row goes on, even
        // without a job file or with an option that is not known. `terminal` matters only for the
        // unknown option: the same "-V" is refused on a terminal and let through from a script.
        bool init_data, job, terminal;
        std::string line;  // "" when the run goes on
    };
    const std::string no_job =
        "corvane: no vbox_job.xml here, so this folder is no task slot; nothing was written (run "
        "corvane in a folder that holds a job, or see corvane --help).";
    const std::string typo =
        "corvane: unknown option '-V'; nothing was written (corvane --help lists the options).";
    // The value after an option is skipped, so "-V" behind --trickle is not judged. An argument
    // with a blank is quoted once more inside the message's own quotes, which gives the doubled
    // marks around -x y.
    const std::vector<Row> rows = {
        {"client's start", {"-V"}, true, false, true, ""},
        {"client's start with a job", {"--newer_option"}, true, true, true, ""},
        {"no job file", {}, false, false, false, no_job},
        {"no job file on a terminal", {"--trickle", "5"}, false, false, true, no_job},
        {"typo on a terminal", {"--trickle", "5", "-V"}, false, true, true, typo},
        {"typo from a script", {"-V"}, false, true, false, ""},
        {"known options on a terminal",
         {"--ncpus", "2", "--memory_size_mb", "512", "--vmimage", "1", "--register_only"},
         false,
         true,
         true,
         ""},
        {"a value is no option", {"--trickle", "-V"}, false, true, true, ""},
        {"quoted in the line",
         {"-x y"},
         false,
         true,
         true,
         "corvane: unknown option ''-x y''; nothing was written (corvane --help lists the "
         "options)."},
    };
    for (const Row& row : rows) {
        // argv[0] is the program's name, as in main(), so the options start at index 1. The casts
        // are needed because argv holds `char*`; the pointers stay valid because the strings
        // belong to `row`, which outlives this vector.
        std::vector<char*> argv = {const_cast<char*>("corvane")};
        for (const std::string& a : row.args) argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(not_a_slot(static_cast<int>(argv.size()), argv.data(), row.init_data, row.job,
                             row.terminal),
                  row.line)
            << row.name;
    }
}

}  // namespace
