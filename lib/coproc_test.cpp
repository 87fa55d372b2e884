/*
 * Exercises the coprocessor records and the COPROCS set that holds them by turning them into XML
 * and back, and checks the values derived on the way, such as peak speed, version numbers and free
 * memory. Most tests take one of two paths: a record is filled by hand or by fake() and its
 * written text is compared with a literal, or XML is parsed and the resulting fields are checked.
 * Several tests do both and require the second writing to equal the first. The literals and small
 * parse helpers at the top are shared, so a changed element order or number format shows up in
 * several tests at once. The remaining tests cover fixed limits: full tables, short buffers,
 * truncated documents and numbers too large for their field.
 */
#include "coproc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::MemoryDoc;
using test_support::StderrCapture;
using test_support::written;

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, because an empty string matches at each position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The last characters of `s`, as many as `end` has.
std::string ending(const std::string& s, const std::string& end) {
    // The size check comes first because the subtraction is unsigned: with a shorter `s` it would
    // wrap and substr would throw. Returning `s` whole instead lets the caller's comparison fail
    // with readable output.
    return s.size() < end.size() ? s : s.substr(s.size() - end.size());
}

// `xml` has to begin with the record's own start tag, since parse() takes over from the parser
// that after_start_tag() returns. The document lives only for this call, and the result is
// parse()'s own error code.
template <class Record>
int parse_into(Record& r, const std::string& xml) {
    MemoryDoc doc(xml);
    return r.parse(doc.after_start_tag());
}

// This record needs its own helper because its parse() is told which end tag to stop at: the same
// fields appear under coproc_opencl in a GPU and under opencl_cpu_info in a CPU.
int parse_device(OPENCL_DEVICE_PROP& d, const std::string& xml) {
    MemoryDoc doc(xml);
    return d.parse(doc.after_start_tag(), "/coproc_opencl");
}

int parse_coprocs(COPROCS& c, const std::string& inner) {
    return parse_into(c, "<coprocs>" + inner + "</coprocs>");
}

// The OpenCL block of the fake NVIDIA device: zeroes but the version.
const char kFakeOpenclBlock[] = R"(   <coproc_opencl>
      <name></name>
      <vendor></vendor>
      <vendor_id>0</vendor_id>
      <available>0</available>
      <half_fp_config>0</half_fp_config>
      <single_fp_config>0</single_fp_config>
      <double_fp_config>0</double_fp_config>
      <endian_little>0</endian_little>
      <execution_capabilities>0</execution_capabilities>
      <extensions></extensions>
      <global_mem_size>0</global_mem_size>
      <local_mem_size>0</local_mem_size>
      <max_clock_frequency>0</max_clock_frequency>
      <max_compute_units>0</max_compute_units>
      <opencl_platform_version></opencl_platform_version>
      <opencl_device_version>OpenCL 3.17</opencl_device_version>
      <opencl_driver_version></opencl_driver_version>
   </coproc_opencl>
)";

// Unlike the OpenCL block, this one is written without indentation. It appears once per device, so
// the fake device with a count of 2 needs it twice.
const char kPciZero[] = R"(<pci_info>
   <bus_id>0</bus_id>
   <device_id>0</device_id>
   <domain_id>0</domain_id>
</pci_info>
)";

// Head and body are kept apart because the request block, when asked for, is written between
// <have_opencl> and <peak_flops>.
const char kFakeNvidiaHead[] = R"(<coproc_cuda>
   <count>2</count>
   <name>Fake NVIDIA GPU</name>
   <available_ram>1073741824.000000</available_ram>
   <have_cuda>1</have_cuda>
   <have_opencl>1</have_opencl>
)";

// The peak speed follows from the other values here: 14 processors * 1.25e9 Hz * 8 * 3 = 4.2e11.
const char kFakeNvidiaBody[] = R"(   <peak_flops>420000000000.000000</peak_flops>
   <cudaVersion>5000</cudaVersion>
   <drvVersion>33620225</drvVersion>
   <totalGlobalMem>2147483648.000000</totalGlobalMem>
   <sharedMemPerBlock>100.000000</sharedMemPerBlock>
   <regsPerBlock>8</regsPerBlock>
   <warpSize>10</warpSize>
   <memPitch>10.000000</memPitch>
   <maxThreadsPerBlock>20</maxThreadsPerBlock>
   <maxThreadsDim>2 2 2</maxThreadsDim>
   <maxGridSize>10 10 10</maxGridSize>
   <clockRate>1250000</clockRate>
   <totalConstMem>10.000000</totalConstMem>
   <major>1</major>
   <minor>2</minor>
   <textureAlignment>1000.000000</textureAlignment>
   <deviceOverlap>0</deviceOverlap>
   <multiProcessorCount>14</multiProcessorCount>
)";

// drvVersion 33620225 is 0x02010101: driver 513.1.1.
COPROC_NVIDIA fake_nvidia() {
    COPROC_NVIDIA n;
    // The arguments are driver version, total memory, available memory and device count, as the
    // literals above show: 2 GiB in all, 1 GiB free, 2 devices.
    n.fake(0x02010101, 2147483648.0, 1073741824.0, 2);
    return n;
}

// Expected text for a fake device with 536870912 bytes of memory, which localRAM gives in
// megabytes: 536870912 / 1048576 = 512. The deeper indent of <atirt_detected/> is part of the
// exact match.
const char kAtiDevice[] = R"(<coproc_ati>
   <count>1</count>
   <name>foobar</name>
   <available_ram>268435456.000000</available_ram>
   <have_cal>1</have_cal>
   <have_opencl>0</have_opencl>
   <peak_flops>256000000000.000000</peak_flops>
   <CALVersion>1.4.3</CALVersion>
   <target>0</target>
   <localRAM>512</localRAM>
   <uncachedRemoteRAM>0</uncachedRemoteRAM>
   <cachedRemoteRAM>0</cachedRemoteRAM>
   <engineClock>50</engineClock>
   <memoryClock>0</memoryClock>
   <wavefrontSize>32</wavefrontSize>
   <numberOfSIMD>32</numberOfSIMD>
   <doublePrecision>0</doublePrecision>
   <pitch_alignment>0</pitch_alignment>
   <surface_alignment>0</surface_alignment>
   <maxResource1DWidth>0</maxResource1DWidth>
   <maxResource2DWidth>0</maxResource2DWidth>
   <maxResource2DHeight>0</maxResource2DHeight>
    <atirt_detected/>
