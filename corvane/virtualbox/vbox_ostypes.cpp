// The guest operating system types that VirtualBox knows, and the check of
// a job's os_name against them.

#include "vbox_ostypes.h"

#include <strings.h>

#include "vbox_vboxmanage.h"
#include "vboxjob.h"

namespace vboxmanage {

// Keeps the table of guest type names and checks a job's os_name against it. The exact lookup and
// the search for a near match both read the one table, so a name added to it is at once accepted
// and offered as a suggestion. job_mistake() ties them together: it runs the job's general check
// first, then the exact lookup, and searches for a near match only to word the refusal. An empty
// result means that no mistake was found.
const std::vector<std::string>& guest_os_types() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::vector<std::string> types = {
        // clang-format off
        "Other", "Other_64", "DOS", "Netware", "L4", "QNX", "JRockitVE", "VBoxBS_64",
        "Windows31", "Windows95", "Windows98", "WindowsMe", "WindowsNT3x", "WindowsNT4",
        "Windows2000", "WindowsXP", "WindowsXP_64", "Windows2003", "Windows2003_64",
        "WindowsVista", "WindowsVista_64", "Windows2008", "Windows2008_64", "Windows7",
        "Windows7_64", "Windows8", "Windows8_64", "Windows81", "Windows81_64", "Windows2012_64",
        "Windows10", "Windows10_64", "Windows2016_64", "Windows2019_64", "Windows11_64",
        "Windows2022_64", "Windows2025_64", "WindowsNT", "WindowsNT_64",
        "Linux22", "Linux24", "Linux24_64", "Linux26", "Linux26_64", "Linux", "Linux_64",
        "ArchLinux", "ArchLinux_64", "Debian", "Debian_64", "Debian31", "Debian4", "Debian4_64",
        "Debian5", "Debian5_64", "Debian6", "Debian6_64", "Debian7", "Debian7_64", "Debian8",
        "Debian8_64", "Debian9", "Debian9_64", "Debian10", "Debian10_64", "Debian11",
        "Debian11_64", "Debian12", "Debian12_64", "Fedora", "Fedora_64", "Gentoo", "Gentoo_64",
        "Mandriva", "Mandriva_64", "OpenMandriva_Lx", "OpenMandriva_Lx_64", "PCLinuxOS",
        "PCLinuxOS_64", "Mageia", "Mageia_64", "Oracle", "Oracle_64", "Oracle4", "Oracle4_64",
        "Oracle5", "Oracle5_64", "Oracle6", "Oracle6_64", "Oracle7_64", "Oracle8_64",
        "Oracle9_64", "RedHat", "RedHat_64", "RedHat3", "RedHat3_64", "RedHat4", "RedHat4_64",
        "RedHat5", "RedHat5_64", "RedHat6", "RedHat6_64", "RedHat7_64", "RedHat8_64",
        "RedHat9_64", "OpenSUSE", "OpenSUSE_64", "OpenSUSE_Leap_64", "OpenSUSE_Tumbleweed",
        "OpenSUSE_Tumbleweed_64", "SUSE_LE", "SUSE_LE_64", "Turbolinux", "Turbolinux_64",
        "Ubuntu", "Ubuntu_64", "Ubuntu10_LTS", "Ubuntu10_LTS_64", "Ubuntu10", "Ubuntu10_64",
        "Ubuntu11", "Ubuntu11_64", "Ubuntu12_LTS", "Ubuntu12_LTS_64", "Ubuntu12", "Ubuntu12_64",
        "Ubuntu13", "Ubuntu13_64", "Ubuntu14_LTS", "Ubuntu14_LTS_64", "Ubuntu14", "Ubuntu14_64",
        "Ubuntu15", "Ubuntu15_64", "Ubuntu16_LTS", "Ubuntu16_LTS_64", "Ubuntu16", "Ubuntu16_64",
        "Ubuntu17", "Ubuntu17_64", "Ubuntu18_LTS", "Ubuntu18_LTS_64", "Ubuntu19", "Ubuntu19_64",
        "Ubuntu20_LTS_64", "Ubuntu20_64", "Ubuntu21_64", "Ubuntu22_LTS_64", "Ubuntu22_64",
        "Ubuntu23_64", "Ubuntu24_LTS_64", "Ubuntu24_64", "Lubuntu", "Lubuntu_64", "Xubuntu",
        "Xubuntu_64", "Xandros", "Xandros_64",
        "Solaris", "Solaris_64", "OpenSolaris", "OpenSolaris_64", "Solaris11_64", "FreeBSD",
        "FreeBSD_64", "OpenBSD", "OpenBSD_64", "NetBSD", "NetBSD_64",
        "OS2Warp3", "OS2Warp4", "OS2Warp45", "OS2eCS", "OS2ArcaOS", "OS21x", "OS2",
        "MacOS", "MacOS_64", "MacOS106", "MacOS106_64", "MacOS107_64", "MacOS108_64",
        "MacOS109_64", "MacOS1010_64", "MacOS1011_64", "MacOS1012_64", "MacOS1013_64",
        // clang-format on
    };
    return types;
}

// An empty name matches no entry and gives false, which is why job_mistake() tests for an empty
// os_name before it asks here.
bool is_guest_os_type(const std::string& name) {
    for (const std::string& type : guest_os_types()) {
        // The whole name has to match apart from case: "ubuntu_64" is taken for "Ubuntu_64", but
        // "Ubuntu64" without the underscore is not.
        if (strcasecmp(type.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

std::string nearest_guest_os_type(const std::string& name) {
    return nearest_word(name, guest_os_types());
}

// An empty os_name is left to the tool, which takes its default type.
std::string VBOX_VM::job_mistake() const {
    // The general check comes first and its finding wins, so a job with several mistakes is told
    // of one at a time.
    std::string what = mistake();
    // One return serves two outcomes: a finding of mistake() goes out unchanged, while an empty or
    // known os_name returns the still empty string, meaning no mistake.
    if (!what.empty() || os_name.empty() || is_guest_os_type(os_name)) return what;
    what = "vbox_job.xml: <os_name> '" + os_name + "' is no guest type that VirtualBox knows";
    // Empty when nothing is near enough; the message then points to the tool's own list instead of
    // suggesting a wrong type.
    const std::string meant = nearest_guest_os_type(os_name);
    if (!meant.empty()) return what + "; did you mean '" + meant + "'?";
    return what + " (VBoxManage list ostypes shows them; a 64-bit guest's type ends in _64).";
}

}  // namespace vboxmanage
