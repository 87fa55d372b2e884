// Entity decoding and escaping over arbitrary text. Properties checked:
// decoding never lengthens a text and gives the same result on a C string
// and on a std::string; escaping never writes past its buffer, and what it
// writes into a small buffer is the start of the full escape; decoding the
// full escape gives back the input less the control characters that
// escaping drops.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parse.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool dropped_by_escape(unsigned char c) { return c < 32 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int small = data[0];  // size of the cut escape buffer, 0 to 255
    // The text is what a C string would hold: up to the first zero byte.
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    in.resize(strlen(in.c_str()));

    std::vector<char> decoded(in.begin(), in.end());
    decoded.push_back(0);
    xml_unescape(decoded.data());
    check(strlen(decoded.data()) <= in.size());
    std::string decoded_s = in;
    xml_unescape(decoded_s);
    check(decoded_s == decoded.data());

    const int full_size = static_cast<int>(in.size()) * 6 + 8;
    std::vector<char> full(static_cast<size_t>(full_size));
    xml_escape(in.c_str(), full.data(), full_size);
    std::string expected;
    for (unsigned char c : in) {
        if (!dropped_by_escape(c)) expected.push_back(static_cast<char>(c));
    }
    std::string round_trip = full.data();
    xml_unescape(round_trip);
    check(round_trip == expected);

    char* cut = static_cast<char*>(malloc(small ? static_cast<size_t>(small) : 1));
    cut[0] = 'X';
    xml_escape(in.c_str(), cut, small);
    if (small == 0) {
        check(cut[0] == 'X');
    } else {
        size_t n = strlen(cut);
        check(small < 8 ? n == 0 : n <= static_cast<size_t>(small - 2));
        check(strncmp(cut, full.data(), n) == 0);
    }
    free(cut);
    return 0;
}
