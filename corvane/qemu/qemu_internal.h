#ifndef CORVANE_QEMU_QEMU_INTERNAL_H
#define CORVANE_QEMU_QEMU_INTERNAL_H

// What the files of the QEMU controller share among themselves: the time
// limits of its steps and small file and text helpers. Not for use outside
// corvane/qemu/.

#include <cstddef>
#include <string>
#include <vector>

namespace qemu {

inline constexpr double START_TIME_LIMIT = 120;  // the detaching launch's own end
inline constexpr double CONNECT_TIMEOUT = 10;
inline constexpr double POLL_TIMEOUT = 5;        // one query-status
inline constexpr double SAVE_TIMEOUT = 600;      // a snapshot job with the VM's memory
inline constexpr double POWERDOWN_TIMEOUT = 10;  // the guest's own shutdown
inline constexpr double QUIT_TIMEOUT = 15;       // the process's end after quit
inline constexpr double SAVE_BLOCKED_RETRY = 3;  // a save blocked by the mounted share
inline constexpr const char* DEFINITION_SUFFIX = ".qemu.json";

std::string env_or(const char* name, const char* fallback);
// The whole of `path` when it holds at most `limit` bytes.
bool read_small_file(const std::string& path, std::string& text, size_t limit);
// The command line as one text for the trace and replay files.
std::string line_of(const std::vector<std::string>& argv);
std::string base_name_without_extension(const std::string& name);

}  // namespace qemu

#endif
