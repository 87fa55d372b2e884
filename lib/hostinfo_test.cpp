/*
 * Checks the XML element, the benchmark file and the choice of processor flags, mostly by
 * comparing whole outputs and reading them back. The record from small_host and the kSmallHost
 * texts describe the same host, so a value changed in one must change in the other. full_host
 * extends that record with coprocessors and OpenCL platforms for the round trip, persistent-only
 * and clear tests. Parse tests often preset fields with marker values, so that a field left alone
 * can be told from one that was read. The last test reads the running host's /proc/cpuinfo and
 * holds only on Linux.
 */
#include "hostinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::MemoryDoc;

// A host_info element read from memory: the reader is placed past the start
// tag, as the init data reader does before it hands over.
int parse_host(HOST_INFO& h, const std::string& text, bool persistent_only = false) {
    MemoryDoc doc(text);
    return h.parse(doc.after_start_tag(), persistent_only);
}

// The return value is checked inside the callback, so each use of this helper also confirms that
// write gives 0.
std::string written(const HOST_INFO& h, bool with_network_identity, bool with_coprocs) {
    return test_support::written(
        [&](MIOFILE& out) { EXPECT_EQ(h.write(out, with_network_identity, with_coprocs), 0); });
}

// m_swap, p_vm_extensions_disabled and the coprocessors are left as the constructor made them,
// which is why the expected body shows 0 for the first two.
HOST_INFO small_host() {
    HOST_INFO h;
    h.timezone = -18000;
    safe_strcpy(h.domain_name, "host.example");
    safe_strcpy(h.ip_addr, "10.0.0.2");
    safe_strcpy(h.host_cpid, "abc123");
    h.p_ncpus = 4;
    safe_strcpy(h.p_vendor, "AuthenticAMD");
    // Holds the characters that matter to escaping: the expected text has &amp; and &lt;, while >
    // stays as it is.
    safe_strcpy(h.p_model, "AMD & <Co>");
    safe_strcpy(h.p_features, "fpu svm");
    h.p_fpops = 1.5;
    h.p_iops = 2;
    h.p_membw = 3;
    h.p_calculated = 4;
    // 8 GiB, beyond 32 bits: it must come out in full digits, with no exponent.
    h.m_nbytes = 8589934592.0;
    h.m_cache = 524288;
    h.d_total = 100;
    h.d_free = 50;
    safe_strcpy(h.os_name, "Darwin");
    safe_strcpy(h.os_version, "10.13.6");
    safe_strcpy(h.product_name, "MacBookPro11,1");
    safe_strcpy(h.mac_address, "00:11:22:33:44:55");
    safe_strcpy(h.virtualbox_version, "5.2.44");
    return h;
}

// The expected output is cut into pieces in the order write emits them, so a test can leave out
// just the part that a flag or an empty field removes.
const char kSmallHostHead[] = "<host_info>\n    <timezone>-18000</timezone>\n";
const char kSmallHostIdentity[] =
    "    <domain_name>host.example</domain_name>\n    <ip_addr>10.0.0.2</ip_addr>\n";
// The raw string opens directly before the first line's indent, because those four blanks are part
// of the compared bytes.
const char kSmallHostBody[] = R"(    <host_cpid>abc123</host_cpid>
    <p_ncpus>4</p_ncpus>
    <p_vendor>AuthenticAMD</p_vendor>
    <p_model>AMD &amp; &lt;Co></p_model>
    <p_features>fpu svm</p_features>
    <p_fpops>1.500000</p_fpops>
    <p_iops>2.000000</p_iops>
    <p_membw>3.000000</p_membw>
    <p_calculated>4.000000</p_calculated>
    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>
    <m_nbytes>8589934592.000000</m_nbytes>
    <m_cache>524288.000000</m_cache>
    <m_swap>0.000000</m_swap>
    <d_total>100.000000</d_total>
    <d_free>50.000000</d_free>
    <os_name>Darwin</os_name>
    <os_version>10.13.6</os_version>
)";
// The lines that write drops when their field is empty. They stand apart from the body so both
// cases can be built from the same text.
const char kSmallHostOptional[] = R"(    <product_name>MacBookPro11,1</product_name>
    <mac_address>00:11:22:33:44:55</mac_address>
    <virtualbox_version>5.2.44</virtualbox_version>
)";
// A new record already holds one entry of type "CPU", yet the element is expected to be empty:
// that entry is not written.
const char kEmptyCoprocs[] = "    <coprocs>\n    </coprocs>\n";
const char kHostEnd[] = "</host_info>\n";

