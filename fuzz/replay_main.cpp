// A plain driver for a fuzz target, built with any compiler: it runs the
// target's LLVMFuzzerTestOneInput once on each input given, a file or every
// regular file below a folder, in the order of their names, so that the
// seeds and the grown corpus are replayed by the ordinary tests.
//
//   replay_NAME PATH...
//
// Exits 0 after the last input, 1 when the paths hold no input at all (a
// replay of nothing proves nothing), 2 on a path that is neither. When an
// input brings the target down, the path of that input is written on
// standard error first.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that set something up once; absent in the others.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present in a sanitizer build: called when a sanitizer ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;

// The descriptor of the original standard error: targets may point the
// stderr stream elsewhere during their set-up.
int report_fd = 2;
// The input being run, for the crash report (read by a signal handler).
const char* current_input = nullptr;

void write_all(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(report_fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void report_current_input() {
    if (!current_input) return;
    write_all("replay: the target failed on the input ");
    write_all(current_input);
    write_all("\n");
}

void on_fatal_signal(int sig) {
    report_current_input();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Adds the inputs of `arg` to `inputs`; false when it is neither a regular
// file nor a folder.
bool collect(const std::string& arg, std::vector<std::string>& inputs) {
    std::error_code ec;
    const fs::path path = fs::absolute(arg, ec);
    if (ec) return false;
    if (fs::is_regular_file(path, ec)) {
        inputs.push_back(path.string());
        return true;
    }
    if (!fs::is_directory(path, ec)) return false;
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path().string());
    }
    if (ec) return false;
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "replay: no inputs in the paths given\n");
        return 1;
    }
    const int saved = dup(2);
    if (saved >= 0) report_fd = saved;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, on_fatal_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(report_current_input);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    for (const std::string& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            current_input = nullptr;
            write_all(("replay: cannot read " + input + "\n").c_str());
            return 2;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // A buffer of exactly the input's size, as the fuzzer passes it,
        // so that a sanitizer sees a read past its end.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        current_input = input.c_str();
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    current_input = nullptr;
    write_all(("replay: ran " + std::to_string(inputs.size()) + " inputs\n").c_str());
    return 0;
}
