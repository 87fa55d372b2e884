/*
 * Reads descriptions of processors and OpenCL devices from XML, fills in figures the text left
 * out, and writes them back as XML or as one-line texts. COPROCS::parse hands each known child
 * element to its vendor member or to a plain COPROC and appends the result to entries; writing
 * walks entries and goes back to the vendor members for their full figures. A parse method starts
 * just after its opening tag and reads through its closing tag, failing when the input ends first.
 * Missing peak speeds and memory sizes are worked out at the closing tag, because elements may
 * come in any order.
 */
#include "coproc.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "util.h"

namespace {

// For the fields of an outer element; the OpenCL device block nested in one uses the deeper indent
// below.
const char kIndent[] = "   ";
const char kDeviceIndent[] = "      ";

// Processor type table.

struct ProcType {
    const char* xml_name;
    const char* display_name;
};
// Indexed by the PROC_TYPE_ numbers, so the rows must stay in the order of those constants. A new
// type needs a row here and, to be recognised in XML, a line in coproc_type_name_to_num.
constexpr ProcType kProcTypes[NPROC_TYPES] = {
    {"CPU", "CPU"},
    {"NVIDIA", "NVIDIA GPU"},
    {"ATI", "AMD/ATI GPU"},
    {"intel_gpu", "Intel GPU"},
    {"miner_asic", "Miner ASIC"},
};

// Conversions that never leave the range of their result: the values come
// from outside, and an out-of-range conversion would be undefined.

int clamp_to_int(double x) {
    // NaN has to go first: both comparisons below are false for it, so it would reach the cast. In
    // range, the cast cuts towards zero, and 3e9 gives INT_MAX.
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(x);
}

unsigned long long clamp_to_ull(double x) {
    // Written as a negation so that NaN takes this way out too, together with zero and the
    // negative numbers.
    if (!(x > 0)) return 0;
    // 2^64, the first double beyond the range.
    if (x >= 18446744073709551616.0) return ULLONG_MAX;
    return static_cast<unsigned long long>(x);
}

// atoi, but a number beyond int gives the nearest int instead of undefined
// behaviour.
int atoi_clamped(const char* s) {
    // On overflow strtol itself returns the end of the range of long, which the two tests then
    // bring down to int: "99999999999" gives 2147483647. Text without a number gives 0.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// One "%d" of a scanf format at p: white space, an optional sign, digits.
// Advances p past it. False when there are no digits or the number does not
// fit an int (which scanf leaves undefined).
bool scan_int(const char*& p, int& v) {
    // The scan works on a copy, so p and v change only on success.
    const char* s = p;
    while (is_ascii_space(static_cast<unsigned char>(*s))) ++s;
    const char* start = s;
    if (*s == '+' || *s == '-') ++s;
    // Without this test, strtol would return 0 and report no error for an empty text or a lone
    // sign.
    if (*s < '0' || *s > '9') return false;
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long l = strtol(start, &end, 10);
    if (errno != 0 || l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    p = end;
    return true;
}

// The "%d.%d" pieces of a version at p.
bool scan_version_pair(const char*& p, int& a, int& b) {
    // On failure p may have moved and a may be set, so callers use the results only when this
    // returns true. Leading blanks are skipped: " 3.17" gives 3 and 17.
    if (!scan_int(p, a) || *p != '.') return false;
    ++p;
    return scan_int(p, b);
}

// "%d.%d.%d" at the start of s.
bool scan_version_triple(const char* s, int& a, int& b, int& c) {
    // Here s is this function's own copy of the pointer, so the caller's text position does not
    // move. "1.4.3" gives 1, 4 and 3, and whatever follows the third number is ignored.
    if (!scan_version_pair(s, a, b) || *s != '.') return false;
    ++s;
    return scan_int(s, c);
}

// Stores a long long result into an int field only when it fits.
bool store_if_int(long long x, int& field) {
    // The argument is a long long so that callers can compute a product first and have it checked
    // here. When it does not fit, the field keeps its old value.
    if (x < INT_MIN || x > INT_MAX) return false;
    field = static_cast<int>(x);
    return true;
}

// Peak speed from an OpenCL device: the integer factors multiply as 32-bit
// unsigned numbers, so a product too large wraps instead of overflowing.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& d, uint32_t flops_per_clock) {
    uint32_t units = static_cast<uint32_t>(d.max_compute_units);
    uint32_t mhz = static_cast<uint32_t>(d.max_clock_frequency);
    // The clock is in MHz, hence the factor 1e6, applied as a double after the 32-bit product. 16
    // units at 1000 MHz with 8 operations per clock give 128000, so 1.28e11. The wrap sets in once
    // the product reaches 2^32.
    return static_cast<double>(units * mhz * flops_per_clock) * 1e6;
}

// A peak speed that is not above zero (or not a number) means the device's
// figures told nothing; the default stands in.
double peak_or_default(double x, double fallback) { return x > 0 ? x : fallback; }

// "maxThreadsDim" and "maxGridSize": three integers separated by blanks.
// Missing pieces are 0.
void parse_triple(const char* text, int (&v)[3]) {
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        // p is null once no further blank was found. "512 64" gives 512 and 64, and then 0 for the
        // last value.
        if (!p) {
            v[i] = 0;
            continue;
        }
        v[i] = atoi_clamped(p);
        p = strchr(p, ' ');
        if (p) ++p;
    }
}

// Element lines "<indent><name>value</name>".
template <size_t N>
void put_text(MIOFILE& out, const char* indent, const char* name, const char (&value)[N]) {
    // The value is taken as an array reference, so its size stays part of its type; a plain char
    // pointer does not fit this parameter.
    write_text_element(out, indent, name, value);
}
void put_int(MIOFILE& out, const char* indent, const char* name, int value) {
    out.printf("%s<%s>%d</%s>\n", indent, name, value, name);
}
void put_unsigned(MIOFILE& out, const char* indent, const char* name, unsigned value) {
    out.printf("%s<%s>%u</%s>\n", indent, name, value, name);
}
void put_ull(MIOFILE& out, const char* indent, const char* name, unsigned long long value) {
    out.printf("%s<%s>%llu</%s>\n", indent, name, value, name);
}
void put_double(MIOFILE& out, const char* indent, const char* name, double value) {
    out.printf("%s<%s>%f</%s>\n", indent, name, value, name);
}
void put_triple(MIOFILE& out, const char* name, const int (&v)[3]) {
    // The numbers are parted by single blanks, the form parse_triple reads back.
    out.printf("%s<%s>%d %d %d</%s>\n", kIndent, name, v[0], v[1], v[2], name);
}

// An int element read into a flag: any number but 0 is true.
bool parse_int_flag(XML_PARSER& xp, const char* name, bool& flag) {
    int v;
    // False means that the current item is not this element, or could not be read as a number; the
    // flag is then left as it was.
    if (!xp.parse_int(name, v)) return false;
    flag = v != 0;
    return true;
}

// The device version without one trailing blank, as descriptions show it.
void device_version_for_display(const OPENCL_DEVICE_PROP& d, char (&out)[64]) {
    // The trimming is done on a copy, since the stored version goes into the XML unchanged.
    safe_strcpy(out, d.opencl_device_version);
    size_t n = strlen(out);
    // The test of n keeps an empty version from reaching the byte before the array.
    if (n && out[n - 1] == ' ') out[n - 1] = 0;
}

// Formats into buf (size len), cutting what does not fit: descriptions are
// one line of text for people, and a cut one is still useful.
__attribute__((format(printf, 3, 4))) void format_cut(char* buf, size_t len, const char* format,
                                                      ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf ends the text with a zero byte even when it cuts, provided len is not 0; callers
    // that pass on a length from outside return early when it is not positive.
    vsnprintf(buf, len, format, args);
    va_end(args);
}

// Whole megabytes of 1024 * 1024 bytes, cut and not rounded: 1572864 bytes are 1.5 and give 1.
// Sizes beyond int are clamped.
int megabytes(double bytes) { return clamp_to_int(bytes / 1048576); }

}  // namespace