OPENCL_CPU_PROP opencl_cpu(const char* vendor) {
    OPENCL_CPU_PROP p;
    safe_strcpy(p.platform_vendor, vendor);
    safe_strcpy(p.opencl_device.name, "Intel(R) Core(TM) i7 CPU");
    // The round trip test expects this version to come back as device_version_int 102, from major
    // 1 and minor 2.
    safe_strcpy(p.opencl_device.opencl_device_version, "OpenCL 1.2 (Build 57)");
    safe_strcpy(p.opencl_device.opencl_driver_version, "1.2.0.57");
    // 16 GiB does not fit in 32 bits, so a narrower type anywhere on the way would show in the
    // round trip.
    p.opencl_device.global_mem_size = 17179869184ull;
    p.opencl_device.max_compute_units = 8;
    p.opencl_device.max_clock_frequency = 3400;
    p.opencl_device.available = true;
    return p;
}

// A host with every kind of coprocessor and two OpenCL CPU platforms.
HOST_INFO full_host() {
    HOST_INFO h = small_host();
    h.p_vm_extensions_disabled = true;
    h.coprocs.nvidia.fake(0x02010101, 4294967296.0, 4e9, 2);
    // Set on the second device, not the first, so the round trip shows that values belonging to a
    // later instance survive.
    h.coprocs.nvidia.pci_info[1].bus_id = 3;
    h.coprocs.add(h.coprocs.nvidia);
    h.coprocs.ati.fake(1073741824.0, 5e8, 1);
    h.coprocs.ati.atirt_detected = true;
    // The 1348.5 in this text is what the round trip test expects back as driver revision 134850.
    safe_strcpy(h.coprocs.ati.opencl_device.opencl_device_version, "OpenCL 1.2 AMD-APP (1348.5)");
    h.coprocs.ati.have_opencl = true;
    h.coprocs.add(h.coprocs.ati);
    h.coprocs.intel.fake(2147483648.0, 1e9, 1);
    // Added last, after the built-in CPU entry, nvidia and ati, so it is entry 3 of 4; the round
    // trip test relies on this order.
    h.coprocs.add(h.coprocs.intel);
    h.opencl_cpu_prop[0] = opencl_cpu("Intel(R) Corporation");
    h.opencl_cpu_prop[1] = opencl_cpu("Advanced Micro Devices, Inc.");
    h.opencl_cpu_prop_count = 2;
    return h;
}

// Moves on by one character after a match, so overlapping matches would count too; the tags and
// entities searched for here cannot overlap themselves.
size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(HostInfoWrite, LayoutAndOptionalLines) {
    HOST_INFO h = small_host();
    const std::string body = std::string(kSmallHostBody) + kSmallHostOptional;
    // Whole strings are compared, so order, indent and line ends are all part of what is fixed
    // here.
    EXPECT_EQ(written(h, true, true),
              kSmallHostHead + std::string(kSmallHostIdentity) + body + kEmptyCoprocs + kHostEnd);
    // With both flags off, only the identity lines and the coprocs element go; the optional lines
    // stay, as they depend on their content alone.
    EXPECT_EQ(written(h, false, false), kSmallHostHead + body + kHostEnd);

    h.product_name[0] = 0;
    h.mac_address[0] = 0;
    h.virtualbox_version[0] = 0;
    EXPECT_EQ(written(h, false, true),
              kSmallHostHead + std::string(kSmallHostBody) + kEmptyCoprocs + kHostEnd);

    // OpenCL CPU entries do not depend on with_coprocs: it is false in the next call, and the
    // entry must still appear.
    h.opencl_cpu_prop[0] = opencl_cpu("Intel");
    h.opencl_cpu_prop_count = 1;
    std::string one = written(h, false, false);
    EXPECT_EQ(occurrences(one, "<opencl_cpu_prop>"), 1u);
    // Fixes the place of the entry as well: directly before the end tag.
    EXPECT_NE(one.find("</opencl_cpu_prop>\n</host_info>\n"), std::string::npos);
    // A count beyond the array writes what the array holds.
    h.opencl_cpu_prop_count = 9;
    EXPECT_EQ(occurrences(written(h, false, false), "<opencl_cpu_prop>"),
              size_t{MAX_OPENCL_CPU_PLATFORMS});
}