</coproc_ati>
)";

// Serves both as input and as expected output, so its spacing and element order must match what
// write_xml() produces. One test also renames its tags to obtain the CPU form.
const char kAmdOpenclDevice[] = R"(   <coproc_opencl>
      <name>Tahiti</name>
      <vendor>Advanced Micro Devices, Inc.</vendor>
      <vendor_id>4098</vendor_id>
      <available>1</available>
      <half_fp_config>0</half_fp_config>
      <single_fp_config>190</single_fp_config>
      <double_fp_config>63</double_fp_config>
      <endian_little>1</endian_little>
      <execution_capabilities>1</execution_capabilities>
      <extensions>cl_khr_fp64 cl_amd_fp64</extensions>
      <global_mem_size>3221225472</global_mem_size>
      <local_mem_size>32768</local_mem_size>
      <max_clock_frequency>1000</max_clock_frequency>
      <max_compute_units>32</max_compute_units>
      <opencl_platform_version>OpenCL 1.2 AMD-APP (1348.5)</opencl_platform_version>
      <opencl_device_version>OpenCL 1.2 AMD-APP (1348.5)</opencl_device_version>
      <opencl_driver_version>1348.5 (VM)</opencl_driver_version>
   </coproc_opencl>
)";

TEST(CoprocTypes, NamesAndNumbers) {
    struct Row {
        const char* name;
        int num;
    };
    // The two directions are not inverses. "CUDA" and "NVIDIA" both give 1, which maps back only
    // to "NVIDIA", and "CPU" gives -1 although number 0 is shown as "CPU". Matching is
    // case-sensitive.
    const Row names[] = {{"CUDA", 1},       {"NVIDIA", 1}, {"ATI", 2},   {"intel_gpu", 3},
                         {"miner_asic", 4}, {"CPU", -1},   {"cuda", -1}, {"", -1}};
    for (const Row& r : names) EXPECT_EQ(coproc_type_name_to_num(r.name), r.num) << r.name;

    struct Type {
        int num;
        const char* xml;
        const char* shown;
    };
    // Numbers on both sides of the known range are included, up to INT_MAX, since they must give
    // "unknown" and not index past a table.
    const Type types[] = {{0, "CPU", "CPU"},
                          {1, "NVIDIA", "NVIDIA GPU"},
                          {2, "ATI", "AMD/ATI GPU"},
                          {3, "intel_gpu", "Intel GPU"},
                          {4, "miner_asic", "Miner ASIC"},
                          {5, "unknown", "unknown"},
                          {-1, "unknown", "unknown"},
                          {INT_MAX, "unknown", "unknown"}};
    for (const Type& t : types) {
        EXPECT_STREQ(proc_type_name_xml(t.num), t.xml) << t.num;
        EXPECT_STREQ(proc_type_name(t.num), t.shown) << t.num;
    }
}