void write_text_element(MIOFILE& out, const char* indent, const char* name, const char* text,
                        size_t field_size) {
    // One byte of the reader's field is kept for the terminating zero. A size of 0 gives no room,
    // and so an empty element, where a bare subtraction would wrap to a huge number.
    const size_t room = field_size ? field_size - 1 : 0;
    std::string escaped;
    // Character by character, so that the cut never splits an entity.
    for (const char* p = text; *p; ++p) {
        const char one[2] = {*p, 0};
        char piece[16];
        xml_escape(one, piece, sizeof piece);
        // Control characters that xml_escape drops give a length of 0; they add nothing and the
        // loop goes on.
        const size_t n = strlen(piece);
        // The room counts escaped bytes. With field_size 8 and the text "ab<cd", "ab" takes 2,
        // "&lt;" brings it to 6 and "c" to 7; "d" would make 8, so the loop stops. It stops
        // instead of skipping, so that what is written is always the start of the text.
        if (escaped.size() + n > room) break;
        escaped.append(piece, n);
    }
    out.printf("%s<%s>%s</%s>\n", indent, name, escaped.c_str(), name);
}

// Processor types.

int coproc_type_name_to_num(const char* name) {
    // Two names lead to the NVIDIA number. "CPU" has no line here, so it gives -1 like an unknown
    // name.
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    if (!strcmp(name, "miner_asic")) return PROC_TYPE_MINER_ASIC;
    return -1;
}

