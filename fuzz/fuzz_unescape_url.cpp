// Decodes arbitrary text in buffers of exactly its size (so that reading past
// its end is caught), checks that escaping and decoding give back the input,
// and runs the bounded escapes and readable forms with sizes from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "url.h"

namespace {

// The terminator is added here because callers pass C strings; text.size() + 1 bytes is the whole
// block.
std::vector<char> exact_buffer(const std::string& s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    return buf;
}

// A negative len is passed on as it is; then only the text's own length bounds the result.
void check_unescape(const std::string& text, int len) {
    std::vector<char> buf = exact_buffer(text);
    unescape_url(buf.data(), len);
    size_t n = strlen(buf.data());
    if (n > text.size() || (len >= 0 && n > static_cast<size_t>(len))) __builtin_trap();

    std::string s = text;
    unescape_url(s);
    // The two forms must agree only when len covers the whole text. Going through c_str() cuts s
    // at a decoded zero byte, as the C string form is cut.
    if (len >= static_cast<int>(text.size()) && s.c_str() != std::string(buf.data())) {
        __builtin_trap();
    }
}

void check_escape_round_trip(const std::string& text, int len) {
    std::string escaped = text;
    escape_url(escaped);
    std::string decoded = escaped;
    unescape_url(decoded);
    if (decoded != text) __builtin_trap();

    // With len 0 or -1 one byte is still allocated so that the pointer is valid, and the result is
    // not looked at.
    std::vector<char> out(len > 0 ? len : 1, 'X');
    escape_url(text.c_str(), out.data(), len);
    if (len > 0) {
        size_t n = strlen(out.data());
        // A cut escape must be terminated inside out and be a prefix of the full one.
        if (n >= static_cast<size_t>(len) || escaped.compare(0, n, out.data()) != 0) {
            __builtin_trap();
        }
    }
}

template <class FORM>
void check_bounded_form(const std::string& text, int size, FORM form) {
    std::vector<char> out(size, 'X');
    form(text.c_str(), out.data(), size);
    if (strnlen(out.data(), size) >= static_cast<size_t>(size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Lengths run from 0 to 254, and 0xff stands for the negative case.
    int len = data[0] == 0xff ? -1 : data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string c_text = text.c_str();

    check_unescape(c_text, len);
    // This length covers the whole text, so the comparison of both forms is reached for every
    // input.
    check_unescape(c_text, static_cast<int>(c_text.size()) + 1);
    check_escape_round_trip(c_text, len);

    // Gives 1 to 256, so the buffer has room for a terminator.
    int out_size = 1 + data[0] % 300;
    check_bounded_form(c_text, out_size, escape_url_readable);
    check_bounded_form(c_text, out_size, escape_project_url);
    check_bounded_form(c_text, out_size, url_to_project_dir);

    char number[8] = {0};
    // At most four bytes go into a zeroed array of eight, so number stays terminated even for an
    // empty text.
    memcpy(number, c_text.data(), std::min<size_t>(c_text.size(), 4));
    c2x(number);
    if (strlen(number) != 2) __builtin_trap();
    return 0;
}