TEST(CoprocWrite, ElementLayouts) {
    PCI_INFO pci;
    pci.bus_id = 1;
    pci.device_id = 2;
    pci.domain_id = 3;
    EXPECT_EQ(written([&](MIOFILE& o) { pci.write(o); }),
              "<pci_info>\n   <bus_id>1</bus_id>\n   <device_id>2</device_id>\n"
              "   <domain_id>3</domain_id>\n</pci_info>\n");

    // A generic record writes its delay as 0 by default, while the vendor records below start at
    // -1. The flag given to write_xml() decides whether the three request elements appear.
    COPROC generic;
    safe_strcpy(generic.type, "miner_asic");
    generic.count = 3;
    generic.req_secs = 1.5;
    generic.req_instances = 2;
    EXPECT_EQ(written([&](MIOFILE& o) { generic.write_xml(o, true); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n"
              "   <req_secs>1.500000</req_secs>\n   <req_instances>2.000000</req_instances>\n"
              "   <estimated_delay>0.000000</estimated_delay>\n</coproc>\n");
    EXPECT_EQ(written([&](MIOFILE& o) { generic.write_xml(o, false); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>3</count>\n</coproc>\n");

    COPROC_NVIDIA nvidia = fake_nvidia();
    EXPECT_EQ(written([&](MIOFILE& o) { nvidia.write_xml(o, false); }),
              std::string(kFakeNvidiaHead) + kFakeNvidiaBody + kFakeOpenclBlock + kPciZero +
                  kPciZero + "</coproc_cuda>\n");
    // With the request block, and then without pci_info blocks.
    EXPECT_EQ(written([&](MIOFILE& o) { nvidia.write_xml(o, true); }),
              std::string(kFakeNvidiaHead) +
                  "   <req_secs>0.000000</req_secs>\n   <req_instances>0.000000</req_instances>\n"
                  "   <estimated_delay>-1.000000</estimated_delay>\n" +
                  kFakeNvidiaBody + kFakeOpenclBlock + "</coproc_cuda>\n");

    // With have_opencl at 0 no <coproc_opencl> block is written, so the literal goes straight from
    // the sizes to the runtime flag.
    COPROC_ATI ati;
    ati.fake(536870912.0, 268435456.0, 1);
    ati.atirt_detected = true;
    EXPECT_EQ(written([&](MIOFILE& o) { ati.write_xml(o, false); }), kAtiDevice);

    COPROC_INTEL intel;
    intel.fake(1e9, 1000, 1);
    std::string text = written([&](MIOFILE& o) { intel.write_xml(o, true); });
    // Only the part before the OpenCL block is compared in full; from the block itself the memory
    // size is checked, then the closing lines. Those closing lines also show that no pci_info
    // follows when the request block is written.
    EXPECT_EQ(text.substr(0, text.find("   <coproc_opencl>")),
              "<coproc_intel_gpu>\n   <count>1</count>\n   <name>foobar</name>\n"
              "   <available_ram>1000.000000</available_ram>\n   <have_opencl>1</have_opencl>\n"
              "   <req_secs>0.000000</req_secs>\n   <req_instances>0.000000</req_instances>\n"
              "   <estimated_delay>-1.000000</estimated_delay>\n"
              "   <peak_flops>45000000000.000000</peak_flops>\n   <version>1.4.3</version>\n");
    EXPECT_NE(text.find("      <global_mem_size>1000000000</global_mem_size>\n"),
              std::string::npos);
    const std::string close = "   </coproc_opencl>\n</coproc_intel_gpu>\n";
    EXPECT_EQ(ending(text, close), close);
}

TEST(OpenclDevice, ParseAndWriteBack) {
    OPENCL_DEVICE_PROP d;
    ASSERT_EQ(parse_device(d, kAmdOpenclDevice), 0);
    EXPECT_STREQ(d.name, "Tahiti");
    EXPECT_EQ(d.vendor_id, 4098u);
    EXPECT_TRUE(d.available);
    EXPECT_EQ(d.global_mem_size, 3221225472ull);
    EXPECT_EQ(d.max_compute_units, 32);
    // The version is major * 100 + minor, so "OpenCL 1.2" gives 102. The driver revision is the
    // number in parentheses times 100: 1348.5 gives 134850. Neither has an element of its own;
    // both come from the device version text during parsing.
    EXPECT_EQ(d.device_version_int, 102);
    EXPECT_EQ(d.opencl_driver_revision, 134850);
    EXPECT_EQ(written([&](MIOFILE& o) { d.write_xml(o, "coproc_opencl", false); }),
              kAmdOpenclDevice);

    // These five fields are written only when the last argument of write_xml() is true, which is
    // why the earlier comparison did not contain them.
    d.device_num = 1;
    d.peak_flops = 2.5e12;
    d.opencl_available_ram = 1048576;
    d.opencl_device_index = 3;
    d.warn_bad_cuda = true;
    std::string with_runtime = written([&](MIOFILE& o) { d.write_xml(o, "coproc_opencl", true); });
    std::string base(kAmdOpenclDevice);
    const std::string close = "   </coproc_opencl>\n";
    // The closing tag is cut off the base text and put back after the added elements, so the test
    // also fixes their place: after the ordinary fields and in this order.
    EXPECT_EQ(with_runtime,
              base.substr(0, base.size() - close.size()) +
                  "      <device_num>1</device_num>\n"
                  "      <peak_flops>2500000000000.000000</peak_flops>\n"
                  "      <opencl_available_ram>1048576.000000</opencl_available_ram>\n"
                  "      <opencl_device_index>3</opencl_device_index>\n"
                  "      <warn_bad_cuda>1</warn_bad_cuda>\n" +
                  close);
    OPENCL_DEVICE_PROP again;
    ASSERT_EQ(parse_device(again, with_runtime), 0);
    EXPECT_EQ(again.device_num, 1);
    EXPECT_EQ(again.peak_flops, 2.5e12);
    EXPECT_EQ(again.opencl_device_index, 3);
    EXPECT_TRUE(again.warn_bad_cuda);

    // The vendor id is a 32-bit number: a wider one keeps its low bits.
    OPENCL_DEVICE_PROP wide;
    // 0x100001002 needs 33 bits. Dropping the top one leaves 0x1002, which is 4098. The input also
    // shows that hexadecimal with a 0x prefix is accepted.
    ASSERT_EQ(parse_device(wide,
                           "<coproc_opencl><vendor_id>0x100001002</vendor_id>"
                           "</coproc_opencl>"),
              0);
    EXPECT_EQ(wide.vendor_id, 0x1002u);
}

// Both numbers are read from the same version text but treat failure differently: a version that
// can't be read is an error and leaves the old value, while a missing revision is no error and
// stores 0.
TEST(OpenclDevice, VersionNumbers) {
    struct Row {
        const char* version;
        int version_result;
        int version_int;  // 7 stands for "left as it was"
        int revision;
    };
    // The last parenthesis counts: "(1.0) (12.345)" gives 12.345 * 100 = 1234.5, rounded to 1235.
    // A leading minus applies to the major part only, so -1.5 gives -1 * 100 + 5 = -95, and -0.004
    // rounds to 0. 30000000.0 fits an int by itself, but times 100 it does not, so it is refused
    // as well.
    const Row rows[] = {
        {"OpenCL 1.2 AMD-APP (1348.5)", 0, 102, 134850},
        {"OpenCL 2.0 (build date)", 0, 200, 0},
        {"OpenCL 1.1 CUDA", 0, 101, 0},
        {"OpenCL1.2", 0, 102, 0},
        {"OpenCL 3.0 (1.0) (12.345)", 0, 300, 1235},
        {"OpenCL 3.0 (", 0, 300, 0},
        {"(5.5)", ERR_NOT_FOUND, 7, 0},  // a "(" at the first byte opens nothing
        {"CUDA 1.2", ERR_NOT_FOUND, 7, 0},
        {"OpenCL x.1", ERR_NOT_FOUND, 7, 0},
        {"", ERR_NOT_FOUND, 7, 0},
        // Numbers that do not fit: refused, never undefined.
        {"OpenCL 99999999999.1 (1e300)", ERR_NOT_FOUND, 7, 0},
        {"OpenCL 30000000.0 (nan)", ERR_NOT_FOUND, 7, 0},
        {"OpenCL -1.5 (-0.004)", 0, -95, 0},
    };
    for (const Row& r : rows) {
        OPENCL_DEVICE_PROP d;
        safe_strcpy(d.opencl_device_version, r.version);
        // The starting values 7 and 99 make the outcome visible. A 7 afterwards means the version
        // was not touched; 99 is expected in no row, so the revision has to be overwritten each
        // time.
        d.device_version_int = 7;
        d.opencl_driver_revision = 99;
        EXPECT_EQ(d.get_device_version_int(), r.version_result) << r.version;
        EXPECT_EQ(d.device_version_int, r.version_int) << r.version;
        EXPECT_EQ(d.get_opencl_driver_revision(), 0) << r.version;
        EXPECT_EQ(d.opencl_driver_revision, r.revision) << r.version;
    }
}

TEST(CoprocPeakFlops, Formulas) {
    struct Row {
        const char* label;
        // Each row holds a function instead of a number, so that records of different types fit in
        // one table and the calculation runs only when the row is checked.
        std::function<double()> peak;
        double expected;
    };
    // Leaves the OpenCL fields at their defaults, so the result comes from the clock, the
    // processor count and the compute capability. With 2 processors the clock part is 2 * 1e9 =
    // 2e9.
    auto nvidia_clock = [](int major, int minor, int mp) {
        return [=] {
            COPROC_NVIDIA n;
            n.clockRate = 1000000;  // kHz: 1e9 Hz
            n.major = major;
            n.minor = minor;
            n.multiProcessorCount = mp;
            n.set_peak_flops();
            return n.peak_flops;
        };
    };
    auto with_opencl = [](auto record, int units, int mhz) {
        // `mutable` is needed because the lambda changes its own copy of the record. The copy is
        // made from a default record, so the vendor's own fields are unset and the speed has to
        // come from the OpenCL ones.
        return [=]() mutable {
            record.opencl_device.max_compute_units = units;
            record.opencl_device.max_clock_frequency = mhz;
            record.set_peak_flops();
            return record.peak_flops;
        };
    };
    auto ati_simd = [](int simd, int wavefront, int clock) {
        return [=] {
            COPROC_ATI a;
            a.numberOfSIMD = simd;
            a.wavefrontSize = wavefront;
            a.engineClock = clock;
            a.set_peak_flops();
            return a.peak_flops;
        };
    };
    // The factor after 2e9 depends on the compute capability; for 3.x it is 192 * 2, giving
    // 7.68e11. The OpenCL factors are 16, 80 and 8 by vendor. A product that is zero, or a
    // negative processor count, falls back to 5e10, or 4.5e10 for Intel. Negative units are not
    // caught: -1 * 1 * 16 as unsigned is 4294967296 - 16 = 4294967280.
    const Row rows[] = {
        {"nvidia 1.x", nvidia_clock(1, 3, 2), 2e9 * 8 * 3},
        {"nvidia 2.0", nvidia_clock(2, 0, 2), 2e9 * 32 * 2},
        {"nvidia 2.1", nvidia_clock(2, 1, 2), 2e9 * 48 * 2},
        {"nvidia 3.x", nvidia_clock(3, 5, 2), 7.68e11},
        {"nvidia 7.5", nvidia_clock(7, 5, 2), 2e9 * 128 * 2},
        {"nvidia negative count", nvidia_clock(3, 0, -1), 5e10},
        {"nvidia opencl", with_opencl(COPROC_NVIDIA(), 10, 1000), 10 * 1000 * 16 * 1e6},
        {"nvidia nothing", with_opencl(COPROC_NVIDIA(), 0, 1000), 5e10},
        // 32-bit unsigned products: 70000*70000*16 wraps to 1090588672.
        {"nvidia opencl wraps", with_opencl(COPROC_NVIDIA(), 70000, 70000), 1090588672e6},
        {"nvidia opencl wraps to 0", with_opencl(COPROC_NVIDIA(), 65536, 65536), 5e10},
        {"nvidia opencl negative units", with_opencl(COPROC_NVIDIA(), -1, 1), 4294967280e6},
        {"ati simd", ati_simd(32, 32, 50), 2.56e11},
        {"ati simd wraps", ati_simd(65536, 65536, 1), 5e10},
        {"ati opencl", with_opencl(COPROC_ATI(), 20, 800), 20 * 800 * 80 * 1e6},
        {"ati nothing", with_opencl(COPROC_ATI(), 0, 0), 5e10},
        {"intel opencl", with_opencl(COPROC_INTEL(), 24, 1150), 24 * 1150 * 8 * 1e6},
        {"intel opencl zero clock", with_opencl(COPROC_INTEL(), 24, 0), 4.5e10},
        {"intel nothing", with_opencl(COPROC_INTEL(), 0, 1150), 4.5e10},
    };
    for (const Row& r : rows) EXPECT_DOUBLE_EQ(r.peak(), r.expected) << r.label;
}

TEST(CoprocParse, CudaDeviceInSet) {
    // Leaves out <peak_flops> and <available_ram> on purpose, gives <maxGridSize> one number where
    // three are expected, and gives the second <pci_info> only a bus id.
    const std::string cuda = R"(<coproc_cuda>
   <count>2</count>
   <name>GeForce &amp; Co</name>
   <have_cuda>1</have_cuda>
   <cudaVersion>11020</cudaVersion>
   <drvVersion>30082049</drvVersion>
   <totalGlobalMem>4294967296</totalGlobalMem>
   <maxThreadsDim>1024 512 64</maxThreadsDim>
   <maxGridSize>7</maxGridSize>
   <clockRate>1000000</clockRate>
   <major>3</major>
   <minor>5</minor>
   <multiProcessorCount>2</multiProcessorCount>
   <pci_info><bus_id>1</bus_id><device_id>2</device_id><domain_id>3</domain_id></pci_info>
   <pci_info><bus_id>4</bus_id></pci_info>
</coproc_cuda>)";
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c, cuda), 0);
    // Two entries for one coprocessor, because entry 0 is the CPU that a set starts with.
    ASSERT_EQ(c.resource_count, 2);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_STREQ(c.entries[1].type, "NVIDIA");
    EXPECT_EQ(c.entries[1].count, 2);
    EXPECT_STREQ(c.nvidia.name, "GeForce & Co");
    EXPECT_EQ(c.nvidia.maxThreadsDim[0], 1024);
    EXPECT_EQ(c.nvidia.maxThreadsDim[1], 512);
    EXPECT_EQ(c.nvidia.maxThreadsDim[2], 64);
    EXPECT_EQ(c.nvidia.maxGridSize[0], 7);
    // Dimensions missing from the text become 0, so a single 7 reads as 7, 0, 0.
    EXPECT_EQ(c.nvidia.maxGridSize[1], 0);
    EXPECT_EQ(c.nvidia.pci_info[0].domain_id, 3);
    EXPECT_EQ(c.nvidia.pci_info[1].bus_id, 4);
    EXPECT_EQ(c.nvidia.estimated_delay, -1);
    // No peak speed and no free memory given: both are derived.
    EXPECT_DOUBLE_EQ(c.nvidia.peak_flops, 7.68e11);
    // Without a free-memory element the total memory is taken: 4294967296 bytes.
    EXPECT_EQ(c.nvidia.available_ram, 4294967296.0);

    std::string out = written([&](MIOFILE& o) { c.write_xml(o, false); });
    // The 28 characters are two lines of 14 each, newlines included. The set's tags are indented
    // by four spaces, the device tags not at all.
    EXPECT_EQ(out.substr(0, 28), "    <coprocs>\n<coproc_cuda>\n");
    EXPECT_NE(out.find("   <name>GeForce &amp; Co</name>\n"), std::string::npos);
    EXPECT_NE(out.find("   <maxThreadsDim>1024 512 64</maxThreadsDim>\n"), std::string::npos);
    EXPECT_NE(out.find("<pci_info>\n   <bus_id>4</bus_id>\n"), std::string::npos);
    // The CPU entry exists in memory only; writing skips it, so that reading the text back doesn't
    // add a second one.
    EXPECT_EQ(out.find("CPU"), std::string::npos);
    const std::string close = "</coproc_cuda>\n    </coprocs>\n";
    EXPECT_EQ(ending(out, close), close);

    // What was written reads back to the same text.
    COPROCS again;
    ASSERT_EQ(parse_into(again, out), 0);
    EXPECT_EQ(written([&](MIOFILE& o) { again.write_xml(o, false); }), out);
}

TEST(CoprocParse, AtiAndIntelDerivedFields) {
    struct Row {
        const char* cal_version;
        int cal_version_num;
    };
    // The number is major * 10000000 + minor * 10000 + revision, so 1.4.1848 gives 10000000 +
    // 40000 + 1848 = 10041848. Fewer than three parts give 0, and so does 300.0.0, whose
    // 3000000000 exceeds an int. A bad version does not make the parse fail.
    const Row rows[] = {{"1.4.1848", 10041848}, {"2.0.0", 20000000},     {"1.4", 0}, {"abc", 0},
                        {"300.0.0", 0},         {"-1.2.3", -9980000 + 3}};
    for (const Row& r : rows) {
        COPROC_ATI a;
        ASSERT_EQ(parse_into(a, std::string("<coproc_ati><CALVersion>") + r.cal_version +
                                    "</CALVersion><localRAM>512</localRAM></coproc_ati>"),
                  0)
            << r.cal_version;
        EXPECT_EQ(a.cal_version_num, r.cal_version_num) << r.cal_version;
        // localRAM is in megabytes while available_ram is in bytes, hence the factor 1048576. The
        // peak speed is the fallback, since the element names no SIMD units, wavefront size or
        // clock.
        EXPECT_EQ(a.available_ram, 512.0 * 1048576) << r.cal_version;
        EXPECT_EQ(a.peak_flops, 5e10) << r.cal_version;
    }

    COPROC_ATI given;
    ASSERT_EQ(parse_into(given,
                         "<coproc_ati><peak_flops>7</peak_flops><available_ram>9"
                         "</available_ram><doublePrecision>2</doublePrecision>"
                         "<amdrt_detected/></coproc_ati>"),
              0);
    // Values given in the text win over derived ones, however small they are. The flag
    // doublePrecision takes any nonzero number, here 2, as true.
    EXPECT_EQ(given.peak_flops, 7);
    EXPECT_EQ(given.available_ram, 9);
    EXPECT_TRUE(given.doublePrecision);
    EXPECT_TRUE(given.amdrt_detected);
    EXPECT_FALSE(given.atirt_detected);

    COPROC_INTEL intel;
    ASSERT_EQ(parse_into(intel,
                         "<coproc_intel_gpu><name>HD</name><coproc_opencl>"
                         "<global_mem_size>1073741824</global_mem_size>"
                         "<max_compute_units>24</max_compute_units>"
                         "<max_clock_frequency>1150</max_clock_frequency>"
                         "</coproc_opencl></coproc_intel_gpu>"),
              0);
    EXPECT_STREQ(intel.type, "intel_gpu");
    // This record takes its missing memory figure from the nested OpenCL block, and its speed as
    // well: 24 units * 1150 MHz * 8 * 1e6 = 2.208e11.
    EXPECT_EQ(intel.available_ram, 1073741824.0);
    EXPECT_DOUBLE_EQ(intel.peak_flops, 24 * 1150 * 8 * 1e6);
}

TEST(CoprocParse, GenericEntryAndDeviceNums) {
    COPROC c;
    ASSERT_EQ(parse_into(c,
                         "<coproc><type>miner_asic</type><count>3</count>"
                         "<device_nums>5  2 x 99999999999</device_nums><non_gpu>1</non_gpu>"
                         "</coproc>"),
              0);
    EXPECT_STREQ(c.type, "miner_asic");
    EXPECT_TRUE(c.non_gpu);
    // Repeated spaces count as one separator, a piece that isn't a number becomes 0, and one too
    // large for an int becomes INT_MAX. Slots that the text doesn't reach keep their own index,
    // which is why slot 4 holds 4 and slot 63 holds 63.
    const int expected[] = {5, 2, 0, INT_MAX, 4, 5, 6};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(c.device_nums[i], expected[i]) << i;
    EXPECT_EQ(c.device_nums[63], 63);

    std::string many;
    for (int i = 0; i < 70; ++i) many += std::to_string(100 + i) + " ";
    // Longer than the 255 bytes kept: the pieces within them are taken.
    ASSERT_GT(many.size(), 255u);
    COPROC m;
    ASSERT_EQ(
        parse_into(m, "<coproc><type>t</type><device_nums>" + many + "</device_nums></coproc>"), 0);
    EXPECT_EQ(m.device_nums[0], 100);
    // Each piece takes 4 bytes, so 63 of them fill 252 of the 255 bytes. The 3 left hold "163"
    // without its space, which is still a whole number and lands in slot 63, the last one.
    EXPECT_EQ(m.device_nums[63], 163);

    COPROC_REQ req;
    ASSERT_EQ(parse_into(req, "<coproc><type>NVIDIA</type><count>0.5</count></coproc>"), 0);
    EXPECT_STREQ(req.type, "NVIDIA");
    EXPECT_EQ(req.count, 0.5);
    // A request must name its type. The record still holds "NVIDIA" from the call before, and that
    // does not stand in for the missing element.
    EXPECT_EQ(parse_into(req, "<coproc><count>1</count></coproc>"), ERR_XML_PARSE);
}

TEST(CoprocParse, SetKeepsItsBounds) {
    // A coproc without a type is reported and left out.
    {
        COPROCS c;
        // The capture must exist before the parse, which writes the message. The set itself still
        // parses with result 0: one bad generic entry is dropped without failing the document.
        StderrCapture capture;
        ASSERT_EQ(parse_coprocs(c, "<coproc><count>2</count></coproc>"), 0);
        EXPECT_EQ(capture.text(), "failed to parse <coproc>: -112\n");
        EXPECT_EQ(c.resource_count, 1);
    }
    // Nine coprocessors: entries hold the CPU and the first seven.
    {
        std::string nine;
        for (int i = 1; i <= 9; ++i) {
            nine += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
        }
        COPROCS c;
        ASSERT_EQ(parse_coprocs(c, nine + "<coproc_cuda><count>1</count></coproc_cuda>"), 0);
        EXPECT_EQ(c.resource_count, MAX_RSC);
        EXPECT_STREQ(c.entries[7].type, "t7");
        EXPECT_EQ(c.nvidia.count, 1);  // read, with no entry left for it
        // Writing goes by the entries, not by the vendor members, so a vendor device that found no
        // free entry is missing from the output although c.nvidia was filled.
        EXPECT_EQ(written([&](MIOFILE& o) { c.write_xml(o, false); }).find("coproc_cuda"),
                  std::string::npos);
    }
    // More pci_info blocks than slots, and a count beyond them when writing.
    {
        std::string blocks;
        for (int i = 0; i < 70; ++i) {
            blocks += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
        }
        COPROCS c;
        ASSERT_EQ(parse_coprocs(c, "<coproc_cuda><count>100</count>" + blocks +
                                       "<name>after</name></coproc_cuda>"),
                  0);
        // Blocks beyond the 64 slots are read past and not stored. The <name> placed after them
        // shows that the parser kept its place in the text.
        EXPECT_EQ(c.nvidia.pci_info[63].bus_id, 63);
        EXPECT_STREQ(c.nvidia.name, "after");
        std::string out = written([&](MIOFILE& o) { c.write_xml(o, false); });
        size_t n = 0;
        for (size_t at = out.find("<pci_info>"); at != std::string::npos;
             at = out.find("<pci_info>", at + 1)) {
            ++n;
        }
        // The writer limits itself to the 64 slots, since the count of 100 comes straight from the
        // document and would otherwise run past the array.
        EXPECT_EQ(n, 64u);
    }
    // A vendor element cut short is cleared and not added.
    {
        COPROCS c;
        MemoryDoc doc("<coprocs><coproc_ati><name>x</name><coproc_opencl><name>y</name>");
        EXPECT_EQ(c.parse(doc.after_start_tag()), ERR_XML_PARSE);
        EXPECT_EQ(c.resource_count, 1);
        EXPECT_STREQ(c.ati.name, "");
        // Clearing a vendor record keeps its type, so the member can be used again without being
        // set up anew.
        EXPECT_STREQ(c.ati.type, "ATI");
    }
}

TEST(CoprocParse, EveryCutEndsInAnError) {
    COPROCS full;
    full.nvidia = fake_nvidia();
    full.add(full.nvidia);
    full.ati.fake(536870912.0, 268435456.0, 1);
    full.add(full.ati);
    full.intel.fake(1e9, 1000, 1);
    full.add(full.intel);
    COPROC asic;
    safe_strcpy(asic.type, "miner_asic");
    full.add(asic);
    // The request flag is true, so this text has no pci_info blocks; the cuts below therefore pass
    // through the request elements but not through those.
    const std::string text = written([&](MIOFILE& o) { full.write_xml(o, true); });
    // Each cut from just past "    <coprocs>" to just before the final ">".
    StderrCapture quiet;  // the cut generic entry reports itself
    const size_t start = strlen("    <coprocs>\n");
    // The text ends in ">" and a newline. The bound keeps n at size - 2 or less, because a cut
    // that lost only the newline would still be a complete document and parse without error.
    for (size_t n = start; n + 1 < text.size(); ++n) {
        COPROCS c;
        EXPECT_EQ(parse_into(c, text.substr(0, n)), ERR_XML_PARSE) << text.substr(0, n);
        ASSERT_LE(c.resource_count, MAX_RSC);
    }
    COPROCS c;
    ASSERT_EQ(parse_into(c, text), 0);
    // The CPU, three vendor devices and the generic one.
    EXPECT_EQ(c.resource_count, 5);
    EXPECT_EQ(written([&](MIOFILE& o) { c.write_xml(o, true); }), text);
}

TEST(Coprocs, AddAndClear) {
    COPROCS c;
    EXPECT_EQ(c.resource_count, 1);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    COPROC gpu;
    safe_strcpy(gpu.type, "NVIDIA");
    EXPECT_EQ(c.add(gpu), 0);
    // Entries are told apart by type, so a second "NVIDIA" is refused and the count stays as it
    // was.
    EXPECT_EQ(c.add(gpu), COPROCS_DUPLICATE_TYPE);
    COPROC cpu;
    safe_strcpy(cpu.type, "CPU");
    EXPECT_EQ(c.add(cpu), 0);  // the first entry is not compared
    // Three entries are in use here: the built-in CPU, the GPU and the added "CPU". Starting at 3
    // fills the set up to exactly MAX_RSC.
    for (int i = 3; i < MAX_RSC; ++i) {
        COPROC other;
        snprintf(other.type, sizeof other.type, "t%d", i);
        EXPECT_EQ(c.add(other), 0) << i;
    }
    // This type is also a duplicate, but the check for a full set comes first and decides the
    // result.
    EXPECT_EQ(c.add(gpu), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(c.resource_count, MAX_RSC);

    c.nvidia.count = 3;
    c.clear();
    EXPECT_EQ(c.resource_count, 1);
    // clear() also wipes entries beyond the new count, and gives the vendor members back their
    // type and their delay of -1.
    EXPECT_STREQ(c.entries[1].type, "");
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_STREQ(c.nvidia.type, "NVIDIA");
    EXPECT_EQ(c.nvidia.estimated_delay, -1);
}

TEST(Coprocs, FakeDevices) {
    COPROC_NVIDIA n = fake_nvidia();
    EXPECT_EQ(n.count, 2);
    EXPECT_EQ(n.device_nums[1], 1);
    // The fake version text is "OpenCL 3.17", so 3 * 100 + 17 = 317.
    EXPECT_EQ(n.opencl_device.device_version_int, 317);
    EXPECT_DOUBLE_EQ(n.peak_flops, 14 * 1.25e9 * 8 * 3);

    // More devices than device numbers: the numbers stop at the last slot.
    COPROC_ATI a;
    a.fake(1e18, 5, 100);
    EXPECT_EQ(a.count, 100);
    EXPECT_EQ(a.device_nums[63], 63);
    EXPECT_EQ(a.localRAM, INT_MAX);  // memory beyond an int of megabytes
    EXPECT_DOUBLE_EQ(a.peak_flops, 2.56e11);

    COPROC_INTEL i;
    i.fake(-1, 0, 1);
    // Converting a negative or too large double to an unsigned integer is undefined in C++, so the
    // size is held to the range: -1 gives 0 and 1e30 gives the largest value.
    EXPECT_EQ(i.opencl_device.global_mem_size, 0u);
    i.fake(1e30, 0, 1);
    EXPECT_EQ(i.opencl_device.global_mem_size, ULLONG_MAX);
}

TEST(Coprocs, Descriptions) {
    char buf[512];
    COPROC_NVIDIA n = fake_nvidia();
    n.description(buf, sizeof buf);
    // The driver number is split by bytes: the top two, 0x0201, are 513, and the other two give 1
    // and 1. Sizes are shown in megabytes and speed in units of 1e9, so 4.2e11 reads 420.
    EXPECT_STREQ(buf,
                 "Fake NVIDIA GPU (driver version 513.1.1, CUDA version 5.0, compute capability "
                 "1.2, 2048MB, 1024MB available, 420 GFLOPS peak)");
    n.drvVersion = 0;
    n.cudaVersion = 0;
    // A size of 40 leaves room for 39 characters and the terminator, and the expected text is
    // exactly 39 long. A driver version of 0 is shown as "unknown".
    n.description(buf, 40);
    EXPECT_STREQ(buf, "Fake NVIDIA GPU (driver version unknown");

    COPROC_ATI a;
    a.fake(536870912.0, 268435456.0, 1);
    a.description(buf, sizeof buf);
    EXPECT_STREQ(buf, "foobar (CAL version 1.4.3, 512MB, 256MB available, 256 GFLOPS peak)");

    OPENCL_DEVICE_PROP d;
    ASSERT_EQ(parse_device(d, kAmdOpenclDevice), 0);
    // The trailing space is deliberate: the descriptions below expect it gone, with the comma
    // right after "1.2".
    safe_strcpy(d.opencl_device_version, "OpenCL 1.2 ");
    d.opencl_available_ram = 1073741824.0;
    d.peak_flops = 4.1e12;
    d.device_num = 1;
    const char* inner =
        "Tahiti (driver version 1348.5 (VM), device version OpenCL 1.2, 3072MB, 1024MB available, "
        "4100 GFLOPS peak)";
    struct Row {
        int usage_state;
        const char* middle;
    };
    // State 2 adds no remark, while 0 and 1 each put a note between the device number and the
    // colon.
    const Row rows[] = {{2, ""}, {0, " (ignored by config)"}, {1, " (not used)"}};
    for (const Row& r : rows) {
        d.usage_state = r.usage_state;
        d.description(buf, sizeof buf, "AMD/ATI GPU");
        EXPECT_EQ(std::string(buf), std::string("OpenCL: AMD/ATI GPU 1") + r.middle + ": " + inner)
            << r.usage_state;
    }

    OPENCL_CPU_PROP cpu;
    safe_strcpy(cpu.platform_vendor, "Vendor");
    cpu.opencl_device = d;
    cpu.description(buf, sizeof buf);
    // The CPU form names the driver vendor and leaves out memory, speed and usage state, although
    // the copied device has all of them set.
    EXPECT_STREQ(buf,
                 "OpenCL CPU: Tahiti (OpenCL driver vendor: Vendor, driver version 1348.5 (VM), "
                 "device version OpenCL 1.2)");
    // A buffer of one byte has room for the terminator only.
    cpu.description(buf, 1);
    EXPECT_STREQ(buf, "");
}

TEST(Coprocs, SummaryString) {
    COPROCS c;
    char buf[256];
    c.summary_string(buf, sizeof buf);
    EXPECT_STREQ(buf, "");

    // The devices are set directly and not passed to add(): the summary looks at the vendor
    // members and their counts, not at the entries.
    c.nvidia = fake_nvidia();
    c.ati.fake(536870912.0, 268435456.0, 1);
    c.intel.fake(1073741824.0, 0, 1);
    c.intel.opencl_device.device_version_int = 120;
    c.summary_string(buf, sizeof buf);
    // Each bracket holds a label, name, count, memory in megabytes, a vendor version and the
    // OpenCL version number. The order is fixed, and the ATI part ends in 0 because that device
    // has no OpenCL version.
    EXPECT_STREQ(buf,
                 "[CUDA|Fake NVIDIA GPU|2|2048MB|33620225|317][CAL|foobar|1|512MB|1.4.3|0]"
                 "[INTEL|foobar|1|1024MB|1.4.3|120]");
    c.summary_string(buf, 10);
    EXPECT_STREQ(buf, "[CUDA|Fak");

    c.nvidia.totalGlobalMem = 1e300;  // beyond an int of megabytes
    c.ati.count = 0;
    c.intel.count = 0;
    c.summary_string(buf, sizeof buf);
    // A count of 0 removes a vendor's bracket altogether, and memory beyond an int of megabytes is
    // shown as INT_MAX.
    EXPECT_STREQ(buf, "[CUDA|Fake NVIDIA GPU|2|2147483647MB|33620225|317]");
}

TEST(OpenclCpuProp, ParseWriteAndMissingVendor) {
    const std::string text =
        "<opencl_cpu_prop>\n   <platform_vendor>Intel &amp; co</platform_vendor>\n" +
        replace_all(kAmdOpenclDevice, "coproc_opencl", "opencl_cpu_info") + "</opencl_cpu_prop>\n";
    OPENCL_CPU_PROP p;
    ASSERT_EQ(parse_into(p, text), 0) << text;
    EXPECT_STREQ(p.platform_vendor, "Intel & co");
    EXPECT_STREQ(p.opencl_device.name, "Tahiti");
    EXPECT_EQ(p.opencl_device.device_version_int, 102);
    EXPECT_EQ(written([&](MIOFILE& o) { p.write_xml(o); }), text);

    // `p` already has a vendor from the first parse, yet the call must fail: the element has to be
    // present in the text being read.
    EXPECT_EQ(parse_into(p,
                         "<opencl_cpu_prop><opencl_cpu_info><name>x</name></opencl_cpu_info>"
                         "</opencl_cpu_prop>"),
              ERR_XML_PARSE);
    // Here the inner block is never closed, so the outer end tag turns up while the inner parser
    // is still waiting for its own.
    EXPECT_EQ(parse_into(p,
                         "<opencl_cpu_prop><platform_vendor>v</platform_vendor>"
                         "<opencl_cpu_info><name>x</name></opencl_cpu_prop>"),
              ERR_XML_PARSE);
}

TEST(CoprocWrite, TextsAreEscaped) {
    COPROCS c;
    COPROC odd;
    // The type contains markup that, written as it stands, would end the element early and bring
    // in a count of 9. Reading back a count of 1 shows that it stayed plain text.
    safe_strcpy(odd.type, "a</type><count>9</count><type>b");
    odd.count = 1;
    c.add(odd);
    safe_strcpy(c.intel.name, "HD <5> & \xc3\xa9");
    c.intel.count = 1;
    c.add(c.intel);
    std::string out = written([&](MIOFILE& o) { c.write_xml(o, false); });
    EXPECT_NE(out.find("<type>a&lt;/type>&lt;count>9&lt;/count>&lt;type>b</type>"),
              std::string::npos);
    // "<" and "&" are replaced but ">" is left alone. Bytes outside ASCII are written one by one
    // as decimal references, so the two bytes 0xc3 0xa9 become 195 and 169, and reading restores
    // the same bytes.
    EXPECT_NE(out.find("<name>HD &lt;5> &amp; &#195;&#169;</name>"), std::string::npos);

    COPROCS again;
    ASSERT_EQ(parse_into(again, out), 0);
    EXPECT_STREQ(again.entries[1].type, odd.type);
    EXPECT_EQ(again.entries[1].count, 1);
    EXPECT_STREQ(again.intel.name, c.intel.name);

    // A text whose escaped form outgrows its field is cut to what the field
    // reads back, so the document stays readable.
    const std::string brackets(1023, '<');
    safe_strcpy(c.intel.opencl_device.extensions, brackets.c_str());
    // The OpenCL block, and with it the long extensions text, is written only when this flag is
    // set. Changes made to c.intel after add() still reach the output, because the writer uses the
    // member itself.
    c.intel.have_opencl = true;
    safe_strcpy(c.intel.version, std::string(49, '&').c_str());
    COPROCS cut;
    ASSERT_EQ(parse_into(cut, written([&](MIOFILE& o) { c.write_xml(o, false); })), 0);
    // Each "<" takes 4 bytes as "&lt;", and 255 of them make 1020, the most whole ones that fit in
    // 1023. Each "&" takes 5, so 9 make 45 and a tenth would pass 49. Cutting between whole
    // sequences keeps a half-written one out of the text.
    EXPECT_EQ(std::string(cut.intel.opencl_device.extensions), std::string(255, '<'));
    EXPECT_EQ(std::string(cut.intel.version), std::string(9, '&'));
    EXPECT_STREQ(cut.intel.name, c.intel.name);
}

}  // namespace
