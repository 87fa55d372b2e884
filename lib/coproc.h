#ifndef TAVRO_COPROC_H
#define TAVRO_COPROC_H

// The client's inventory of graphics processors and OpenCL devices, as the
// host description of the init data carries it: one processor type with a
// device count (COPROC), its vendor forms with the full device data
// (COPROC_NVIDIA, COPROC_ATI, COPROC_INTEL), the set of them (COPROCS), the
// PCI address of a device (PCI_INFO), one OpenCL device
// (OPENCL_DEVICE_PROP), an OpenCL CPU platform (OPENCL_CPU_PROP) and a
// request for devices of a type (COPROC_REQ).
//
// All are plain records: fixed-size arrays, no owning pointers, no virtual
// operations, copyable by value. The vendor forms derive from COPROC, and a
// copy to a COPROC keeps just the common part. Parsers read the element
// whose start tag the caller has already read, through its end tag, and
// return 0 there or -112 (ERR_XML_PARSE) when the input ends first; any
// input gives one or the other, and no field or array is ever written past
// its end. Writers write the same element layout, one element per line,
// with texts escaped for XML.
// One thread at a time per record.

#include <cstddef>

#include "miofile.h"
#include "parse.h"

// Processor types: the index of a processor type in the tables below.
enum PROC_TYPE {
    PROC_TYPE_CPU = 0,
    PROC_TYPE_NVIDIA_GPU = 1,
    PROC_TYPE_AMD_GPU = 2,
    PROC_TYPE_INTEL_GPU = 3,
    PROC_TYPE_MINER_ASIC = 4,
    NPROC_TYPES = 5,
};

// The type number of a coprocessor type name ("CUDA" and "NVIDIA" both give
// 1); -1 for any other name, "CPU" included.
int coproc_type_name_to_num(const char* name);
// The name used in XML ("NVIDIA", "intel_gpu", ...); "unknown" out of range.
const char* proc_type_name_xml(int type);
// The name shown to people ("NVIDIA GPU", "Intel GPU", ...); "unknown" out
// of range.
const char* proc_type_name(int type);

// Writes "<indent><name>text</name>" and a newline, the text escaped for
// XML. The escaped text is cut before the first character that would take it
// past field_size-1 characters, the most a field of that size reads back, so
// what is written can always be read again. The text writer of the host
// description records.
void write_text_element(MIOFILE& out, const char* indent, const char* name, const char* text,
                        size_t field_size);
template <size_t N>
void write_text_element(MIOFILE& out, const char* indent, const char* name, const char (&text)[N]) {
    write_text_element(out, indent, name, text, N);
}

constexpr int MAX_COPROC_INSTANCES = 64;  // device_nums and pci_info slots
constexpr int MAX_RSC = 8;                // entries of a COPROCS
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;
// What COPROCS::add returns for a second entry of the same type.
constexpr int COPROCS_DUPLICATE_TYPE = -220;

struct PCI_INFO {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    void clear() { *this = PCI_INFO(); }
    // Reads up to "/pci_info", starting from zeroes.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out) const;
};

struct OPENCL_DEVICE_PROP {
    char name[256] = {};
    char vendor[256] = {};
    unsigned int vendor_id = 0;  // 32-bit; read as a 64-bit number and cut
    bool available = false;
    unsigned long long half_fp_config = 0;
    unsigned long long single_fp_config = 0;
    unsigned long long double_fp_config = 0;
    bool endian_little = false;
    unsigned long long execution_capabilities = 0;
    char extensions[1024] = {};
    unsigned long long global_mem_size = 0;
    unsigned long long local_mem_size = 0;
    int max_clock_frequency = 0;  // MHz
    int max_compute_units = 0;
    char opencl_platform_version[64] = {};
    char opencl_device_version[64] = {};
    char opencl_driver_version[32] = {};
    int device_num = 0;
    double peak_flops = 0;
    double opencl_available_ram = 0;
    int opencl_device_index = 0;
    bool warn_bad_cuda = false;
    int device_version_int = 0;      // derived from opencl_device_version
    int opencl_driver_revision = 0;  // derived from opencl_device_version
    int usage_state = 0;             // 0 ignored by configuration, 2 used, else not used

    // Zeroes every field.
    void clear() { *this = OPENCL_DEVICE_PROP(); }
    // Reads elements up to `end_tag` (such as "/coproc_opencl") without
    // clearing first, then derives device_version_int and
    // opencl_driver_revision.
    int parse(XML_PARSER& xp, const char* end_tag);
    // The element `tag`; the fields from device_num to warn_bad_cuda only
    // with `with_runtime_fields`.
    void write_xml(MIOFILE& out, const char* tag, bool with_runtime_fields) const;
    // "OpenCL M.N..." gives device_version_int M*100+N and 0; otherwise
    // -161 (ERR_NOT_FOUND) and the field keeps its value.
    int get_device_version_int();
    // The number after the last "(" of the device version, times 100 and
    // rounded (1348.5 gives 134850), or 0 when there is none; returns 0.
    int get_opencl_driver_revision();
    // "OpenCL: <type> <device_num>...: <name> (driver version ...)", cut to len.
    void description(char* buf, int len, const char* type) const;
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256] = {};
    OPENCL_DEVICE_PROP opencl_device;

    // Empties the vendor and zeroes the device.
    void clear() { *this = OPENCL_CPU_PROP(); }
    // Reads up to "/opencl_cpu_prop" from a cleared record; -112 also when
    // no platform_vendor was given.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
};

