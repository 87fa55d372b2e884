/*
 * Checks the reading, writing and copying of APP_INIT_DATA records by way of whole documents held
 * in strings. `parse` turns a string into a record and captures standard error on the way, `write`
 * turns a record back into a string, and most tests join the two into a round trip and compare
 * fields or texts. `doc` wraps a short body in the root element, while `fixture` loads the full
 * sample that the round-trip, truncation, re-reading and copy tests share. Each test builds its
 * own records, so the tests do not depend on their order.
 */
#include "app_ipc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::MemoryDoc;
using test_support::read_file;
using test_support::StderrCapture;

// Finds the file in testdata beside this source file, so the working directory does not matter
// when __FILE__ holds a path with a '/'. Without one, find_last_of gives npos, adding 1 wraps to
// 0, and the name becomes relative: "testdata/" plus `name`.
std::string fixture(const char* name) {
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/') + 1) + "testdata/" + name;
    return read_file(path);
}

// Parses `xml` from memory; `log` gets what went to standard error.
int parse(const std::string& xml, APP_INIT_DATA& aid, std::string* log = nullptr) {
    // The capture has to exist before the parser runs and be read after it, or messages would be
    // lost. `log` is overwritten even when nothing was printed, so a caller can use one string for
    // several parses without seeing older messages.
    MemoryDoc doc(xml);
    StderrCapture capture;
    int retval = parse_init_data_file(doc.file(), aid);
    std::string text = capture.text();
    if (log) *log = text;
    return retval;
}

// Takes a non-const record because write_init_data_file does. The check inside the lambda is an
// EXPECT, which does not stop the test, so the text written so far still comes back for the caller
// to compare.
std::string write(APP_INIT_DATA& aid) {
    return test_support::written_to_file(
        [&](FILE* f) { EXPECT_EQ(write_init_data_file(f, aid), 0); });
}

// A document holding `body` in its app_init_data element.
std::string doc(const std::string& body) {
    return "<app_init_data>\n" + body + "\n</app_init_data>\n";
}

using test_support::contains;

