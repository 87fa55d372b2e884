#ifndef TAVRO_HOSTINFO_H
#define TAVRO_HOSTINFO_H

// HOST_INFO: the client's description of the computer that runs the task,
// the "host_info" element of the init data. Identity, processor, benchmark
// results, memory, disk, operating system, the installed hypervisor's
// version, the coprocessors and the OpenCL CPU platforms. Besides the XML
// element it reads and writes a small line-oriented file of the processor
// benchmark results.
//
// A plain record: fixed-size arrays and sub-records only, no owning
// pointers, copyable by value. The parser reads outside input: any bytes
// give 0 or -112 (ERR_XML_PARSE), never a write past a field. One thread at
// a time per record.

#include <cstdio>
#include <string>

#include "coproc.h"
#include "miofile.h"
#include "parse.h"

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case after a parse
    double p_fpops;         // not negative after a parse
    double p_iops;          // not negative after a parse
    double p_membw;         // not negative after a parse
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written, never read
    char mac_address[256];   // written, never read
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;  // valid entries of opencl_cpu_prop, 0..4
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Every number 0, every flag false, every text empty and no OpenCL CPU
    // entry; coprocs and the contents of opencl_cpu_prop stay as they are.
    void clear_host_info();
    // Reads the elements of a "host_info" element whose start tag was read,
    // through "/host_info": 0 there, -112 when the input ends first. Fields
    // whose elements are absent keep their values. With persistent_only,
    // only the benchmark results, the extension flag and host_cpid are taken.
    int parse(XML_PARSER& xp, bool persistent_only);
    // The whole element; domain_name and ip_addr only with
    // with_network_identity, the coprocessors only with with_coprocs.
    // Returns 0.
    int write(MIOFILE& out, bool with_network_identity, bool with_coprocs) const;
    // The benchmark file: takes p_fpops, p_iops, p_membw, p_calculated and
    // m_cache from their lines; missing or refused values keep theirs.
    // Returns 0.
    int parse_cpu_benchmarks(FILE* f);
    // Writes the seven lines of the benchmark file. Returns 0.
    int write_cpu_benchmarks(FILE* f) const;
};

// This host's own processor features, for a run that has no client to
// describe the host: the flags, lower case and blank-separated, into
// `features` (cut to size-1 bytes), and where they were read (a file name)
// into `source`. 0; ERR_FOPEN when the source cannot be read,
// ERR_NOT_IMPLEMENTED where the platform offers none (features then empty).
// One implementation per platform (hostinfo_linux.cpp, hostinfo_mac.cpp).
int get_host_cpu_features(char* features, int size, std::string& source);

// The feature flags of the first processor in the text of Linux's
// /proc/cpuinfo: its "flags" line (x86) or else its "Features" line
// (ARM), lower case; "" when it holds neither.
std::string cpuinfo_features(const std::string& cpuinfo);

#endif
