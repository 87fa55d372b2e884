// The line functions over arbitrary lines. The first byte is the size of the
// caller's buffer; the rest is "tag\x01line" (without the separator, the tag
// is "<t>"). Buffers are heap blocks of exactly their size, so a write past
// them is caught; results must fit their buffers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parse.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int len = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest.resize(strlen(rest.c_str()));
    std::string tag = "<t>";
    std::string line = rest;
    size_t sep = rest.find('\x01');
    if (sep != std::string::npos) {
        tag = rest.substr(0, sep);
        line = rest.substr(sep + 1);
    }
    // The bare name, for the functions that take one: the tag less its brackets.
    std::string name = tag;
    if (!name.empty() && name.front() == '<') name.erase(0, 1);
    if (!name.empty() && name.back() == '>') name.pop_back();

    char* buf = static_cast<char*>(malloc(len ? static_cast<size_t>(len) : 1));
    if (parse_str(line.c_str(), tag.c_str(), buf, len))
        check(strlen(buf) < static_cast<size_t>(len));
    std::string s;
    if (parse_str(line.c_str(), tag.c_str(), s)) check(s.size() < 1024);
    bool x;
    parse_bool(line.c_str(), name.c_str(), x);
    parse_attr(line.c_str(), name.c_str(), buf, len);
    if (len) check(strlen(buf) < static_cast<size_t>(len));
    free(buf);
    return 0;
}