// The values of the full fixture that a reading must give, across every
// section of the file.
void expect_full_fixture_values(const APP_INIT_DATA& aid, const char* which) {
    // `which` names the parse in each failure message, since the same checks run on the record
    // read from the fixture and on the one read from its rewritten form.
    EXPECT_EQ(aid.major_version, 7) << which;
    EXPECT_EQ(aid.app_version, 708) << which;
    EXPECT_EQ(aid.userid, 1234567) << which;
    EXPECT_EQ(aid.hostid, 9876543) << which;
    EXPECT_STREQ(aid.app_name, "vbox_science") << which;
    EXPECT_STREQ(aid.acct_mgr_url, "https://manager.example.net/") << which;
    // The expected texts are the decoded ones: the written file holds this name as "Physik &amp;
    // Astronomie &lt;Uni>".
    EXPECT_STREQ(aid.team_name, "Physik & Astronomie <Uni>") << which;
    // The literal is split after \xa9 because a hex escape takes in all hex digits that follow,
    // and the next letter is an 'e'. The closing "&amp;" is part of the name itself, so the reader
    // must decode the file's "&amp;amp;" once and not twice.
    EXPECT_STREQ(aid.user_name,
                 "Ren\xc3\xa9"
                 "e O'Brien \"rob\" &amp;")
        << which;
    EXPECT_STREQ(aid.project_dir, "/var/lib/tavro-client/projects/science.example.org_vbox")
        << which;
    EXPECT_STREQ(aid.authenticator, "a4c123b1612dd272d1371c17149d4395") << which;
    EXPECT_STREQ(aid.result_name, "vbox_job_run_20240311_1733_000417_0_1") << which;
    // The string comparison below needs a non-null pointer. A failing ASSERT returns from this
    // helper only; the calling test goes on.
    ASSERT_NE(aid.project_preferences, nullptr) << which;
    // This text is stored raw, so "&amp;" stays encoded, unlike in the plain text fields. Of the
    // two line feeds after the start tag, one is put there by the element copy and the other comes
    // from the document.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<max_jobs>2</max_jobs>\n"
                 "<color_scheme>Tahiti &amp; Sunset</color_scheme>\n"
                 "    <nested><deeper>x</deeper></nested>\n</project_preferences>\n")
        << which;
    EXPECT_EQ(aid.shm_key, -1) << which;
    EXPECT_EQ(aid.slot, 3) << which;
    EXPECT_EQ(aid.client_pid, 2412) << which;
    // The writer prints doubles with "%f", six digits after the point, so a value with four
    // decimals comes through the second parse unchanged.
    EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 1834.5531) << which;
    EXPECT_TRUE(aid.using_sandbox) << which;
    EXPECT_FALSE(aid.vm_extensions_disabled) << which;
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 600) << which;
    // Both fractions differ from the 0 and 1 that parse_init_data_file sets before its loop, so a
    // field that was not read would show.
    EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0.25) << which;
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.75) << which;
    EXPECT_STREQ(aid.gpu_type, "NVIDIA") << which;
    EXPECT_EQ(aid.gpu_device_num, 1) << which;
    // Index 0 is a real value here: a cleared record holds -1.
    EXPECT_EQ(aid.gpu_opencl_dev_index, 0) << which;
    // This is 2^31, one more than a 32-bit signed int can hold; the field is a double.
    EXPECT_DOUBLE_EQ(aid.rsc_memory_bound, 2147483648.0) << which;
    EXPECT_DOUBLE_EQ(aid.computation_deadline, 1712345678.0) << which;
    EXPECT_TRUE(aid.vbox_window) << which;

    // parse_init_data_file ignores what the host and proxy parsers return, so a failure inside
    // those sections would show up in the values checked here rather than in its return code.
    const HOST_INFO& host = aid.host_info;
    EXPECT_EQ(host.timezone, 3600) << which;
    EXPECT_STREQ(host.domain_name, "workstation-17.lab.example.org") << which;
    EXPECT_STREQ(host.p_vendor, "ExampleVendor & Co") << which;
    // The spaces around "vmx" ask for a separate word in the list, not a part of a longer feature
    // name.
    EXPECT_TRUE(strstr(host.p_features, "fpu vme") && strstr(host.p_features, " vmx ")) << which;
    EXPECT_DOUBLE_EQ(host.m_nbytes, 33468788736.0) << which;
    EXPECT_STREQ(host.virtualbox_version, "7.0.14") << which;
    // A cleared record already counts 1, so the three GPU types bring it to 4 and take entries 1
    // to 3.
    EXPECT_EQ(host.coprocs.resource_count, 4) << which;
    EXPECT_STREQ(host.coprocs.entries[1].type, "NVIDIA") << which;
    EXPECT_STREQ(host.coprocs.entries[2].type, "ATI") << which;
    EXPECT_STREQ(host.coprocs.entries[3].type, "intel_gpu") << which;
    EXPECT_EQ(host.coprocs.nvidia.count, 2) << which;
    EXPECT_EQ(host.coprocs.nvidia.pci_info[1].bus_id, 2) << which;
    // The largest 32-bit signed value, which must be read without overflow.
    EXPECT_EQ(host.coprocs.nvidia.maxGridSize[0], 2147483647) << which;
    EXPECT_EQ(host.coprocs.nvidia.opencl_device.max_compute_units, 20) << which;
    EXPECT_EQ(host.coprocs.ati.cal_version_num, 10041848) << which;
    EXPECT_TRUE(host.coprocs.ati.atirt_detected) << which;
    EXPECT_EQ(host.coprocs.ati.opencl_device.opencl_driver_revision, 134850) << which;
    EXPECT_STREQ(host.coprocs.intel.name, "Intel Example Graphics") << which;
    EXPECT_EQ(host.opencl_cpu_prop_count, 2) << which;
    EXPECT_STREQ(host.opencl_cpu_prop[1].platform_vendor, "Example OpenCL Platform") << which;
    EXPECT_STREQ(host.opencl_cpu_prop[0].opencl_device.name, "Intel Example CPU @ 3.20GHz")
        << which;

    // The user name and the first password contain '&' and '<', so this section checks decoding as
    // well as the choice of fields.
    const PROXY_INFO& proxy = aid.proxy_info;
    EXPECT_TRUE(proxy.use_http_proxy) << which;
    EXPECT_TRUE(proxy.use_http_auth) << which;
    EXPECT_STREQ(proxy.http_server_name, "proxy.lab.example.org") << which;
    EXPECT_EQ(proxy.http_server_port, 3128) << which;
    EXPECT_EQ(proxy.socks_server_port, 1080) << which;
    EXPECT_STREQ(proxy.http_user_name, "lab&user") << which;
    EXPECT_STREQ(proxy.http_user_passwd, "s3cr<t") << which;
    EXPECT_STREQ(proxy.socks5_user_passwd, "s0cks-pa55") << which;

    // No venue is named, and the named venues of the file do not match: the
    // top-level values hold.
    const GLOBAL_PREFS& prefs = aid.global_preferences;
    EXPECT_STREQ(prefs.source_project, "https://science.example.org/vbox/") << which;
    EXPECT_DOUBLE_EQ(prefs.cpu_usage_limit, 80) << which;
    EXPECT_EQ(prefs.max_cpus, 6) << which;
    EXPECT_DOUBLE_EQ(prefs.max_bytes_sec_down, 204800) << which;
    EXPECT_DOUBLE_EQ(prefs.max_bytes_sec_up, 51200) << which;
    EXPECT_DOUBLE_EQ(prefs.ram_max_used_busy_fraction, 0.4) << which;
    EXPECT_DOUBLE_EQ(prefs.ram_max_used_idle_fraction, 1.0) << which;
    EXPECT_DOUBLE_EQ(prefs.cpu_time_prefs.start_hour, 8) << which;
    EXPECT_DOUBLE_EQ(prefs.cpu_time_prefs.end_hour, 22.5) << which;
    EXPECT_DOUBLE_EQ(prefs.net_time_prefs.end_hour, 6) << which;
    // The start hour is later than the end hour, and the reader keeps the pair as given: it
    // neither swaps nor rejects 18 to 8.
    const TIME_SPAN& monday = prefs.cpu_time_prefs.week.days[1];
    EXPECT_TRUE(monday.is_set) << which;
    EXPECT_DOUBLE_EQ(monday.start_hour, 18) << which;
    EXPECT_DOUBLE_EQ(monday.end_hour, 8) << which;
    EXPECT_TRUE(prefs.net_time_prefs.week.days[1].is_set) << which;
    EXPECT_DOUBLE_EQ(prefs.net_time_prefs.week.days[1].end_hour, 7) << which;
    // Day 6 is set for computing but not for the network, which shows that the two weekly tables
    // are filled independently.
    EXPECT_TRUE(prefs.cpu_time_prefs.week.days[6].is_set) << which;
    EXPECT_DOUBLE_EQ(prefs.cpu_time_prefs.week.days[6].end_hour, 17.25) << which;
    EXPECT_FALSE(prefs.net_time_prefs.week.days[6].is_set) << which;
    EXPECT_FALSE(prefs.cpu_time_prefs.week.days[3].is_set) << which;  // the work venue's
}