const char* proc_type_name_xml(int type) {
    // Out-of-range numbers, among them the -1 of coproc_type_name_to_num, give "unknown", so
    // callers can print the result without a test for null.
    return type >= 0 && type < NPROC_TYPES ? kProcTypes[type].xml_name : "unknown";
}

const char* proc_type_name(int type) {
    return type >= 0 && type < NPROC_TYPES ? kProcTypes[type].display_name : "unknown";
}

// PCI_INFO.

int PCI_INFO::parse(XML_PARSER& xp) {
    // Elements missing from the text keep the values clear() gives them, and unknown elements are
    // passed over.
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    // Reached only when the input ends before the closing tag. Fields read until then stay set, so
    // a caller must not use them after this error.
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf("<pci_info>\n");
    put_int(out, kIndent, "bus_id", bus_id);
    put_int(out, kIndent, "device_id", device_id);
    put_int(out, kIndent, "domain_id", domain_id);
    out.printf("</pci_info>\n");
}

// OPENCL_DEVICE_PROP.

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    // Unlike the other parse methods, this one clears nothing: fields missing from the element
    // keep what they held. A parent that meets two device elements therefore lays the second over
    // the first.
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag(end_tag)) {
            // Both figures come from opencl_device_version, which may be any of the elements, so
            // they wait for the closing tag. Their results are ignored because a missing or odd
            // version does not make the device invalid.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        unsigned long long id;
        if (xp.parse_ulonglong("vendor_id", id)) {
            // Read as 64 bits and cut to the low 32: 4294967298, which is 2^32 + 2, becomes 2.
            vendor_id = static_cast<unsigned int>(id);
            continue;
        }
        if (xp.parse_str_cut("name", name, sizeof name)) continue;
        if (xp.parse_str_cut("vendor", vendor, sizeof vendor)) continue;
        if (parse_int_flag(xp, "available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (parse_int_flag(xp, "endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str_cut("extensions", extensions, sizeof extensions)) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_str_cut("opencl_platform_version", opencl_platform_version,
                             sizeof opencl_platform_version)) {
            continue;
        }
        if (xp.parse_str_cut("opencl_device_version", opencl_device_version,
                             sizeof opencl_device_version)) {
            continue;
        }
        if (xp.parse_str_cut("opencl_driver_version", opencl_driver_version,
                             sizeof opencl_driver_version)) {
            continue;
        }
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
    }
    return ERR_XML_PARSE;
}

