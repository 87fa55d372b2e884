// Feeds arbitrary text to the URL splitter and checks that every part stays
// inside its field, that the parts together come from at most the 255
// characters it looks at, and that scheme and port are in range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "url.h"

namespace {

bool ends_within_field(const char* field) { return memchr(field, '\0', URL_TEXT_SIZE) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    PARSED_URL pu;
    memset(&pu, 'X', sizeof pu);
    parse_url(url.c_str(), pu);
    for (const char* field : {pu.user_name, pu.password, pu.host, pu.path}) {
        if (!ends_within_field(field)) __builtin_trap();
    }
    if (strlen(pu.user_name) + strlen(pu.password) + strlen(pu.host) + strlen(pu.path) >
        URL_TEXT_SIZE - 1) {
        __builtin_trap();
    }
    if (pu.scheme < URL_PROTOCOL_NONE || pu.scheme > URL_PROTOCOL_SOCKS) __builtin_trap();
    if (pu.port < 0 || pu.port > 65535) __builtin_trap();
    if (strchr(pu.host, '/') || strchr(pu.user_name, ':')) __builtin_trap();
    return 0;
}