struct COPROC {
    char type[256] = {};
    int count = 0;
    bool non_gpu = false;
    double peak_flops = 0;
    bool have_cuda = false;    // NVIDIA only
    bool have_cal = false;     // ATI only
    bool have_opencl = false;  // opencl_device is valid
    double available_ram = 0;  // bytes
    double req_secs = 0;
    double req_instances = 0;
    double estimated_delay = 0;
    int device_nums[MAX_COPROC_INSTANCES] = {};
    PCI_INFO pci_info[MAX_COPROC_INSTANCES];  // NVIDIA only
    OPENCL_DEVICE_PROP opencl_device;

    // Texts empty, numbers and flags 0, device_nums all 0.
    void clear() { *this = COPROC(); }
    // Reads up to "/coproc" from a cleared record whose device_nums are
    // 0..63; -112 also when no type was given.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request) const;
    // The three request lines: req_secs, req_instances, estimated_delay.
    void write_request(MIOFILE& out) const;

protected:
    // What a vendor form's construction adds: its type name, and an
    // estimated_delay of -1 (none estimated yet).
    void set_vendor_identity(const char* type_name);
    // count = n, device_nums 0..n-1 (at most 64), available_ram.
    void fake_instances(int n, double avail_ram);
    // Writes opencl_device as "coproc_opencl" when have_opencl.
    void write_opencl(MIOFILE& out) const;
    // The fields that every vendor form reads; true when `xp` held one.
    bool parse_common(XML_PARSER& xp);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion = 0;
    int drvVersion = 0;
    char name[256] = {};
    double totalGlobalMem = 0;
    double sharedMemPerBlock = 0;
    int regsPerBlock = 0;
    int warpSize = 0;
    double memPitch = 0;
    int maxThreadsPerBlock = 0;
    int maxThreadsDim[3] = {};
    int maxGridSize[3] = {};
    int clockRate = 0;  // kHz
    double totalConstMem = 0;
    int major = 0;
    int minor = 0;
    double textureAlignment = 0;
    int deviceOverlap = 0;
    int multiProcessorCount = 0;

    // The COPROC part as constructed, estimated_delay -1, type "NVIDIA",
    // own fields zero; clear() gives the same.
    COPROC_NVIDIA() { set_vendor_identity("NVIDIA"); }
    void clear() { *this = COPROC_NVIDIA(); }
    // Reads up to "/coproc_cuda" from a cleared record; fills peak_flops and
    // available_ram when the input gave none.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request) const;
    void set_peak_flops();
    void description(char* buf, int len) const;
    // A test device: n devices of the given memory, driver version and
    // CUDA 5.0.
    void fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : public COPROC {
    char name[256] = {};
    char CALVersion[50] = {};
    int cal_version_num = 0;  // derived from CALVersion a.b.c: a*10000000 + b*10000 + c
    bool atirt_detected = false;
    bool amdrt_detected = false;
    int target = 0;
    int localRAM = 0;  // megabytes
    int uncachedRemoteRAM = 0;
    int cachedRemoteRAM = 0;
    int engineClock = 0;  // MHz
    int memoryClock = 0;
    int wavefrontSize = 0;
    int numberOfSIMD = 0;
    bool doublePrecision = false;
    int pitch_alignment = 0;
    int surface_alignment = 0;
    int maxResource1DWidth = 0;
    int maxResource2DWidth = 0;
    int maxResource2DHeight = 0;

    // As COPROC_NVIDIA, with type "ATI".
    COPROC_ATI() { set_vendor_identity("ATI"); }
    void clear() { *this = COPROC_ATI(); }
    // Reads up to "/coproc_ati" from a cleared record; derives
    // cal_version_num and fills peak_flops and available_ram when absent.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request) const;
    void set_peak_flops();
    void description(char* buf, int len) const;
    void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL : public COPROC {
    char name[256] = {};
    char version[50] = {};

    // As COPROC_NVIDIA, with type "intel_gpu".
    COPROC_INTEL() { set_vendor_identity("intel_gpu"); }
    void clear() { *this = COPROC_INTEL(); }
    // Reads up to "/coproc_intel_gpu" from a cleared record; fills
    // peak_flops and available_ram when absent.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request) const;
    void set_peak_flops();
    void fake(double ram, double avail_ram, int n);
};

struct COPROCS {
    int resource_count = 0;  // used entries; entry 0 is the CPU
    COPROC entries[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel;

    COPROCS() { clear(); }
    // Clears every entry and vendor member, then adds the CPU entry.
    void clear();
    // Reads up to "/coprocs" after clearing. Coprocessors beyond the eighth
    // entry are read and dropped; a "coproc" element that fails is reported
    // on standard error and not added.
    int parse(XML_PARSER& xp);
    // The set without the CPU entry; each vendor type as its vendor member.
    void write_xml(MIOFILE& out, bool with_request) const;
    // 0; -118 (ERR_BUFFER_OVERFLOW) when all entries are used;
    // COPROCS_DUPLICATE_TYPE when an entry after the first has c's type.
    int add(const COPROC& c);
    // One "[CUDA|...]", "[CAL|...]", "[INTEL|...]" piece per vendor present,
    // cut to len.
    void summary_string(char* buf, int len) const;

private:
    // Copies c into the next entry; false (nothing stored) when full.
    bool append(const COPROC& c);
};

struct COPROC_REQ {
    char type[256] = {};
    double count = 0;

    void clear() { *this = COPROC_REQ(); }
    // Reads up to "/coproc" from empty values; -112 also when no type was given.
    int parse(XML_PARSER& xp);
};

#endif