// The two written texts are compared with each other and not with the fixture, because the writer
// has its own element order and drops what the record does not know. Equal texts mean that nothing
// more is lost or changed after the first pass.
TEST(InitDataFile, FullFileSurvivesParseAndWriteTwice) {
    const std::string original = fixture("init_data_full.xml");
    ASSERT_FALSE(original.empty());

    APP_INIT_DATA first;
    std::string log;
    ASSERT_EQ(parse(original, first, &log), 0) << log;
    expect_full_fixture_values(first, "first parse");
    // The one element the record does not know is skipped with a message.
    EXPECT_TRUE(contains(log, "Unrecognized XML tag '<app_file>' in parse_init_data_file")) << log;
    const std::string write1 = write(first);

    APP_INIT_DATA second;
    ASSERT_EQ(parse(write1, second, &log), 0) << log;
    // An empty log means that the reader recognised all that the writer produced; an element name
    // that differed between the two would be reported as unrecognized.
    EXPECT_EQ(log, "");
    expect_full_fixture_values(second, "second parse");
    const std::string write2 = write(second);
    EXPECT_EQ(write1, write2);

    // The project preferences are written back exactly as they stood.
    const size_t start = original.find("<project_preferences>");
    // 23 is the length of the end tag, 22 characters, plus its line feed, so the extracted piece
    // includes the whole last line.
    const size_t end = original.find("</project_preferences>\n") + 23;
    EXPECT_TRUE(contains(write1, original.substr(start, end - start)));
    // The first and last positions agree only if the start tag occurs once, so the writer has not
    // wrapped the stored element in a second pair of tags.
    EXPECT_EQ(write1.find("<project_preferences>"), write1.rfind("<project_preferences>"));
    // User and team names go through xml_escape, which writes the bytes 0xc3 and 0xa9 as the
    // decimal references 195 and 169. The '&' of the literal "&amp;" is escaped again, giving
    // "&amp;amp;".
    EXPECT_TRUE(
        contains(write1, "<user_name>Ren&#195;&#169;e O'Brien \"rob\" &amp;amp;</user_name>\n"));
    EXPECT_TRUE(contains(write1, "<team_name>Physik &amp; Astronomie &lt;Uni></team_name>\n"));
    EXPECT_TRUE(contains(write1, "<coproc_cuda>"));
    EXPECT_TRUE(contains(write1, "<coproc_ati>"));
    EXPECT_TRUE(contains(write1, "<coproc_intel_gpu>"));
    EXPECT_TRUE(contains(write1, "<opencl_cpu_prop>"));
}

