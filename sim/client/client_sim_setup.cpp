// The slot's layout before the first start: folders, copied files, the
// shared area, init_data.xml and the message log.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client_sim.h"
#include "error_numbers.h"
#include "filesys.h"
#include "shmem.h"
#include "util.h"

namespace {

// Each set-up step returns 0 or one of the two codes below, and the first failure ends the chain,
// already reported on console_ by the step that met it. The slot path is settled first, because
// the later steps build their file names from slot_. Along the way the project folder, the shared
// memory key and the host figures are gathered in opts_.aid, which is then written out as the init
// data. release_shared_area gives back only the shared memory.
constexpr int kSetupFailed = 1;
constexpr int kBadValue = 2;

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[TAVRO_PATH_MAX];
    if (!tavro_getcwd(cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Creates `path` and the folders above it that are missing.
bool make_dirs(const std::string& path) {
    // Starts at 1 so that the leading slash never yields an empty name. For "/a/b" it makes "/a"
    // at position 2 and "/a/b" at position 4, the end of the string.
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // mkdir reports EEXIST for a plain file too, so the last component is checked to be a folder.
    return is_dir_follow_symlinks(path.c_str());
}

// The canonical form of an existing path; empty when it cannot be had.
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The last component of a path, trailing slashes ignored.
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const std::string& a, const std::string& b) {
    // Device and inode together identify a file, whatever path or link leads to it. A missing file
    // on either side counts as different, so a first copy goes ahead.
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string error_text(int code) {
    return std::string(tavroerror(code)) + " (" + std::to_string(code) + ")";
}

// A fresh "tavro-client-sim.XXXXXX" under $TMPDIR or /tmp; empty on failure.
std::string make_temp_root() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-client-sim.XXXXXX";
    // mkdtemp replaces the X's inside templ itself, so on success templ already holds the real
    // name.
    return mkdtemp(&templ[0]) ? templ : std::string();
}

}  // namespace

// The order matters: the shared area step sets the shm_key that the init data carries, and the
// project step sets its project_dir.
int ClientSim::set_up() {
    int status = set_up_slot();
    if (!status) status = set_up_project();
    if (!status) status = copy_files();
    if (!status) status = set_up_shared_area();
    if (!status) status = set_up_init_data();
    if (!status) status = open_logs();
    return status;
}

int ClientSim::set_up_slot() {
    std::string slot;
    if (opts_.slot.empty()) {
        temp_root_ = make_temp_root();
        if (temp_root_.empty()) {
            console_.line(std::string("cannot make a temporary folder: ") + strerror(errno));
            return kSetupFailed;
        }
        // The slot is a subfolder, which leaves room beside it for the project folder in the same
        // temporary root.
        slot = temp_root_ + "/slot";
    } else {
        slot = absolute(opts_.slot);
    }
    if (!make_dirs(slot)) {
        console_.line("cannot create the slot " + slot + ": " + strerror(errno));
        return kSetupFailed;
    }
    // Links and ".." are resolved here, so that parent_of later sees the real parent. If that
    // fails, the path as built is used.
    slot_ = canonical(slot);
    if (slot_.empty()) slot_ = slot;
    console_.line("slot: " + slot_);
    return 0;
}

int ClientSim::set_up_project() {
    std::string project;
    if (!opts_.project_dir.empty()) {
        project = absolute(opts_.project_dir);
    } else if (parent_of(slot_) != "/") {
        // A slot at /work/run/slot gets its project at /work/run/project.
        project = parent_of(slot_) + "/project";
    } else {
        // A slot right below the root would put the project there too; a
        // temporary folder of its own keeps the root untouched.
        if (temp_root_.empty()) temp_root_ = make_temp_root();
        if (temp_root_.empty()) {
            console_.line(std::string("cannot make a temporary folder: ") + strerror(errno));
            return kSetupFailed;
        }
        project = temp_root_ + "/project";
    }
    if (!make_dirs(project)) {
        console_.line("cannot create the project folder " + project + ": " + strerror(errno));
        return kSetupFailed;
    }
    project_ = canonical(project);
    // Tested on the canonical path, so that a spelling such as "/usr/.." is caught as well.
    if (project_ == "/") {
        console_.line("--project-dir: the project folder must not be the file system root");
        return kBadValue;
    }
    // A path exactly as long as the array is refused too, since the terminating null needs a byte.
    if (project_.size() >= sizeof opts_.aid.project_dir) {
        console_.line("the project folder's path is longer than 255 characters: " + project_);
        // A path the user gave is a bad value; one derived from the slot is a failed set-up.
        return opts_.project_dir.empty() ? kSetupFailed : kBadValue;
    }
    safe_strcpy(opts_.aid.project_dir, project_.c_str());
    console_.line("project: " + project_);
    return 0;
}

int ClientSim::copy_files() {
    std::vector<std::pair<std::string, std::string>> copies;
    // The job file gets a fixed name in the slot whatever it was called; the other files keep
    // their last component.
    if (!opts_.job_file.empty()) copies.emplace_back(opts_.job_file, "vbox_job.xml");
    for (const std::string& f : opts_.files) copies.emplace_back(f, base_name(f));
    for (const auto& copy : copies) {
        const std::string& from = copy.first;
        // These names would denote the slot itself, its parent or nothing at all. An argument
        // "dir/.." ends up here as "..".
        if (copy.second.empty() || copy.second == "." || copy.second == ".." ||
            copy.second == "/") {
            console_.line("--image: '" + from + "' names no file");
            return kBadValue;
        }
        if (!is_file_follow_symlinks(from.c_str())) {
            console_.line("cannot copy " + from + " into the slot: no such file");
            return kSetupFailed;
        }
        std::string to = in_slot(copy.second);
        // A file that already lies in the slot, or is reached there through a link, must not be
        // copied onto itself.
        if (same_file(from, to)) continue;
        int retval = tavro_copy(from.c_str(), to.c_str());
        if (retval) {
            console_.line("cannot copy " + from + " into the slot: " + error_text(retval));
            return kSetupFailed;
        }
    }
    return 0;
}

// There are three outcomes: a System V segment, a mapped file in the slot, or no area at all. shm_
// is set whenever memory was attached, area_ only when it is large enough for the channels.
int ClientSim::set_up_shared_area() {
    std::string path = in_slot(MMAPPED_FILE_NAME);
    int retval = 0;
    if (opts_.use_sysv) {
        opts_.aid.shm_key = opts_.sysv_key;
        retval = create_shmem(opts_.sysv_key, static_cast<int>(opts_.shmem_size), 0, &shm_);
        if (!retval) shm_size_ = opts_.shmem_size;
    } else {
        opts_.aid.shm_key = -1;
        // A file left by an earlier run may have another size; the area is
        // always made afresh.
        bool stale = tavro_file_or_symlink_exists(path.c_str());
        // unlink takes away a symbolic link itself and leaves its target alone, and the check
        // above also finds a link that leads nowhere.
        if (stale && unlink(path.c_str()) != 0) {
            console_.line("cannot remove the old " + path + ": " + strerror(errno));
            return kSetupFailed;
        }
        if (!opts_.create_shmem) {
            if (stale) console_.line("removed the old tavro_mmap_file (--no-shmem)");
            return 0;
        }
        // A mapping of length zero is not possible, so only an empty file is made and shm_ stays
        // null.
        if (opts_.shmem_size == 0) {
            retval = tavro_touch_file(path.c_str()) ? ERR_SHMGET : 0;
        } else {
            retval = create_shmem_mmap(path.c_str(), opts_.shmem_size, &shm_);
            if (!retval) shm_size_ = opts_.shmem_size;
        }
    }
    if (retval) {
        console_.line("cannot create the shared area: " + error_text(retval));
        return kSetupFailed;
    }
    // A smaller area stays attached for the application to find, but area_ is not set, since
    // access through SHM_AREA would run past its end.
    if (shm_ && opts_.shmem_size >= SHM_AREA_SIZE) {
        area_ = static_cast<SHM_AREA*>(shm_);
    } else {
        console_.line("the shared area of " + std::to_string(opts_.shmem_size) +
                      " bytes is too small for the channels: no messages are exchanged");
    }
    return 0;
}

void ClientSim::describe_host() {
    HOST_INFO& host = opts_.aid.host_info;
    if (!opts_.host_name_given && gethostname(host.domain_name, sizeof host.domain_name) != 0) {
        host.domain_name[0] = 0;
    }
    // gethostname need not terminate a name it had to cut.
    host.domain_name[sizeof host.domain_name - 1] = 0;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    host.p_ncpus = cpus > 0 ? static_cast<int>(cpus) : 1;
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    // Multiplied as double, so that the product cannot overflow a 32-bit long: 2097152 pages of
    // 4096 bytes are 8589934592 bytes.
    if (pages > 0 && page_size > 0) host.m_nbytes = static_cast<double>(pages) * page_size;
    struct utsname u;
    if (uname(&u) == 0) {
        safe_strcpy(host.os_name, u.sysname);
        safe_strcpy(host.os_version, u.release);
    }
    double total = 0, free = 0;
    // Measures the file system that holds the slot; on failure the figures already in host stay.
    if (get_filesystem_info(total, free, slot_.c_str()) == 0) {
        host.d_total = total;
        host.d_free = free;
    }
}

int ClientSim::set_up_init_data() {
    std::string path = in_slot("init_data.xml");
    if (!opts_.write_init_data) {
        // A file from an earlier run would otherwise be read by the application as if it were
        // meant for this one.
        if (tavro_file_or_symlink_exists(path.c_str())) {
            if (tavro_delete_file(path.c_str())) {
                console_.line("cannot remove the old init_data.xml");
                return kSetupFailed;
            }
            console_.line("removed the old init_data.xml (--no-init-data)");
        }
        return 0;
    }
    if (opts_.client_pid_self) opts_.aid.client_pid = static_cast<int>(getpid());
    describe_host();
    int retval = write_init_data();
    if (retval) {
        console_.line("cannot write init_data.xml: " + error_text(retval));
        return kSetupFailed;
    }
    return 0;
}

int ClientSim::write_init_data() {
    std::string path = in_slot("init_data.xml"), temp = in_slot(".init_data.xml.tmp");
    if (!opts_.init_data_file.empty()) {
        // The given file goes in byte for byte, whatever it holds, so that
        // an application can be shown broken or odd init data; it is
        // replaced whole, like the written one.
        if (!is_file_follow_symlinks(opts_.init_data_file.c_str())) return ERR_FOPEN;
        int retval = tavro_copy(opts_.init_data_file.c_str(), temp.c_str());
        // rename within one folder swaps the file in a single step, so a reader finds either the
        // old content or the new.
        if (!retval && rename(temp.c_str(), path.c_str()) != 0) retval = ERR_RENAME;
        if (retval) unlink(temp.c_str());
        return retval;
    }
    char* buf = nullptr;
    size_t size = 0;
    // The stream allocates buf itself; buf and size are final only after fclose, and the buffer
    // must be freed here.
    FILE* f = open_memstream(&buf, &size);
    if (!f) return ERR_MALLOC;
    write_init_data_file(f, opts_.aid);
    bool ok = fclose(f) == 0;
    // Built with the size, so the text is taken whole without relying on a terminating null.
    std::string text = ok && buf ? std::string(buf, size) : std::string();
    free(buf);
    if (!ok) return ERR_MALLOC;
    // Replaced whole, so that an application re-reading it never sees half.
    return tavro_replace_file(path.c_str(), temp.c_str(), text);
}

namespace {

// Opens `path` for appending into `log`, unless the path is empty.
bool open_log(const std::string& path, FILE*& log) {
    if (path.empty()) return true;
    // Appending keeps what earlier runs logged, and "e" closes the descriptor on exec, so the
    // application does not inherit it.
    log = fopen(path.c_str(), "ae");
    return log != nullptr;
}

}  // namespace

int ClientSim::open_logs() {
    if (!open_log(opts_.message_log, message_log_)) {
        console_.line("cannot open the message log " + opts_.message_log + ": " + strerror(errno));
        return kSetupFailed;
    }
    if (!open_log(opts_.event_log, event_log_)) {
        console_.line("cannot open the event log " + opts_.event_log + ": " + strerror(errno));
        return kSetupFailed;
    }
    return 0;
}

// Can be called again without effect, since both pointers are cleared at the end.
void ClientSim::release_shared_area() {
    if (opts_.use_sysv && shm_) {
        detach_shmem(shm_);
        destroy_shmem(opts_.sysv_key);
    } else if (shm_) {
        // Unmapping needs the size recorded at creation. The mapped file itself is not removed
        // here.
        detach_shmem_mmap(shm_, shm_size_);
    }
    shm_ = nullptr;
    area_ = nullptr;
}
