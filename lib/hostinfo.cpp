/*
 * Reads and writes a host description in two forms, an XML element and a short line-oriented file
 * of benchmark results, and picks the processor flags out of cpuinfo text. The element reader and
 * writer share tag names, so written values return to their own fields, except product_name and
 * mac_address, which are only written. The reader stores values as it meets them, so a failed
 * parse leaves a partly updated record. Fields are public, so loops and indexes over the OpenCL
 * entries check the array size as well as the stored count.
 */
#include "hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "util.h"

namespace {

const char kIndent[] = "    ";

// %f keeps six decimals: 1.5 is written as 1.500000, and anything finer than a millionth is lost
// on a round trip.
void put_double(MIOFILE& out, const char* name, double value) {
    out.printf("%s<%s>%f</%s>\n", kIndent, name, value, name);
}

// Takes the field as an array reference, so its size is still part of the type when it is handed
// on; a plain pointer would not match.
template <size_t N>
void put_text(MIOFILE& out, const char* name, const char (&value)[N]) {
    write_text_element(out, kIndent, name, value);
}

// Changes A to Z only, whatever the locale, so the bytes of multibyte characters stay intact.
void to_lower_ascii(char* s) {
    for (; *s; ++s) {
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    }
}

// Benchmark results are never negative; a negative reading keeps its size.
bool parse_benchmark(XML_PARSER& xp, const char* name, double& x) {
    if (!xp.parse_double(name, x)) return false;
    // fabs also clears the sign of -0, which a test for x < 0 would miss.
    x = fabs(x);
    return true;
}

// The value right after `tag` in `line`, when it converts without error
// and is finite.
bool benchmark_value(const char* line, const char* tag, double& x) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end;
    // strtod does not reset errno on success, so an error left by an earlier call would refuse a
    // good value.
    errno = 0;
    double v = strtod(p, &end);
    // end == p means nothing was converted, errno reports a range error such as 1e999, and the
    // last test catches inf and nan, which strtod accepts. x is assigned only after all three, so
    // a refused value leaves the field alone.
    if (end == p || errno != 0 || !tavro_is_finite(v)) return false;
    x = v;
    return true;
}

}  // namespace

HOST_INFO::HOST_INFO() { clear_host_info(); }

void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // Resetting the count is enough to empty the list: write stops at it, and parse fills from
    // entry 0 again.
    opencl_cpu_prop_count = 0;
}