TEST(InitDataFile, ClearedRecordWritesItsFixedLayout) {
    APP_INIT_DATA aid;
    // The constructor has cleared the record already, so this also shows that clear can run twice
    // in a row: free accepts the null pointer left by the first run.
    aid.clear();
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    // clear leaves 0 here, while a parse starts from 1; the end of this test checks the other
    // case.
    EXPECT_EQ(aid.fraction_done_end, 0);
    EXPECT_EQ(aid.host_info.coprocs.resource_count, 1);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_DOUBLE_EQ(aid.global_preferences.cpu_usage_limit, 100);

    const std::string text = write(aid);
    // The text fields are empty and leave no element between hostid and shm_key. gpu_type is the
    // exception: it is written with write_text and appears even when empty.
    const std::string head =
        "<app_init_data>\n<major_version>0</major_version>\n<minor_version>0</minor_version>\n"
        "<release>0</release>\n<app_version>0</app_version>\n<userid>0</userid>\n"
        "<teamid>0</teamid>\n<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"
        "<client_pid>0</client_pid>\n<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>0</using_sandbox>\n<vm_extensions_disabled>0</vm_extensions_disabled>\n"
        "<user_total_credit>0.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>0.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>0.000000</fraction_done_end>\n<gpu_type></gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n<ncpus>0.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n<vbox_window>0</vbox_window>\n"
        "<host_info>\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Searching for an end tag together with the next start tag proves that the sections follow
    // each other with nothing in between. The contents of the sections are left open.
    const size_t proxy = text.find("</host_info>\n<proxy_info>\n");
    const size_t prefs = text.find("</proxy_info>\n<global_preferences>\n");
    EXPECT_NE(proxy, std::string::npos);
    EXPECT_NE(prefs, std::string::npos);
    EXPECT_LT(proxy, prefs);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // A file that gives no fraction_done_end reads it as 1.
    APP_INIT_DATA read_back;
    // parse_init_data_file sets the pair to 0 and 1 after clearing, so a task without the two
    // elements covers the whole progress range.
    ASSERT_EQ(parse(doc("<slot>2</slot>"), read_back), 0);
    EXPECT_EQ(read_back.fraction_done_end, 1);
    EXPECT_EQ(read_back.fraction_done_start, 0);
}