TEST(HostInfoWrite, RoundTripGivesTheSameBytes) {
    const HOST_INFO h = full_host();
    const std::string first = written(h, true, true);
    // The reader leaves product_name and mac_address alone: they come back
    // only into a record that holds them already.
    HOST_INFO fresh;
    ASSERT_EQ(parse_host(fresh, first), 0);
    EXPECT_STREQ(fresh.product_name, "");
    EXPECT_STREQ(fresh.mac_address, "");
    HOST_INFO back;
    // Preset by hand because parse does not take these two; without them the second output would
    // lack two lines and the byte comparison would fail.
    safe_strcpy(back.product_name, h.product_name);
    safe_strcpy(back.mac_address, h.mac_address);
    ASSERT_EQ(parse_host(back, first), 0);
    // Covers each written field at once, but a field missing from write would be missing from both
    // texts. The direct checks below compare chosen fields with the source record for that reason.
    EXPECT_EQ(written(back, true, true), first);

    EXPECT_EQ(back.timezone, h.timezone);
    EXPECT_STREQ(back.domain_name, h.domain_name);
    EXPECT_STREQ(back.p_model, h.p_model);
    EXPECT_TRUE(back.p_vm_extensions_disabled);
    EXPECT_EQ(back.m_nbytes, h.m_nbytes);
    EXPECT_STREQ(back.virtualbox_version, h.virtualbox_version);
    // The built-in CPU entry plus nvidia, ati and intel.
    EXPECT_EQ(back.coprocs.resource_count, 4);
    EXPECT_STREQ(back.coprocs.entries[3].type, "intel_gpu");
    EXPECT_EQ(back.coprocs.nvidia.pci_info[1].bus_id, 3);
    EXPECT_EQ(back.coprocs.ati.opencl_device.opencl_driver_revision, 134850);
    EXPECT_EQ(back.opencl_cpu_prop_count, 2);
    EXPECT_STREQ(back.opencl_cpu_prop[1].platform_vendor, "Advanced Micro Devices, Inc.");
    EXPECT_EQ(back.opencl_cpu_prop[1].opencl_device.device_version_int, 102);

    // The record copies by value, as the init data record copies it.
    HOST_INFO copy = back;
    EXPECT_EQ(written(copy, true, true), first);
}

TEST(HostInfoWrite, TextsAreEscaped) {
    HOST_INFO h;
    safe_strcpy(h.p_vendor, "A&B<C");
    // Outside texts cannot smuggle elements into the record.
    safe_strcpy(h.host_cpid, "x</host_cpid><p_ncpus>99</p_ncpus><host_cpid>y");
    safe_strcpy(h.domain_name, "pc</domain_name><timezone>7</timezone><domain_name>");
    // Already looks escaped. Its & must be escaped again, giving &amp;amp;, or a reader would turn
    // the text into a different one.
    safe_strcpy(h.mac_address, "m&amp;</mac_address>");
    h.p_ncpus = 2;
    const std::string text = written(h, true, false);
    EXPECT_NE(text.find("    <p_vendor>A&amp;B&lt;C</p_vendor>\n"), std::string::npos);
    EXPECT_NE(text.find("    <host_cpid>x&lt;/host_cpid>&lt;p_ncpus>99&lt;/p_ncpus>&lt;host_cpid>"
                        "y</host_cpid>\n"),
              std::string::npos);

    HOST_INFO back;
    ASSERT_EQ(parse_host(back, text), 0);
    // Would be 99 if the markup inside host_cpid had been read as elements; likewise timezone
    // below would be 7.
    EXPECT_EQ(back.p_ncpus, 2);
    EXPECT_EQ(back.timezone, 0);
    EXPECT_STREQ(back.p_vendor, h.p_vendor);
    EXPECT_STREQ(back.host_cpid, h.host_cpid);
    EXPECT_STREQ(back.domain_name, h.domain_name);
    // Checked in the written text, since parse does not read mac_address back.
    EXPECT_NE(text.find("<mac_address>m&amp;amp;&lt;/mac_address></mac_address>"),
              std::string::npos);

    // A text is cut only where its escaped form would not fit the field it is
    // read back into, and never inside an entity.
    HOST_INFO wide;
    // p_vendor has 256 bytes, 255 without the terminator. Each & takes five bytes once escaped, so
    // 51 of them fill it exactly: 51 * 5 = 255. The plain text needs no escaping and passes whole.
    const std::string amps(255, '&'), plain(255, 'a');
    safe_strcpy(wide.p_vendor, amps.c_str());
    safe_strcpy(wide.p_model, plain.c_str());
    // Sixteen characters of four escaped bytes each make 64, which leaves no room for the
    // terminator in the 64-byte field. Fifteen make 60 and fit.
    safe_strcpy(wide.host_cpid, "<<<<<<<<<<<<<<<<");
    const std::string cut = written(wide, false, false);
    EXPECT_EQ(occurrences(cut, "&amp;"), 51u);
    EXPECT_EQ(occurrences(cut, "&lt;"), 15u);
    HOST_INFO cut_back;
    ASSERT_EQ(parse_host(cut_back, cut), 0);
    EXPECT_EQ(std::string(cut_back.p_vendor), std::string(51, '&'));
    EXPECT_EQ(std::string(cut_back.p_model), plain);
    EXPECT_EQ(std::string(cut_back.host_cpid), std::string(15, '<'));
}

