// Feeds arbitrary bytes to the in-place command-line splitter, with argv
// sized as its header promises to suffice, and checks that every word lies
// inside the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "str_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back(0);
    size_t len = strlen(line.data());
    std::vector<char*> argv(len / 2 + 2, nullptr);
    int argc = parse_command_line(line.data(), argv.data());
    if (argc < 0 || static_cast<size_t>(argc) >= argv.size()) __builtin_trap();
    if (argv[argc] != nullptr) __builtin_trap();
    const char* begin = line.data();
    const char* end = begin + len;
    for (int i = 0; i < argc; i++) {
        if (argv[i] < begin || argv[i] > end) __builtin_trap();
        if (argv[i] + strlen(argv[i]) > end) __builtin_trap();
    }
    return 0;
}