TEST(InitDataFile, TextsRoundTripWhateverTheyHold) {
    APP_INIT_DATA aid;
    safe_strcpy(aid.user_name, "A&B <C> \"D\" caf\xc3\xa9");
    // Text that already looks escaped must be escaped once more, or reading would turn it into
    // "x&y".
    safe_strcpy(aid.team_name, "x&amp;y");
    // Paths go through escape_markup, which changes '&' and '<' and keeps the two bytes of the
    // accented letter, whereas the user name above gets numeric references for the same bytes.
    safe_strcpy(aid.project_dir, "/srv/a&b<c/caf\xc3\xa9");
    // A work unit name built to close its element and replace the directory.
    safe_strcpy(aid.wu_name, "wu</wu_name><project_dir>/etc</project_dir><wu_name>");
    safe_strcpy(aid.gpu_type, "ATI & co");
    safe_strcpy(aid.authenticator, "k&y<1");

    const std::string text = write(aid);
    const char* lines[] = {
        "<user_name>A&amp;B &lt;C> \"D\" caf&#195;&#169;</user_name>\n",
        "<team_name>x&amp;amp;y</team_name>\n",
        "<project_dir>/srv/a&amp;b&lt;c/caf\xc3\xa9</project_dir>\n",
        "<wu_name>wu&lt;/wu_name>&lt;project_dir>/etc&lt;/project_dir>&lt;wu_name></wu_name>\n",
        "<gpu_type>ATI &amp; co</gpu_type>\n",
        "<authenticator>k&amp;y&lt;1</authenticator>\n",
    };
    for (const char* line : lines) EXPECT_TRUE(contains(text, line)) << line << text;

    APP_INIT_DATA back;
    ASSERT_EQ(parse(text, back), 0);
    EXPECT_STREQ(back.user_name, aid.user_name);
    EXPECT_STREQ(back.team_name, aid.team_name);
    // project_dir is written before wu_name, and the later of two elements wins. If the '<'
    // characters of the work unit name were not escaped, this field would read back as "/etc".
    EXPECT_STREQ(back.project_dir, aid.project_dir);
    EXPECT_STREQ(back.wu_name, aid.wu_name);
    EXPECT_STREQ(back.gpu_type, aid.gpu_type);
    EXPECT_STREQ(back.authenticator, aid.authenticator);
}

TEST(InitDataFile, EmptyTextsWriteNoElement) {
    APP_INIT_DATA aid;
    safe_strcpy(aid.symstore, "http://sym");
    const std::string text = write(aid);
    EXPECT_TRUE(contains(text, "<symstore>http://sym</symstore>\n"));
    // gpu_type is not in this list because its element is written even for an empty text.
    for (const char* name :
         {"<app_name>", "<acct_mgr_url>", "<project_preferences>", "<team_name>", "<user_name>",
          "<project_dir>", "<tavro_dir>", "<authenticator>", "<wu_name>", "<result_name>"}) {
        EXPECT_FALSE(contains(text, name)) << name;
    }
}

TEST(InitDataFile, LongTextsAreCutToTheirFields) {
    // 300 characters do not fit the 256-byte array, so 255 remain before the terminating zero;
    // likewise the 100 characters of gpu_type are cut to 63 for its array of 64.
    const std::string long_name(300, 'n');
    std::string escaped_name;
    for (int i = 0; i < 200; ++i) escaped_name += "&#233;";  // 1200 characters, 200 bytes
    APP_INIT_DATA aid;
    ASSERT_EQ(
        parse(doc("<app_name>" + long_name + "</app_name>\n<gpu_type>" + std::string(100, 'g') +
                  "</gpu_type>\n<user_name>" + escaped_name + "</user_name>\n<userid>5</userid>"),
              aid),
        0);
    EXPECT_EQ(std::string(aid.app_name), long_name.substr(0, 255));
    EXPECT_EQ(std::string(aid.gpu_type), std::string(63, 'g'));
    // The limit applies to the decoded text. The 1200 characters shrink to 200 bytes of 0xe9
    // (decimal 233) and fit whole; a cut at 255 characters before decoding would leave only 42
    // references.
    EXPECT_EQ(std::string(aid.user_name), std::string(200, '\xe9'));
    // Shows that the reader used up the overlong elements to their end tags and was in step again
    // for the next one.
    EXPECT_EQ(aid.userid, 5);
}

TEST(InitDataFile, ElementsInAnyOrderAndTheLastOfTwoWins) {
    APP_INIT_DATA aid;
    std::string log;
    ASSERT_EQ(parse(doc("<vbox_window/>\n<slot>4</slot>\n<mystery><slot>9</slot></mystery>\n"
                        "<major_version>1</major_version>\n<slot>5</slot>\n"
                        "<userid>12abc</userid>\n<hostid>3</hostid>"),
                    aid, &log),
              0);
    EXPECT_EQ(aid.slot, 5);
    // The empty element form, with no value, counts as true for a flag.
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.major_version, 1);
    EXPECT_EQ(aid.userid, 0);  // refused as a number; the element is passed over
    EXPECT_EQ(aid.hostid, 3);
    EXPECT_TRUE(contains(log, "Unrecognized XML tag '<mystery>' in parse_init_data_file")) << log;
}