// The numeric device version and the driver revision are not written, since parse works them out
// again from opencl_device_version.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool with_runtime_fields) const {
    const char* in = kDeviceIndent;
    out.printf("%s<%s>\n", kIndent, tag);
    put_text(out, in, "name", name);
    put_text(out, in, "vendor", vendor);
    put_unsigned(out, in, "vendor_id", vendor_id);
    put_int(out, in, "available", available ? 1 : 0);
    put_ull(out, in, "half_fp_config", half_fp_config);
    put_ull(out, in, "single_fp_config", single_fp_config);
    put_ull(out, in, "double_fp_config", double_fp_config);
    put_int(out, in, "endian_little", endian_little ? 1 : 0);
    put_ull(out, in, "execution_capabilities", execution_capabilities);
    put_text(out, in, "extensions", extensions);
    put_ull(out, in, "global_mem_size", global_mem_size);
    put_ull(out, in, "local_mem_size", local_mem_size);
    // Clock and unit counts are unsigned quantities held in ints; they are
    // written as such, as the peak-speed formulas read them.
    put_unsigned(out, in, "max_clock_frequency", static_cast<unsigned>(max_clock_frequency));
    put_unsigned(out, in, "max_compute_units", static_cast<unsigned>(max_compute_units));
    put_text(out, in, "opencl_platform_version", opencl_platform_version);
    put_text(out, in, "opencl_device_version", opencl_device_version);
    put_text(out, in, "opencl_driver_version", opencl_driver_version);
    // The callers in this file pass false, so these fields do not survive a round trip through
    // them, although parse accepts them when present.
    if (with_runtime_fields) {
        put_int(out, in, "device_num", device_num);
        put_double(out, in, "peak_flops", peak_flops);
        put_double(out, in, "opencl_available_ram", opencl_available_ram);
        put_int(out, in, "opencl_device_index", opencl_device_index);
        put_int(out, in, "warn_bad_cuda", warn_bad_cuda ? 1 : 0);
    }
    out.printf("%s</%s>\n", kIndent, tag);
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    static const char kPrefix[] = "OpenCL";
    // The version must begin with exactly this prefix. "OpenCL 1.2 AMD-APP" leaves " 1.2 AMD-APP"
    // to scan, which gives 1 and 2 and so 102; what follows the minor number is ignored. On each
    // failure device_version_int keeps its old value.
    if (strncmp(opencl_device_version, kPrefix, sizeof kPrefix - 1) != 0) return ERR_NOT_FOUND;
    const char* p = opencl_device_version + sizeof kPrefix - 1;
    int major, minor;
    if (!scan_version_pair(p, major, minor)) return ERR_NOT_FOUND;
    // The LL makes the product a long long, so a large major number cannot overflow before the
    // range check.
    if (!store_if_int(major * 100LL + minor, device_version_int)) return ERR_NOT_FOUND;
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    // Set first, so that a version without a readable number after a "(" leaves 0 and not an older
    // revision. None of these cases counts as an error.
    opencl_driver_revision = 0;
    // The last "(" after the first byte opens the revision, as in
    // "OpenCL 1.2 AMD-APP (1348.5)".
    const char* open = nullptr;
    // The test comes before the decrement, so i runs from the last byte down to 1. For an empty or
    // one-byte text the body does not run.
    for (size_t i = strlen(opencl_device_version); i-- > 1;) {
        if (opencl_device_version[i] == '(') {
            open = opencl_device_version + i;
            break;
        }
    }
    if (!open) return 0;
    char* end;
    double f = strtod(open + 1, &end);
    // An unmoved end pointer means that no number follows the "(", as in "(beta)".
    if (end == open + 1) return 0;
    // The revision is held in hundredths: "(1348.5)" becomes 134850. Adding 0.5 before floor
    // rounds to the nearest, since a decimal fraction may be stored slightly too small and would
    // lose a hundredth if cut.
    double revision = floor(f * 100 + 0.5);
    // strtod also accepts "inf" and "nan"; both fail this test, NaN because its comparisons are
    // false, and the revision stays 0.
    if (revision >= INT_MIN && revision <= INT_MAX) {
        opencl_driver_revision = static_cast<int>(revision);
    }
    return 0;
}

void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* type) const {
    // With no room, not even the terminating zero may be written, and a negative length would
    // become a huge size_t in the cast below.
    if (len <= 0) return;
    char version[64];
    device_version_for_display(*this, version);
    // The device text is made first and cut at 255 characters, so a long name costs the end of
    // this part and not the prefix with type and number.
    char inner[256];
    format_cut(inner, sizeof inner,
               "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
               "peak)",
               name, opencl_driver_version, version, static_cast<double>(global_mem_size) / 1048576,
               opencl_available_ram / 1048576, peak_flops / 1e9);
    // State 2 adds no note and 0 says that the configuration excludes the device; any other value
    // is shown as not used.
    const char* usage = usage_state == 2   ? ""
                        : usage_state == 0 ? " (ignored by config)"
                                           : " (not used)";
    format_cut(buf, static_cast<size_t>(len), "OpenCL: %s %d%s: %s", type, device_num, usage,
               inner);
}

