// Fixtures shared by the unit tests: a temporary directory of the test's own,
// a scoped change of the working directory (and the two together as a slot
// to work in), whole-file reads and writes, a capture of standard error, a
// document in memory with a reader over it, and the text that a writer puts
// out. Header-only.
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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "miofile.h"
#include "parse.h"

namespace test_support {

// Sets an environment variable for the life of the object, then puts back
// what was there (or removes it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = std::string(old);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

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
inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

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
// Sets the file-creation mask for one scope and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// The permission bits of `path`; -1 when it cannot be read.
inline int file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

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

// A document held in memory, readable through a FILE, a MIOFILE on it and an
// XML_PARSER on that, all three owned by the object and valid while it
// lives. The FILE reads the object's own copy of the text.
class MemoryDoc {
public:
    explicit MemoryDoc(std::string text) : text_(std::move(text)) {
        // A stream over no bytes at all is not portable; a zero byte ends
        // the input just the same.
        if (text_.empty()) text_.push_back('\0');
        f_ = fmemopen(&text_[0], text_.size(), "r");
        if (!f_) ADD_FAILURE() << "fmemopen: " << strerror(errno);
        mf_.init_file(f_);
    }
    ~MemoryDoc() {
        if (f_) fclose(f_);
    }
    MemoryDoc(const MemoryDoc&) = delete;
    MemoryDoc& operator=(const MemoryDoc&) = delete;

    FILE* file() { return f_; }
    XML_PARSER& xp() { return xp_; }
    // The reader past the document's first item, the outer start tag, where
    // a record's parse begins.
    XML_PARSER& after_start_tag() {
        EXPECT_FALSE(xp_.get_tag()) << text_.substr(0, 80);
        return xp_;
    }

private:
    std::string text_;
    FILE* f_ = nullptr;
    MIOFILE mf_;
    XML_PARSER xp_{&mf_};
};

// What `write` puts out through the FILE* it is given, zero bytes included;
// "" (and a test failure) when no memory stream can be had.
template <class Write>
std::string written_to_file(Write&& write) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f) {
        ADD_FAILURE() << "open_memstream: " << strerror(errno);
        return "";
    }
    write(f);
    std::string text;
    if (fclose(f) == 0 && buf) {
        text.assign(buf, size);
    } else {
        ADD_FAILURE() << "cannot close the memory stream";
    }
    free(buf);
    return text;
}

// What `write` puts out through the MIOFILE it is given.
template <class Write>
std::string written(Write&& write) {
    return written_to_file([&](FILE* f) {
        MIOFILE out;
        out.init_file(f);
        write(out);
    });
}

}  // namespace test_support