// An element that no test below matches is passed over by its tag alone, so its inner elements are
// met by this same loop.
int HOST_INFO::parse(XML_PARSER& xp, bool persistent_only) {
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/host_info")) return 0;
        if (parse_benchmark(xp, "p_fpops", p_fpops)) continue;
        if (parse_benchmark(xp, "p_iops", p_iops)) continue;
        if (parse_benchmark(xp, "p_membw", p_membw)) continue;
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str_cut("host_cpid", host_cpid, sizeof host_cpid)) continue;
        // The position of this line decides the mode: elements tested above it are taken in both,
        // those below only in a full parse.
        if (persistent_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str_cut("domain_name", domain_name, sizeof domain_name)) continue;
        if (xp.parse_str_cut("ip_addr", ip_addr, sizeof ip_addr)) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str_cut("p_vendor", p_vendor, sizeof p_vendor)) continue;
        if (xp.parse_str_cut("p_model", p_model, sizeof p_model)) continue;
        if (xp.parse_str_cut("p_features", p_features, sizeof p_features)) {
            to_lower_ascii(p_features);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str_cut("os_name", os_name, sizeof os_name)) continue;
        if (xp.parse_str_cut("os_version", os_version, sizeof os_version)) continue;
        if (xp.parse_str_cut("virtualbox_version", virtualbox_version, sizeof virtualbox_version)) {
            continue;
        }
        if (xp.is_tag("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.is_tag("opencl_cpu_prop")) {
            // An entry beyond the fourth is still read whole, so that its
            // inner elements are not taken for the host's own, and dropped.
            bool has_room =
                opencl_cpu_prop_count >= 0 && opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS;
            OPENCL_CPU_PROP extra;
            // A negative count also selects extra, so the index stays inside the array.
            OPENCL_CPU_PROP& entry = has_room ? opencl_cpu_prop[opencl_cpu_prop_count] : extra;
            // The count rises only after a successful parse; a failed entry's slot is used again
            // by the next one.
            if (entry.parse(xp) == 0 && has_room) ++opencl_cpu_prop_count;
        }
    }
    return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& out, bool with_network_identity, bool with_coprocs) const {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (with_network_identity) {
        put_text(out, "domain_name", domain_name);
        put_text(out, "ip_addr", ip_addr);
    }
    put_text(out, "host_cpid", host_cpid);
    out.printf("    <p_ncpus>%d</p_ncpus>\n", p_ncpus);
    put_text(out, "p_vendor", p_vendor);
    put_text(out, "p_model", p_model);
    put_text(out, "p_features", p_features);
    put_double(out, "p_fpops", p_fpops);
    put_double(out, "p_iops", p_iops);
    put_double(out, "p_membw", p_membw);
    put_double(out, "p_calculated", p_calculated);
    out.printf("    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n",
               p_vm_extensions_disabled ? 1 : 0);
    put_double(out, "m_nbytes", m_nbytes);
    put_double(out, "m_cache", m_cache);
    put_double(out, "m_swap", m_swap);
    put_double(out, "d_total", d_total);
    put_double(out, "d_free", d_free);
    put_text(out, "os_name", os_name);
    put_text(out, "os_version", os_version);
    // These three are left out when empty, rather than written as empty elements.
    if (product_name[0]) put_text(out, "product_name", product_name);
    if (mac_address[0]) put_text(out, "mac_address", mac_address);
    if (virtualbox_version[0]) put_text(out, "virtualbox_version", virtualbox_version);
    if (with_coprocs) coprocs.write_xml(out, false);
    for (int i = 0; i < opencl_cpu_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    struct Field {
        const char* tag;
        // A reference into the record, so a value accepted through the table lands directly in its
        // member.
        double& value;
    };
    const Field fields[] = {
        {"<p_fpops>", p_fpops},           {"<p_iops>", p_iops},   {"<p_membw>", p_membw},
        {"<p_calculated>", p_calculated}, {"<m_cache>", m_cache},
    };
    char line[256];
    // The first line is dropped unseen, whatever it holds. A null or empty file changes nothing
    // and still gives 0.
    if (!f || !fgets(line, sizeof line, f)) return 0;
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) return 0;
        for (const Field& field : fields) {
            // Takes at most one value per line. With nan for p_fpops and 7 for p_iops on one line,
            // the first is refused, p_iops becomes 7 and the search ends.
            if (benchmark_value(line, field.tag, field.value)) break;
        }
    }
    return 0;
}

int HOST_INFO::write_cpu_benchmarks(FILE* f) const {
    if (!f) return 0;
    // The start tag has a line of its own because parse_cpu_benchmarks discards the first line.
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

std::string cpuinfo_features(const std::string& cpuinfo) {
    // The whole text is searched for "flags" before "Features" is tried, so "Features: a" followed
    // by "flags: b" gives "b".
    for (const char* key : {"flags", "Features"}) {
        size_t start = 0;
        while (start < cpuinfo.size()) {
            size_t end = cpuinfo.find('\n', start);
            if (end == std::string::npos) end = cpuinfo.size();
            const std::string line = cpuinfo.substr(start, end - start);
            start = end + 1;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            // Compared whole after trimming, so "flags\t\t" matches but "vmx flags" and "flagsx"
            // do not.
            if (name != key) continue;
            std::string flags = line.substr(colon + 1);
            const size_t first = flags.find_first_not_of(" \t");
            // A matching line with no flags yields "" and ends the search.
            flags = first == std::string::npos ? "" : flags.substr(first);
            // The cast is needed because tolower is undefined for negative char values other than
            // EOF.
            for (char& c : flags) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return flags;
        }
    }
    return "";
}