// OPENCL_CPU_PROP.

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        // The vendor is required: without it the element fails even when its device was read well.
        if (xp.is_tag("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str_cut("platform_vendor", platform_vendor, sizeof platform_vendor)) continue;
        if (xp.is_tag("opencl_cpu_info")) {
            int retval = opencl_device.parse(xp, "/opencl_cpu_info");
            // Passed up at once, because the device parser fails only when the input has ended,
            // and then this element cannot be completed either.
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("<opencl_cpu_prop>\n");
    put_text(out, kIndent, "platform_vendor", platform_vendor);
    opencl_device.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) const {
    if (len <= 0) return;
    char version[64];
    device_version_for_display(opencl_device, version);
    format_cut(buf, static_cast<size_t>(len),
               "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
               opencl_device.name, platform_vendor, opencl_device.opencl_driver_version, version);
}

// COPROC.

void COPROC::set_vendor_identity(const char* type_name) {
    // The type must be a name that coproc_type_name_to_num knows, or COPROCS::write_xml would
    // write the device in the generic form without its vendor figures.
    safe_strcpy(type, type_name);
    estimated_delay = -1;
}

void COPROC::fake_instances(int n, double avail_ram) {
    // The count keeps the full n, while numbers are given out only as far as the table reaches.
    // Loops over the instances must therefore test both limits.
    count = n;
    for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; ++i) device_nums[i] = i;
    available_ram = avail_ram;
}

bool COPROC::parse_common(XML_PARSER& xp) {
    // The chain stops at the first reader that takes the item. True tells the vendor's parser to
    // go on to the next item; false leaves the item for its own fields.
    return xp.parse_int("count", count) || xp.parse_double("peak_flops", peak_flops) ||
           xp.parse_bool("have_opencl", have_opencl) ||
           xp.parse_double("available_ram", available_ram) ||
           xp.parse_double("req_secs", req_secs) ||
           xp.parse_double("req_instances", req_instances) ||
           xp.parse_double("estimated_delay", estimated_delay);
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    // Instances are numbered 0, 1, 2 and so on unless the text says otherwise. A list shorter than
    // the table replaces only its first numbers: "3 5" gives 3, 5, 2 and onwards.
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) device_nums[i] = i;
    char buf[256];
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        // An element without a type is an error, since the type is what entries are told apart by.
        if (xp.is_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str_cut("type", type, sizeof type)) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str_cut("device_nums", buf, sizeof buf)) {
            int n = 0;
            char* save = nullptr;
            // strtok_r writes zero bytes into buf, which is why the list is read into a local
            // buffer. Runs of blanks count as one, and numbers beyond the table are dropped.
            for (char* piece = strtok_r(buf, " ", &save); piece && n < MAX_COPROC_INSTANCES;
                 piece = strtok_r(nullptr, " ", &save)) {
                device_nums[n++] = atoi_clamped(piece);
            }
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC::write_request(MIOFILE& out) const {
    put_double(out, kIndent, "req_secs", req_secs);
    put_double(out, kIndent, "req_instances", req_instances);
    put_double(out, kIndent, "estimated_delay", estimated_delay);
}

void COPROC::write_opencl(MIOFILE& out) const {
    // The flag decides, not the content: a device that was read while have_opencl is false is not
    // written.
    if (have_opencl) opencl_device.write_xml(out, "coproc_opencl", false);
}

void COPROC::write_xml(MIOFILE& out, bool with_request) const {
    out.printf("<coproc>\n");
    put_text(out, kIndent, "type", type);
    put_int(out, kIndent, "count", count);
    if (with_request) write_request(out);
    write_opencl(out);
    out.printf("</coproc>\n");
}

// COPROC_NVIDIA.

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    // The OpenCL device is read without a clear of its own, so this has to come before the first
    // element.
    clear();
    int pci_count = 0;
    char buf[256];
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/coproc_cuda")) {
            // Zero stands for "not given". Done here and not earlier, since the formula needs the
            // clock, the processor count and perhaps the OpenCL device, and these may come after
            // one another in any order.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        // The shared fields are tried first; the readers below it then see only items that none of
        // those took.
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str_cut("name", name, sizeof name)) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str_cut("maxThreadsDim", buf, sizeof buf)) {
            parse_triple(buf, maxThreadsDim);
            continue;
        }
        if (xp.parse_str_cut("maxGridSize", buf, sizeof buf)) {
            parse_triple(buf, maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.is_tag("pci_info")) {
            // Read whole even when all slots are taken, so that its inner
            // elements are not met as the device's own.
            PCI_INFO pci;
            if (pci.parse(xp) == 0 && pci_count < MAX_COPROC_INSTANCES) {
                pci_info[pci_count++] = pci;
            }
            continue;
        }
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool with_request) const {
    out.printf("<coproc_cuda>\n");
    put_int(out, kIndent, "count", count);
    put_text(out, kIndent, "name", name);
    put_double(out, kIndent, "available_ram", available_ram);
    put_int(out, kIndent, "have_cuda", have_cuda ? 1 : 0);
    put_int(out, kIndent, "have_opencl", have_opencl ? 1 : 0);
    if (with_request) write_request(out);
    put_double(out, kIndent, "peak_flops", peak_flops);
    put_int(out, kIndent, "cudaVersion", cudaVersion);
    put_int(out, kIndent, "drvVersion", drvVersion);
    put_double(out, kIndent, "totalGlobalMem", totalGlobalMem);
    put_double(out, kIndent, "sharedMemPerBlock", sharedMemPerBlock);
    put_int(out, kIndent, "regsPerBlock", regsPerBlock);
    put_int(out, kIndent, "warpSize", warpSize);
    put_double(out, kIndent, "memPitch", memPitch);
    put_int(out, kIndent, "maxThreadsPerBlock", maxThreadsPerBlock);
    put_triple(out, "maxThreadsDim", maxThreadsDim);
    put_triple(out, "maxGridSize", maxGridSize);
    put_int(out, kIndent, "clockRate", clockRate);
    put_double(out, kIndent, "totalConstMem", totalConstMem);
    put_int(out, kIndent, "major", major);
    put_int(out, kIndent, "minor", minor);
    put_double(out, kIndent, "textureAlignment", textureAlignment);
    put_int(out, kIndent, "deviceOverlap", deviceOverlap);
    put_int(out, kIndent, "multiProcessorCount", multiProcessorCount);
    write_opencl(out);
    // Bus positions are left out of the form with the request fields. Otherwise one block is
    // written per instance up to the table's size, going by count and not by how many blocks were
    // read.
    if (!with_request) {
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; ++i) pci_info[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    // A clock rate means that the CUDA figures are there and decides for them; the OpenCL figures
    // are used only without it.
    if (clockRate) {
        // Two operations per clock hold for every generation but major 1, which sets its own
        // number.
        double cores, flops_per_clock = 2;
        if (major == 1) {
            cores = 8;
            flops_per_clock = 3;
        } else if (major == 2) {
            cores = minor == 0 ? 32 : 48;
        } else if (major == 3) {
            cores = 192;
        } else {
            // Taken for majors from 4 up and also for 0.
            cores = 128;
        }
        // The clock is in kHz, hence the 1000. The factors are made doubles first, as 3000000 kHz
        // times 1000 would already exceed int. For the figures of fake(), 14 * 1.25e9 * 8 * 3
        // gives 4.2e11.
        x = static_cast<double>(multiProcessorCount) * (static_cast<double>(clockRate) * 1000) *
            cores * flops_per_clock;
    } else if (opencl_device.max_compute_units) {
        x = opencl_peak_flops(opencl_device, 16);
    }
    // Also catches a negative clock or processor count, which makes the product negative.
    peak_flops = peak_or_default(x, 5e10);
}

void COPROC_NVIDIA::description(char* buf, int len) const {
    if (len <= 0) return;
    char driver[64] = "unknown";
    if (drvVersion) {
        // The version packs major.minor.build as bits 16 up, 8-15 and 0-7.
        unsigned v = static_cast<unsigned>(drvVersion);
        // 131844 is 2 * 65536 + 3 * 256 + 4 and prints as "2.3.4". The shifts work on an unsigned
        // value so that a set top bit does not turn the major number negative.
        snprintf(driver, sizeof driver, "%u.%u.%u", v >> 16, (v >> 8) & 0xff, v & 0xff);
    }
    char cuda[64] = "unknown";
    if (cudaVersion) {
        // Thousands are the major number and tens the minor one, so 5010 prints as "5.1"; the last
        // digit is dropped.
        snprintf(cuda, sizeof cuda, "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    }
    format_cut(buf, static_cast<size_t>(len),
               "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
               "available, %.0f GFLOPS peak)",
               name, driver, cuda, major, minor, totalGlobalMem / 1048576, available_ram / 1048576,
               peak_flops / 1e9);
}

void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    drvVersion = driver_version;
    cudaVersion = 5000;
    have_cuda = true;
    have_opencl = true;
    safe_strcpy(name, "Fake NVIDIA GPU");
    totalGlobalMem = ram;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int& d : maxThreadsDim) d = 2;
    for (int& g : maxGridSize) g = 10;
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    multiProcessorCount = 14;
    safe_strcpy(opencl_device.opencl_device_version, "OpenCL 3.17");
    // Set by hand because nothing is parsed here. It is what get_device_version_int would make of
    // the text above, 3 * 100 + 17, and must change with it.
    opencl_device.device_version_int = 317;
    fake_instances(n, avail_ram);
    // Last, because it reads the clock, the processor count and the major number set above.
    set_peak_flops();
}

// COPROC_ATI.

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/coproc_ati")) {
            int a, b, c;
            // "1.4.3" gives 1 * 10000000 + 4 * 10000 + 3, so 10040003, a number that can be
            // compared as a whole. A version that is missing, malformed or too large leaves the
            // field as clear() set it.
            if (scan_version_triple(CALVersion, a, b, c)) {
                store_if_int(a * 10000000LL + b * 10000LL + c, cal_version_num);
            }
            if (peak_flops == 0) set_peak_flops();
            // localRAM counts megabytes and available_ram bytes. The multiplication is in double,
            // since 4096 MB is already 2^32 bytes and would overflow an int.
            if (available_ram == 0) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str_cut("name", name, sizeof name)) continue;
        if (xp.parse_str_cut("CALVersion", CALVersion, sizeof CALVersion)) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (parse_int_flag(xp, "doublePrecision", doublePrecision)) continue;
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool with_request) const {
    out.printf("<coproc_ati>\n");
    put_int(out, kIndent, "count", count);
    put_text(out, kIndent, "name", name);
    put_double(out, kIndent, "available_ram", available_ram);
    put_int(out, kIndent, "have_cal", have_cal ? 1 : 0);
    put_int(out, kIndent, "have_opencl", have_opencl ? 1 : 0);
    if (with_request) write_request(out);
    put_double(out, kIndent, "peak_flops", peak_flops);
    put_text(out, kIndent, "CALVersion", CALVersion);
    put_int(out, kIndent, "target", target);
    put_int(out, kIndent, "localRAM", localRAM);
    put_int(out, kIndent, "uncachedRemoteRAM", uncachedRemoteRAM);
    put_int(out, kIndent, "cachedRemoteRAM", cachedRemoteRAM);
    // Written unsigned, as the peak-speed formula below reads it.
    put_unsigned(out, kIndent, "engineClock", static_cast<unsigned>(engineClock));
    put_int(out, kIndent, "memoryClock", memoryClock);
    put_int(out, kIndent, "wavefrontSize", wavefrontSize);
    put_int(out, kIndent, "numberOfSIMD", numberOfSIMD);
    put_int(out, kIndent, "doublePrecision", doublePrecision ? 1 : 0);
    put_int(out, kIndent, "pitch_alignment", pitch_alignment);
    put_int(out, kIndent, "surface_alignment", surface_alignment);
    put_int(out, kIndent, "maxResource1DWidth", maxResource1DWidth);
    put_int(out, kIndent, "maxResource2DWidth", maxResource2DWidth);
    put_int(out, kIndent, "maxResource2DHeight", maxResource2DHeight);
    // These two flags appear as empty elements, and only when set; no element means false.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    write_opencl(out);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        // The product wraps at 32 bits, as in opencl_peak_flops, and the clock is in MHz. For the
        // figures of fake(), 32 * 32 * 50 * 5 is 256000, so 2.56e11.
        uint32_t product = static_cast<uint32_t>(numberOfSIMD) *
                           static_cast<uint32_t>(wavefrontSize) *
                           static_cast<uint32_t>(engineClock) * 5u;
        x = static_cast<double>(product) * 1e6;
    } else if (opencl_device.max_compute_units) {
        x = opencl_peak_flops(opencl_device, 80);
    }
    peak_flops = peak_or_default(x, 5e10);
}