TEST(InitDataFile, BadFilesGiveErrors) {
    // `message` does double duty: the loop also uses it to pick out the rows in which the start
    // tag was missing.
    struct Row {
        const char* label;
        std::string xml;
        int code;
        const char* message;  // expected on standard error, "" for none
    } rows[] = {
        {"empty", "", ERR_XML_PARSE, "no start tag in app init data"},
        {"other root", "<init_data><slot>1</slot></init_data>", ERR_XML_PARSE,
         "no start tag in app init data"},
        {"start tag only", "<app_init_data>", ERR_XML_PARSE, "parse_init_data_file: no end tag"},
        {"cut in a value", "<app_init_data>\n<slot>3</sl", ERR_XML_PARSE,
         "parse_init_data_file: no end tag"},
        {"cut in host info", "<app_init_data>\n<host_info>\n<p_ncpus>4</p_ncpus>\n", ERR_XML_PARSE,
         "parse_init_data_file: no end tag"},
        {"cut in proxy", "<app_init_data>\n<proxy_info>\n<http_server_name>p", ERR_XML_PARSE,
         "parse_init_data_file: no end tag"},
        {"cut in preferences", "<app_init_data>\n<global_preferences>\n<max_cpus>2</max_cpus>\n",
         ERR_XML_PARSE, ""},
        {"cut in project preferences", "<app_init_data>\n<project_preferences>\n<a>1</a>\n",
         ERR_XML_PARSE, ""},
    };
    for (const Row& row : rows) {
        APP_INIT_DATA aid;
        // A value that clear would reset to 0, so it tells whether the parser touched the record.
        aid.slot = 42;
        std::string log;
        EXPECT_EQ(parse(row.xml, aid, &log), row.code) << row.label;
        // The rows without a message are those in which a preferences reader failed: its error is
        // returned at once, before the main loop can print anything. After a cut in the host or
        // proxy section the loop goes on, meets the end of input and reports the missing end tag.
        if (*row.message) {
            EXPECT_TRUE(contains(log, row.message)) << row.label << ": " << log;
        } else {
            EXPECT_EQ(log, "") << row.label;
        }
        // Without the start tag the record is left as it was.
        if (strcmp(row.message, "no start tag in app init data") == 0) {
            EXPECT_EQ(aid.slot, 42) << row.label;
        }
    }
}

TEST(InitDataFile, AnyCutOfTheFullFileEndsInAnError) {
    const std::string original = fixture("init_data_full.xml");
    const size_t end = original.rfind("</app_init_data>");
    // If the end tag were not found, `end` would be npos and the loop below would run far past the
    // text.
    ASSERT_NE(end, std::string::npos);
    // Lengths 0, 97, 194 and so on sample the file instead of trying each byte. They stay below
    // `end`, so the closing tag is absent from each piece, and both a missing start tag and a
    // missing end tag give the same code.
    for (size_t len = 0; len < end; len += 97) {
        APP_INIT_DATA aid;
        EXPECT_EQ(parse(original.substr(0, len), aid), ERR_XML_PARSE) << len;
    }
}