TEST(HostInfoParse, ValuesAsStored) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(h,
                         "<host_info>\n"
                         "  <p_fpops>-3.5</p_fpops><p_iops>-1</p_iops><p_membw>-0</p_membw>\n"
                         "  <p_calculated>-4</p_calculated>\n"
                         "  <p_features>FPU VMX SSE2 Hypervisor \xc3\x89</p_features>\n"
                         "  <p_vm_extensions_disabled/>\n"
                         "</host_info>"),
              0);
    // The benchmark values lose their sign: -3.5 is stored as 3.5 and -1 as 1.
    EXPECT_EQ(h.p_fpops, 3.5);
    EXPECT_EQ(h.p_iops, 1);
    // -0 compares equal to 0, so only the sign bit can show that it was cleared.
    EXPECT_FALSE(std::signbit(h.p_membw));
    // p_calculated is read as a plain number, not as a benchmark result, and keeps its sign.
    EXPECT_EQ(h.p_calculated, -4);
    // The last two bytes are an upper case letter in UTF-8. They must come through unchanged, as
    // only ASCII letters are lowered.
    EXPECT_STREQ(h.p_features, "fpu vmx sse2 hypervisor \xc3\x89");
    // An empty element with no value counts as true.
    EXPECT_TRUE(h.p_vm_extensions_disabled);
}

TEST(HostInfoParse, OverlongTextsAreCutToTheirFields) {
    std::string amps;
    // Seventy entities are 350 bytes of input but only 70 characters of text. Cutting before
    // unescaping would leave about 12 of them in the 64-byte field instead of 63.
    for (int i = 0; i < 70; ++i) amps += "&amp;";
    HOST_INFO h;
    ASSERT_EQ(parse_host(h, "<host_info><host_cpid>" + amps + "</host_cpid><p_features>" +
                                std::string(1100, 'F') + "</p_features><virtualbox_version>" +
                                std::string(300, 'v') +
                                "</virtualbox_version><timezone>3</timezone></host_info>"),
              0);
    // Each value is unescaped, then cut; the whole element is consumed.
    EXPECT_EQ(std::string(h.host_cpid), std::string(63, '&'));
    EXPECT_EQ(std::string(h.p_features), std::string(1023, 'f'));
    EXPECT_EQ(std::string(h.virtualbox_version), std::string(255, 'v'));
    // Comes after the overlong texts, so a reader that stopped in the middle of one would not
    // reach it.
    EXPECT_EQ(h.timezone, 3);
}