void COPROC_ATI::description(char* buf, int len) const {
    if (len <= 0) return;
    format_cut(buf, static_cast<size_t>(len),
               "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name, CALVersion,
               localRAM, available_ram / 1048576, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    safe_strcpy(CALVersion, "1.4.3");
    safe_strcpy(name, "foobar");
    have_cal = true;
    // Held in whole megabytes, so a size that is no multiple of 1048576 loses its remainder here,
    // while available_ram keeps its bytes.
    localRAM = megabytes(ram);
    numberOfSIMD = 32;
    wavefrontSize = 32;
    engineClock = 50;
    fake_instances(n, avail_ram);
    set_peak_flops();
}

// COPROC_INTEL.

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                // No memory size of its own is read for this vendor, so the OpenCL device's total,
                // already in bytes, stands in.
                available_ram = static_cast<double>(opencl_device.global_mem_size);
            }
            return 0;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_str_cut("name", name, sizeof name)) continue;
        if (xp.parse_str_cut("version", version, sizeof version)) continue;
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool with_request) const {
    out.printf("<coproc_intel_gpu>\n");
    put_int(out, kIndent, "count", count);
    put_text(out, kIndent, "name", name);
    put_double(out, kIndent, "available_ram", available_ram);
    put_int(out, kIndent, "have_opencl", have_opencl ? 1 : 0);
    if (with_request) write_request(out);
    put_double(out, kIndent, "peak_flops", peak_flops);
    put_text(out, kIndent, "version", version);
    write_opencl(out);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    double x = 0;
    // The OpenCL device is the only source for this vendor; without compute units x stays 0 and
    // the default is taken.
    if (opencl_device.max_compute_units) x = opencl_peak_flops(opencl_device, 8);
    peak_flops = peak_or_default(x, 4.5e10);
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    safe_strcpy(version, "1.4.3");
    safe_strcpy(name, "foobar");
    have_opencl = true;
    // The field is an unsigned integer, and a negative or NaN size becomes 0 instead of an
    // undefined conversion.
    opencl_device.global_mem_size = clamp_to_ull(ram);
    fake_instances(n, avail_ram);
    set_peak_flops();
}