// The authenticator and the proxy passwords must not reach standard error,
// however the element that holds them is broken.
TEST(InitDataFile, SecretsNeverReachTheLog) {
    // The marker also appears inside tag names such as SECRET1, because markup within a secret
    // makes the parser see part of it as a tag, and a message that names an unknown tag would
    // print it.
    struct Row {
        const char* label;
        std::string body;
    } rows[] = {
        {"attribute with a slash", "<authenticator kind=\"a/b\">SECRET</authenticator>"},
        {"two slashes", "<authenticator kind=\"a/b/c\">SECRET</authenticator>"},
        {"markup inside", "<authenticator>SEC<SECRET1>RET</SECRET1>SECRET</authenticator>"},
        {"empty element, then content", "<authenticator/>SECRET<SECRET2/></authenticator>"},
        {"value too long", "<authenticator>SECRET" + std::string(300000, 'x') + "</authenticator>"},
        {"no end tag", "<authenticator>SECRET<slot>2</slot>"},
        {"proxy with attribute slash",
         "<proxy_info a=\"/\"><http_user_passwd>SECRET</http_user_passwd>SECRET"
         "<SECRET3/></proxy_info>"},
        {"proxy password with markup",
         "<proxy_info><http_user_passwd>SE<SECRET4/>CRET</http_user_passwd></proxy_info>"},
    };
    for (const Row& row : rows) {
        APP_INIT_DATA aid;
        std::string log;
        // The return value is ignored on purpose: the rows damage the document in different ways,
        // and only what reaches the log matters here.
        parse(doc(row.body + "\n<hostid>77</hostid>"), aid, &log);
        EXPECT_FALSE(contains(log, "SECRET")) << row.label << ": " << log;
        // Catches a message that shows a middle or end piece of the 300000-character value, which
        // would not contain the marker.
        EXPECT_FALSE(contains(log, "xxxx")) << row.label;
    }
    // Stray text is reported, but only by its length.
    APP_INIT_DATA aid;
    std::string log;
    ASSERT_EQ(parse(doc("stray words\n<hostid>77</hostid>"), aid, &log), 0);
    // "stray words" is 5 + 1 + 5 = 11 bytes; the line feeds around it are not counted.
    EXPECT_TRUE(contains(log, "unexpected text in init_data.xml: [11 bytes not shown]")) << log;
    EXPECT_EQ(aid.hostid, 77);
}

TEST(InitDataFile, BrokenSecretElementsDoNotDerailTheRest) {
    // An "old" value comes first so that two outcomes can be told apart. A tag read as
    // "authenticator/", from an empty element or an attribute with one slash, empties the field; a
    // value refused because of markup inside leaves the earlier one.
    struct Row {
        const char* label;
        const char* body;
        const char* authenticator;  // after an earlier element gave "old"
    } rows[] = {
        {"well formed", "<authenticator>abc</authenticator>", "abc"},
        {"attributes", "<authenticator kind=\"x\">abc</authenticator>", "abc"},
        {"attribute with a slash", "<authenticator kind=\"a/b\">abc</authenticator>", ""},
        {"empty element", "<authenticator/>", ""},
        {"markup inside", "<authenticator>ab<i>c</i></authenticator>", "old"},
    };
    for (const Row& row : rows) {
        APP_INIT_DATA aid;
        ASSERT_EQ(parse(doc(std::string("<authenticator>old</authenticator>\n") + row.body +
                            "\n<hostid>77</hostid>"),
                        aid),
                  0)
            << row.label;
        EXPECT_STREQ(aid.authenticator, row.authenticator) << row.label;
        // For the empty element no end tag arrives to finish the passing-over of secret content.
        // The hostid element is still read, and reading it resets that state.
        EXPECT_EQ(aid.hostid, 77) << row.label;
    }
}