TEST(HostInfoParse, PersistentOnlyTakesTheBenchmarkFields) {
    const std::string text = written(full_host(), true, true);
    HOST_INFO h;
    // The markers differ from the values in the text (4 processors, timezone -18000 and so on), so
    // an unwanted overwrite cannot pass unnoticed.
    h.timezone = 11;
    safe_strcpy(h.os_name, "kept");
    safe_strcpy(h.domain_name, "kept");
    h.p_ncpus = 12;
    h.m_nbytes = 13;
    h.d_free = 14;
    ASSERT_EQ(parse_host(h, text, true), 0);
    // Taken.
    EXPECT_EQ(h.p_fpops, 1.5);
    EXPECT_EQ(h.p_iops, 2);
    EXPECT_EQ(h.p_membw, 3);
    EXPECT_EQ(h.p_calculated, 4);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.host_cpid, "abc123");
    // Left as they were.
    EXPECT_EQ(h.timezone, 11);
    EXPECT_STREQ(h.os_name, "kept");
    EXPECT_STREQ(h.domain_name, "kept");
    EXPECT_EQ(h.p_ncpus, 12);
    EXPECT_EQ(h.m_nbytes, 13);
    EXPECT_EQ(h.d_free, 14);
    EXPECT_STREQ(h.p_model, "");
    EXPECT_STREQ(h.virtualbox_version, "");
    // Still just the CPU entry of a new record: the three coprocessors in the text were not taken.
    EXPECT_EQ(h.coprocs.resource_count, 1);
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);

    // Reads the same text in full, to show that the skipped elements were there and that the flag
    // alone made the difference.
    HOST_INFO all;
    ASSERT_EQ(parse_host(all, text, false), 0);
    EXPECT_EQ(all.timezone, -18000);
    EXPECT_EQ(all.coprocs.resource_count, 4);
}

TEST(HostInfoParse, StrayTextUnknownElementsAndUnreadFields) {
    HOST_INFO h;
    safe_strcpy(h.product_name, "before");
    safe_strcpy(h.mac_address, "before");
    h.p_ncpus = 3;
    // The input mixes bare text, an unknown element with an attribute, a value that is no number,
    // and the two elements parse does not take. None of them may end the parse.
    ASSERT_EQ(parse_host(h,
                         "<host_info>stray text<extra a=\"1\"><timezone>7</timezone>"
                         "<p_ncpus>x</p_ncpus></extra>timezone"
                         "<product_name>p</product_name><mac_address>m</mac_address>"
                         "</host_info>"),
              0);
    // An unknown element's inner elements are met one by one.
    EXPECT_EQ(h.timezone, 7);
    // "x" does not convert, so the earlier 3 stays.
    EXPECT_EQ(h.p_ncpus, 3);
    EXPECT_STREQ(h.product_name, "before");
    EXPECT_STREQ(h.mac_address, "before");
}

TEST(HostInfoParse, CutInputIsAnError) {
    HOST_INFO h;
    EXPECT_EQ(parse_host(h, "<host_info><timezone>5</timezone><os_name>x"), ERR_XML_PARSE);
    // Values read before the input ended are kept; the error does not roll the record back.
    EXPECT_EQ(h.timezone, 5);

    HOST_INFO small = small_host();
    small.opencl_cpu_prop[0] = opencl_cpu("Intel");
    small.opencl_cpu_prop_count = 1;
    const std::string text = written(small, true, true);
    // Each cut from just past "<host_info>" to just before the final ">".
    for (size_t n = 12; n + 1 < text.size(); ++n) {
        HOST_INFO cut;
        EXPECT_EQ(parse_host(cut, text.substr(0, n)), ERR_XML_PARSE) << text.substr(0, n);
        // Depending on the cut, the entry may or may not have been completed, so both 0 and 1 are
        // right here.
        ASSERT_LE(cut.opencl_cpu_prop_count, 1);
    }
}

TEST(HostInfoParse, OpenclCpuEntriesStayWithinTheArray) {
    // Builds one entry. An empty vendor leaves out platform_vendor altogether, and the test relies
    // on such an entry being refused; inside adds elements within the device part.
    auto entry = [](const std::string& vendor, const std::string& inside = "") {
        return "<opencl_cpu_prop>" +
               (vendor.empty() ? "" : "<platform_vendor>" + vendor + "</platform_vendor>") +
               "<opencl_cpu_info><name>" + vendor + " cpu</name>" + inside +
               "</opencl_cpu_info></opencl_cpu_prop>";
    };
    HOST_INFO h;
    // Six entries: one that fails, four that fill the array, and one too many, which carries a
    // timezone that must not reach the host.
    ASSERT_EQ(parse_host(h, "<host_info>" + entry("") + entry("v1") + entry("v2") + entry("v3") +
                                entry("v4") + entry("v5", "<timezone>9</timezone>") +
                                "</host_info>"),
              0);
    ASSERT_EQ(h.opencl_cpu_prop_count, MAX_OPENCL_CPU_PLATFORMS);
    // The failed first entry was reused by the next one.
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "v1");
    // v1 to v4 occupy slots 0 to 3, so the failed entry cost no slot.
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "v4");
    EXPECT_STREQ(h.opencl_cpu_prop[3].opencl_device.name, "v4 cpu");
    // The fifth was read whole and dropped.
    EXPECT_EQ(h.timezone, 0);

    // A count out of range stores nothing.
    HOST_INFO odd;
    // Nothing stops a caller from setting a negative count. The entry is then read into a spare,
    // and neither the count nor the array changes.
    odd.opencl_cpu_prop_count = -3;
    ASSERT_EQ(parse_host(odd, "<host_info>" + entry("v") + "</host_info>"), 0);
    EXPECT_EQ(odd.opencl_cpu_prop_count, -3);
    EXPECT_STREQ(odd.opencl_cpu_prop[0].platform_vendor, "");
}