// COPROCS.

void COPROCS::clear() {
    for (COPROC& entry : entries) entry.clear();
    nvidia.clear();
    ati.clear();
    intel.clear();
    // The count must be 0 before the add below, so that the CPU lands in entry 0. The loops over
    // devices rely on this and start at 1.
    resource_count = 0;
    COPROC cpu;
    safe_strcpy(cpu.type, proc_type_name_xml(PROC_TYPE_CPU));
    add(cpu);
}

bool COPROCS::append(const COPROC& c) {
    if (resource_count < 0 || resource_count >= MAX_RSC) return false;
    // Only the COPROC part of a vendor's object is copied; its other figures stay in the vendor
    // member. The copy does not follow later changes to that member.
    entries[resource_count++] = c;
    return true;
}

int COPROCS::add(const COPROC& c) {
    // Tested before the types, so a duplicate offered to a full table is reported as an overflow.
    if (resource_count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // Starts behind the CPU entry. The parser calls append directly and so does without this test
    // for duplicates.
    for (int i = 1; i < resource_count; ++i) {
        if (!strcmp(entries[i].type, c.type)) return COPROCS_DUPLICATE_TYPE;
    }
    return append(c) ? 0 : ERR_BUFFER_OVERFLOW;
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/coprocs")) return 0;
        // A vendor element that fails leaves its member cleared, as if absent.
        if (xp.is_tag("coproc_cuda")) {
            if (nvidia.parse(xp)) {
                nvidia.clear();
            } else {
                // Appended after the parse, so the copy holds the peak speed and memory worked out
                // at the closing tag. The result is ignored: when the table is full, the device is
                // left out of entries and reading goes on.
                append(nvidia);
            }
            continue;
        }
        if (xp.is_tag("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                append(ati);
            }
            continue;
        }
        if (xp.is_tag("coproc_intel_gpu")) {
            if (intel.parse(xp)) {
                intel.clear();
            } else {
                append(intel);
            }
            continue;
        }
        if (xp.is_tag("coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            // One bad element does not end the list. When only the type was missing, its closing
            // tag has been read and the next device follows normally.
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(c);
            }
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out, bool with_request) const {
    out.printf("    <coprocs>\n");
    for (int i = 1; i < resource_count && i < MAX_RSC; ++i) {
        // The entry fixes the order and the kind; for the three vendors the figures come from the
        // member, because the entry is only a partial copy. Other types, for which the number is
        // -1 or has no case here, are written from the entry itself.
        switch (coproc_type_name_to_num(entries[i].type)) {
            case PROC_TYPE_NVIDIA_GPU: nvidia.write_xml(out, with_request); break;
            case PROC_TYPE_AMD_GPU: ati.write_xml(out, with_request); break;
            case PROC_TYPE_INTEL_GPU: intel.write_xml(out, with_request); break;
            default: entries[i].write_xml(out, with_request);
        }
    }
    out.printf("    </coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    // The pieces below are appended, so the buffer must start as an empty text; it also stays
    // empty when no vendor has a device.
    buf[0] = 0;
    const size_t room = static_cast<size_t>(len);
    char piece[1024];
    if (nvidia.count) {
        // Two fake devices with 2147483648 bytes and driver 131844 give "[CUDA|Fake NVIDIA
        // GPU|2|2048MB|131844|317]".
        format_cut(piece, sizeof piece, "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                   megabytes(nvidia.totalGlobalMem), nvidia.drvVersion,
                   nvidia.opencl_device.device_version_int);
        // room is the whole size of buf, not what is left of it.
        tavro_strlcat(buf, piece, room);
    }
    if (ati.count) {
        format_cut(piece, sizeof piece, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                   ati.CALVersion, ati.opencl_device.device_version_int);
        tavro_strlcat(buf, piece, room);
    }
    if (intel.count) {
        // The memory size comes from the OpenCL device in bytes and is brought to megabytes,
        // whereas the piece above takes localRAM as it is.
        format_cut(piece, sizeof piece, "[INTEL|%s|%d|%dMB|%s|%d]", intel.name, intel.count,
                   megabytes(static_cast<double>(intel.opencl_device.global_mem_size)),
                   intel.version, intel.opencl_device.device_version_int);
        tavro_strlcat(buf, piece, room);
    }
}

// COPROC_REQ.

int COPROC_REQ::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str_cut("type", type, sizeof type)) continue;
        // Read as a double, so a request for a part of a device, such as 0.5, keeps its fraction;
        // COPROC's own count is an int.
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_PARSE;
}
