// Fixtures shared by the unit tests: a temporary directory of the test's own,
// a scoped change of the working directory (and the two together as a slot
// to work in), whole-file reads and writes, and a capture of standard error.
// Header-only.
//
// Each object belongs to the test that made it and undoes its work when it
// goes out of scope. A helper that cannot do its job records a non-fatal
// test failure naming the path; fixtures that cannot go on without it check
// ok() with ASSERT_TRUE. Not thread-safe: the working directory and
// descriptor 2 belong to the whole process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Removes `path` and all below it without following links, making each
// directory writable first so that read-only folders go too. True when
// nothing is left, also when there was nothing.
inline bool remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
    chmod(path.c_str(), 0700);
    // The names are listed before any is removed: removing while reading a
    // directory leaves unspecified which entries are still returned.
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    for (const std::string& name : names) remove_tree(path + "/" + name);
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Writes `content` to `path`, replacing what was there; gives back `path`.
inline std::string write_file(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    bool written = f && fwrite(content.data(), 1, content.size(), f) == content.size();
    if (f && fclose(f) != 0) written = false;
    if (!written) ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return path;
}

// The whole of `path`, zero bytes included; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
        return "";
    }
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    if (ferror(f)) ADD_FAILURE() << "read error in " << path;
    fclose(f);
    return content;
}

// A fresh directory "$TMPDIR/<prefix>.XXXXXX" (or under /tmp when TMPDIR is
// unset or empty), removed with all it holds when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "test") {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        if (mkdtemp(&templ[0])) {
            path_ = templ;
        } else {
            ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
        }
    }
    ~TempDir() {
        if (ok() && !remove_tree(path_)) ADD_FAILURE() << "cannot remove " << path_;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Remembers the working directory, optionally changes into `dir`, and goes
// back to the remembered one when the object goes (even if that directory
// has been renamed meanwhile).
class ScopedChdir {
public:
    ScopedChdir() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (saved_ < 0) ADD_FAILURE() << "cannot open the working directory: " << strerror(errno);
    }
    explicit ScopedChdir(const std::string& dir) : ScopedChdir() {
        entered_ = saved_ >= 0 && chdir(dir.c_str()) == 0;
        if (saved_ >= 0 && !entered_) ADD_FAILURE() << "chdir " << dir << ": " << strerror(errno);
    }
    ~ScopedChdir() {
        if (saved_ < 0) return;
        if (fchdir(saved_) != 0) ADD_FAILURE() << "cannot restore the working directory";
        close(saved_);
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

    // The directory was remembered and, if one was named, entered.
    bool ok() const { return saved_ >= 0 && entered_; }

private:
    int saved_;
    bool entered_ = true;
};

// A temporary directory holding an empty directory "slot", which is the
// working directory while the object lives. The slot's siblings ("../name")
// are free for files that must stay outside it.
class TempSlot {
public:
    explicit TempSlot(const std::string& prefix) : root_(prefix) {
        if (!root_.ok()) return;
        if (mkdir(root_.path("slot").c_str(), 0755) == 0) {
            in_slot_.emplace(root_.path("slot"));
        } else {
            ADD_FAILURE() << "mkdir " << root_.path("slot") << ": " << strerror(errno);
        }
    }

    bool ok() const { return in_slot_ && in_slot_->ok(); }

private:
    TempDir root_;  // declared first: the working directory is restored before it goes
    std::optional<ScopedChdir> in_slot_;
};

// Sends standard error, the `stderr` stream and descriptor 2 alike, into a
// file of its own from construction until text() or destruction.
class StderrCapture {
public:
    StderrCapture() : dir_("stderr_capture"), file_(dir_.path("stderr.txt")) {
        if (!dir_.ok()) return;
        fflush(stderr);
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
            if (saved_ >= 0 && dup2(fd, 2) < 0) {
                close(saved_);
                saved_ = -1;
            }
            close(fd);
        }
        if (saved_ < 0) ADD_FAILURE() << "cannot capture standard error: " << strerror(errno);
    }
    ~StderrCapture() { stop(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture if it is still on; gives all that was captured.
    std::string text() {
        stop();
        return dir_.ok() ? read_file(file_) : "";
    }

private:
    void stop() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

}  // namespace test_support