TEST(HostInfo, ConstructionAndClear) {
    // Starts from a filled record, so each zero or empty value below is the work of
    // clear_host_info and not of the constructor.
    HOST_INFO h = full_host();
    h.clear_host_info();
    EXPECT_EQ(h.timezone, 0);
    EXPECT_STREQ(h.p_model, "");
    EXPECT_EQ(h.p_fpops, 0);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.virtualbox_version, "");
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);
    // The coprocessors and the OpenCL entries' contents stay.
    EXPECT_EQ(h.coprocs.resource_count, 4);
    EXPECT_STREQ(h.opencl_cpu_prop[1].platform_vendor, "Advanced Micro Devices, Inc.");

    HOST_INFO fresh;
    // The coprocessor list of a new record is not empty: it starts with the CPU entry.
    EXPECT_EQ(fresh.coprocs.resource_count, 1);
    EXPECT_STREQ(fresh.coprocs.entries[0].type, "CPU");
    EXPECT_STREQ(fresh.opencl_cpu_prop[3].platform_vendor, "");
    EXPECT_EQ(fresh.opencl_cpu_prop_count, 0);
    EXPECT_STREQ(fresh.host_cpid, "");
}

// The benchmark file.

std::string benchmarks_written(const HOST_INFO& h) {
    return test_support::written_to_file([&](FILE* f) { EXPECT_EQ(h.write_cpu_benchmarks(f), 0); });
}

int parse_benchmarks(HOST_INFO& h, const std::string& text) {
    MemoryDoc doc(text);
    return h.parse_cpu_benchmarks(doc.file());
}

TEST(CpuBenchmarks, WriteAndReadBack) {
    HOST_INFO h;
    h.p_fpops = 2.5e9;
    h.p_iops = 7.25e9;
    h.p_membw = 1e9;
    h.p_calculated = 1234.5;
    h.m_cache = 262144;
    h.p_ncpus = 8;  // not part of the file
    const std::string text = benchmarks_written(h);
    // Large values must be printed in full digits: 2.5e9 becomes 2500000000.000000.
    EXPECT_EQ(text,
              "<cpu_benchmarks>\n"
              "    <p_fpops>2500000000.000000</p_fpops>\n"
              "    <p_iops>7250000000.000000</p_iops>\n"
              "    <p_membw>1000000000.000000</p_membw>\n"
              "    <p_calculated>1234.500000</p_calculated>\n"
              "    <m_cache>262144.000000</m_cache>\n"
              "</cpu_benchmarks>\n");
    HOST_INFO back;
    EXPECT_EQ(parse_benchmarks(back, text), 0);
    // Writing again and comparing the text checks all five values together.
    EXPECT_EQ(benchmarks_written(back), text);
    EXPECT_EQ(back.p_ncpus, 0);
}