TEST(InitDataFile, ProjectPreferencesOfAnySizeAreOwned) {
    std::string big;
    // The loop builds 112780 bytes: 15 fixed characters per line plus the index twice, over 5000
    // lines. That is far beyond the 256-byte arrays of the other texts, so the element must be
    // held on the heap.
    for (int i = 0; i < 5000; ++i)
        big += "<pref" + std::to_string(i) + ">v</pref" + std::to_string(i) + ">\n";
    APP_INIT_DATA aid;
    // Given twice: the second is kept and the first released.
    ASSERT_EQ(parse(doc("<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                        "<project_preferences>\n" +
                        big + "</project_preferences>"),
                    aid),
              0);
    // Building a std::string from a null pointer is undefined, so the test has to stop here if
    // there is no text.
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_EQ(std::string(aid.project_preferences),
              "<project_preferences>\n\n" + big + "</project_preferences>\n");

    // A parse that fails in a second copy releases the first.
    EXPECT_EQ(parse(doc("<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                        "<project_preferences>\n<b>"),
                    aid),
              ERR_XML_PARSE);
    // A parse of a file without them leaves none.
    ASSERT_EQ(parse(doc("<slot>1</slot>"), aid), 0);
    // The text kept from the failed parse before is released by the clear that follows the start
    // tag.
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitDataFile, ProjectPreferencesSetByAProgramAreWrapped) {
    // The first two rows differ only in the final line feed, which the writer adds when it is
    // missing, so both read back alike. The third already has the stored form: the writer takes
    // off the line feed after the start tag and the reader puts it back, so the text does not
    // grow.
    struct Row {
        const char* text;
        const char* stored_after_reading;
    } rows[] = {
        {"<a>1</a>\n", "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"<a>1</a>", "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences>\n<a>1</a>\n</project_preferences>\n",
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
    };
    for (const Row& row : rows) {
        APP_INIT_DATA aid;
        // The record releases this pointer with free, so it must come from malloc or strdup, not
        // from new or a literal.
        aid.project_preferences = strdup(row.text);
        APP_INIT_DATA back;
        ASSERT_EQ(parse(write(aid), back), 0) << row.text;
        ASSERT_NE(back.project_preferences, nullptr) << row.text;
        EXPECT_STREQ(back.project_preferences, row.stored_after_reading) << row.text;
        APP_INIT_DATA again;
        ASSERT_EQ(parse(write(back), again), 0) << row.text;
        // One reading brings any of the texts into the stored form, and a further write and read
        // must leave it as it is.
        EXPECT_STREQ(again.project_preferences, back.project_preferences) << row.text;
    }
}

TEST(InitDataFile, ReadingAgainForgetsTheEarlierFile) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse(fixture("init_data_full.xml"), aid), 0);
    // Makes sure that there are coprocessors to forget; otherwise the count checked after the
    // second parse would prove nothing.
    ASSERT_EQ(aid.host_info.coprocs.resource_count, 4);
    ASSERT_EQ(parse(doc("<slot>1</slot>"), aid), 0);
    EXPECT_EQ(aid.host_info.coprocs.resource_count, 1);
    EXPECT_EQ(aid.host_info.opencl_cpu_prop_count, 0);
    // The source and time of the preferences are reset by init(); defaults() alone would let them
    // survive from the first file.
    EXPECT_STREQ(aid.global_preferences.source_project, "");
    EXPECT_EQ(aid.global_preferences.mod_time, 0);
    EXPECT_STREQ(aid.proxy_info.http_user_passwd, "");
    EXPECT_STREQ(aid.authenticator, "");
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.slot, 1);
}

TEST(InitDataCopy, CopiesAreDeepAndComplete) {
    APP_INIT_DATA original;
    ASSERT_EQ(parse(fixture("init_data_full.xml"), original), 0);
    // Comparing whole written texts covers the nested host, proxy and preference sections too. A
    // field left out of copy would show here if its fixture value differs from the cleared one.
    const std::string expected = write(original);

    APP_INIT_DATA constructed(original);
    ASSERT_NE(constructed.project_preferences, nullptr);
    // The texts are equal but the addresses must differ, or both destructors would free the same
    // block.
    EXPECT_NE(constructed.project_preferences, original.project_preferences);
    EXPECT_EQ(write(constructed), expected);

    APP_INIT_DATA assigned;
    assigned.project_preferences = strdup("<old/>");  // released by the assignment
    assigned = original;
    EXPECT_NE(assigned.project_preferences, original.project_preferences);
    EXPECT_EQ(write(assigned), expected);

    // Changing a copy leaves the original alone.
    assigned.project_preferences[1] = 'X';
    assigned.user_name[0] = 'X';
    assigned.host_info.coprocs.nvidia.count = 9;
    EXPECT_EQ(write(original), expected);
}

TEST(InitDataCopy, SelfAssignmentAndRecordsWithoutPreferences) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse(fixture("init_data_full.xml"), aid), 0);
    const std::string expected = write(aid);
    const char* prefs = aid.project_preferences;
    APP_INIT_DATA& same = aid;
    aid = same;
    // An unchanged address shows that copy returned before doing anything. Without that early
    // return it would free the text and then duplicate the freed memory.
    EXPECT_EQ(aid.project_preferences, prefs);
    EXPECT_EQ(write(aid), expected);

    APP_INIT_DATA none;
    none.slot = 8;
    // Assigning a record that has no text must release the one held here and leave null, not keep
    // the old preferences.
    aid = none;
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.slot, 8);
    EXPECT_EQ(write(aid), write(none));
    APP_INIT_DATA copied(none);
    EXPECT_EQ(copied.project_preferences, nullptr);
}

}  // namespace
