// Canonicalizes arbitrary master URLs, with the output size taken from the
// first two bytes, into buffers of exactly that size. Checks that the result
// fits, that a smaller buffer only cuts the full result, that the canonical
// form is stable and has no doubled slash, and that the string form agrees.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "url.h"

namespace {

const size_t FULL_SIZE = 2048;  // room for any result: the text is cut to 1023

// The result of canonicalizing url in place with the given size; the buffer
// is larger only when the input needs it, and bytes beyond size must stay.
std::string canonical(const std::string& url, size_t size) {
    std::vector<char> buf(std::max(size, url.size() + 1), '\x55');
    memcpy(buf.data(), url.c_str(), url.size() + 1);
    const std::vector<char> before = buf;
    canonicalize_master_url(buf.data(), static_cast<int>(size));
    if (strnlen(buf.data(), size) >= size) __builtin_trap();
    if (!std::equal(buf.begin() + size, buf.end(), before.begin() + size)) __builtin_trap();
    return buf.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t out_size = 1 + ((data[0] << 8 | data[1]) % 1500);
    std::string url(reinterpret_cast<const char*>(data + 2), size - 2);
    url = url.c_str();

    std::string full = canonical(url, FULL_SIZE);
    if (full.compare(0, 7, "http://") != 0 && full.compare(0, 8, "https://") != 0) {
        __builtin_trap();
    }
    size_t scheme_end = full.find("://") + 3;
    if (full.find("//", scheme_end) != std::string::npos) __builtin_trap();
    const char* sep = strstr(url.c_str(), "://");
    if (is_https(full.c_str()) != (sep && sep - url.c_str() == 5)) __builtin_trap();
    if (canonical(full, FULL_SIZE) != full) __builtin_trap();

    std::string cut = canonical(url, out_size);
    if (full.compare(0, cut.size(), cut) != 0) __builtin_trap();

    // The string form works through a 1024-byte buffer, so it agrees with
    // the full result when the whole input fits in that buffer.
    std::string s = url;
    canonicalize_master_url(s);
    if (url.size() <= 1023 && s != full.substr(0, 1023)) __builtin_trap();

    valid_master_url(url.c_str());
    valid_master_url(full.c_str());
    return 0;
}