TEST(CpuBenchmarks, LinesThatAreRefusedOrIgnored) {
    struct Row {
        const char* label;
        std::string file;
        double fpops, iops, membw, calculated, cache;  // 9: unchanged
    };
    // Several times the 256-byte line buffer, so fgets hands it over in pieces. The tag in that
    // row stands at the start of its line and so falls whole into the first piece.
    const std::string long_line(1000, 'x');
    // The "h" that opens some files is a throwaway first line, which the reader drops unseen. The
    // out of range row needs both checks in the reader: 1e999 and 1e-999 are range errors, while
    // inf and nan convert without one.
    const Row rows[] = {
        {"empty file", "", 9, 9, 9, 9, 9},
        {"first line is never read", "<p_fpops>1</p_fpops>\n<p_iops>2</p_iops>\n", 9, 2, 9, 9, 9},
        {"not finite or out of range",
         "h\n<p_fpops>inf</p_fpops>\n<p_iops>nan</p_iops>\n<p_membw>1e999</p_membw>\n"
         "<p_calculated>-inf</p_calculated>\n<m_cache>1e-999</m_cache>\n",
         9, 9, 9, 9, 9},
        {"no number", "h\n<p_fpops>x</p_fpops>\n<p_iops></p_iops>\n", 9, 9, 9, 9, 9},
        {"refused value, next tag on the line",
         "h\n<p_fpops>nan</p_fpops><p_iops>7</p_iops><m_cache>8</m_cache>\n", 9, 7, 9, 9, 9},
        {"stops at the end tag", "h\n<p_iops>3</p_iops>\n</cpu_benchmarks>\n<m_cache>4</m_cache>\n",
         9, 3, 9, 9, 9},
        {"start tag lines ignored",
         "h\n<cpu_benchmarks><p_fpops>5</p_fpops>\n<p_membw> 6.5 </p_membw>\n", 9, 9, 6.5, 9, 9},
        {"long lines", "h\n" + long_line + "\n<p_calculated>12</p_calculated>" + long_line + "\n",
         9, 9, 9, 12, 9},
        {"no final newline", "h\n<m_cache>16", 9, 9, 9, 9, 16},
    };
    for (const Row& r : rows) {
        HOST_INFO h;
        // 9 is the marker for a field that was not touched, so no row uses it as a value to be
        // read.
        h.p_fpops = h.p_iops = h.p_membw = h.p_calculated = h.m_cache = 9;
        EXPECT_EQ(parse_benchmarks(h, r.file), 0) << r.label;
        EXPECT_EQ(h.p_fpops, r.fpops) << r.label;
        EXPECT_EQ(h.p_iops, r.iops) << r.label;
        EXPECT_EQ(h.p_membw, r.membw) << r.label;
        EXPECT_EQ(h.p_calculated, r.calculated) << r.label;
        EXPECT_EQ(h.m_cache, r.cache) << r.label;
    }
}

}  // namespace

namespace {

// The first processor's flags, whichever way the kernel writes them.
TEST(HostCpuFeatures, FlagsOfTheFirstProcessor) {
    // cpuinfo is the input text and flags the expected result, empty when no line matches.
    struct Row {
        const char* label;
        std::string cpuinfo;
        std::string flags;
    };
    // In the first row the second processor has fewer flags, so taking its line or joining both
    // would show. The row with Features first fixes the priority of "flags" over position in the
    // text.
    const std::vector<Row> rows = {
        {"x86, two processors",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu VMX sse2\nbugs\t\t: "
         "spectre\n\nprocessor\t: 1\nflags\t\t: fpu\n",
         "fpu vmx sse2"},
        {"arm", "processor\t: 0\nFeatures\t: fp asimd evtstrm\nCPU part\t: 0xd0c\n",
         "fp asimd evtstrm"},
        {"x86 flags win over Features", "Features: a\nflags: b\n", "b"},
        {"a name that only starts like flags", "flagsx : no\nvmx flags : no\n", ""},
        {"empty flags line", "flags\t\t:\n", ""},
        {"no line end", "flags : svm", "svm"},
        {"nothing", "", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(cpuinfo_features(r.cpuinfo), r.flags) << r.label;
}

// On Linux the features come from /proc/cpuinfo, bounded by the field.
TEST(HostCpuFeatures, ReadFromTheRunningHost) {
    std::string cpuinfo;
    ASSERT_EQ(read_file_string("/proc/cpuinfo", cpuinfo), 0);
    char features[1024];
    std::string source;
    ASSERT_EQ(get_host_cpu_features(features, sizeof features, source), 0);
    EXPECT_EQ(source, "/proc/cpuinfo");
    // The expected value comes from cpuinfo_features itself, so this checks the reading and the
    // cut to 1023 characters, not the choice of the line.
    EXPECT_EQ(std::string(features), cpuinfo_features(cpuinfo).substr(0, sizeof features - 1));
    // One byte longer than the size passed below: the fifth is a guard that must still be x
    // afterwards.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    ASSERT_EQ(get_host_cpu_features(small, 4, source), 0);
    // With size 4, three characters and the terminator fit.
    EXPECT_EQ(std::string(small), cpuinfo_features(cpuinfo).substr(0, 3));
    EXPECT_EQ(small[4], 'x');
}

}  // namespace
