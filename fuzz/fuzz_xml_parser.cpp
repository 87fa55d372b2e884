// Drives the XML reader over arbitrary bytes the way record parsers do: the
// start tag, then get_tag in a loop with each item offered to one of the
// element readers or skipped. The first byte picks the attribute buffer's
// size and the order of readers; every buffer handed to the reader is a heap
// block of exactly its size, so any write past it is caught.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Offers the current item to one reader, named after the item itself so
// that the reader matches and reads on.
void offer(XML_PARSER& xp, unsigned choice, int str_len) {
    const std::string name = xp.tag_text;
    switch (choice % 8) {
        case 0: {
            char* buf = static_cast<char*>(malloc(static_cast<size_t>(str_len)));
            if (xp.parse_str(name.c_str(), buf, str_len)) {
                check(strlen(buf) < static_cast<size_t>(str_len));
            }
            free(buf);
            break;
        }
        case 1: {
            std::string s;
            if (xp.parse_string(name.c_str(), s)) check(s.size() < XML_PARSE_STRING_BUFFER);
            break;
        }
        case 2: {
            int x;
            xp.parse_int(name.c_str(), x);
            break;
        }
        case 3: {
            double x;
            xp.parse_double(name.c_str(), x);
            break;
        }
        case 4: {
            unsigned long long x;
            xp.parse_ulonglong(name.c_str(), x);
            break;
        }
        case 5: {
            bool x;
            xp.parse_bool(name.c_str(), x);
            break;
        }
        case 6: xp.skip_unexpected(name.c_str(), false, "fuzz"); break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned control = data[0];
    const int attr_len = static_cast<int>(control % 64);  // 0: no attribute buffer
    const int str_len = 1 + static_cast<int>(control / 64) * 20;
    std::vector<char> text(data + 1, data + size);
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    xp.parse_start("root");
    char* attr = attr_len ? static_cast<char*>(malloc(static_cast<size_t>(attr_len))) : nullptr;
    for (unsigned n = control; !xp.get_tag(attr, attr_len); ++n) {
        check(strlen(xp.tag_text) <= static_cast<size_t>(XML_TAG_TEXT_KEPT));
        if (attr)
            check(strnlen(attr, static_cast<size_t>(attr_len)) < static_cast<size_t>(attr_len));
        offer(xp, n, str_len);
    }
    free(attr);
    fclose(f);
    return 0;
}
