#include "url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The working buffer of canonicalize_master_url().
const size_t MASTER_URL_BUFFER_SIZE = 1024;
const int MAX_PORT = 65535;

struct SCHEME_PREFIX {
    const char* prefix;
    int scheme;
};
const SCHEME_PREFIX scheme_prefixes[] = {
    {"http://", URL_PROTOCOL_HTTP},
    {"https://", URL_PROTOCOL_HTTPS},
    {"socks://", URL_PROTOCOL_SOCKS},
};

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Explicit ranges keep the result independent of the locale, unlike isalnum().
bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mask lets callers pass a whole byte to get its low digit.
char upper_hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0x0f]; }

// Copies the len bytes at src into dst (size bytes), cut to fit and ended;
// returns the number of bytes copied.
size_t copy_range(char* dst, size_t size, const char* src, size_t len) {
    // Without this, size - 1 would wrap to a huge limit.
    if (size == 0) return 0;
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return len;
}

// A negative int converted directly to size_t would become a huge size.
size_t bounded_size(int size) { return size > 0 ? static_cast<size_t>(size) : 0; }

// The leading decimal digits of [p, end) as a port; 0 unless 0..65535.
int parse_port(const char* p, const char* end) {
    long value = 0;
    const char* digits = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Leaving as soon as the limit is passed also keeps a long run of digits from overflowing
        // value.
        if (value > MAX_PORT) return 0;
    }
    return p == digits ? 0 : static_cast<int>(value);
}

void split_user_part(const char* begin, const char* end, PARSED_URL& out) {
    // The first colon separates, so a password may contain more of them. Without a colon the
    // password keeps the empty text set by parse_url().
    const char* colon = static_cast<const char*>(memchr(begin, ':', end - begin));
    if (colon) {
        copy_range(out.user_name, sizeof out.user_name, begin, colon - begin);
        copy_range(out.password, sizeof out.password, colon + 1, end - colon - 1);
    } else {
        copy_range(out.user_name, sizeof out.user_name, begin, end - begin);
    }
}

// Host and port from [begin, end); a bracketed IPv6 literal loses its
// brackets and its colons are not taken for the port separator.
void split_host_and_port(const char* begin, const char* end, PARSED_URL& out) {
    const char* host_begin = begin;
    const char* host_end = end;
    const char* port_search = begin;
    if (*begin == '[') {
        const char* close = static_cast<const char*>(memchr(begin, ']', end - begin));
        if (close) {
            host_begin = begin + 1;
            host_end = close;
            port_search = close + 1;
        }
    }
    const char* colon = static_cast<const char*>(memchr(port_search, ':', end - port_search));
    if (colon) {
        out.port = parse_port(colon + 1, end);
        if (host_begin == begin) host_end = colon;
    } else {
        out.port = (out.scheme == URL_PROTOCOL_HTTPS) ? 443 : 80;
    }
    copy_range(out.host, sizeof out.host, host_begin, host_end - host_begin);
}

bool is_readable_url_char(unsigned char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// Reduces every run of slashes in s to a single one.
void collapse_slashes(char* s) {
    char* out = s;
    for (const char* in = s; *in; ++in) {
        // Compares with the last character written, not the last one read. out never gets ahead of
        // in, so working in place loses nothing.
        if (*in == '/' && out > s && out[-1] == '/') continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Writes the escape of c into out (room for 3); returns the characters written.
int escape_byte(unsigned char c, char* out) {
    if (is_ascii_alnum(c)) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '%';
    out[1] = upper_hex_digit(c >> 4);
    out[2] = upper_hex_digit(c);
    return 3;
}

// Decodes s[0..n) in place, producing at most max_out characters; returns
// the number produced. Only digits before the end of s are looked at.
size_t unescape_in_place(char* s, size_t n, size_t max_out) {
    size_t out = 0;
    for (size_t in = 0; in < n && out < max_out; ++in, ++out) {
        int hi = -1, lo = -1;
        // Both digits must lie before n, so a cut escape such as "%4" at the end is copied as it
        // stands, as is one with invalid digits.
        if (s[in] == '%' && in + 2 < n) {
            hi = hex_value(s[in + 1]);
            lo = hex_value(s[in + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is never longer than its
            // source, so unread text is not overwritten.
            s[out] = static_cast<char>(hi * 16 + lo);
            in += 2;
        } else {
            s[out] = s[in];
        }
    }
    return out;
}

}  // namespace

void parse_url(const char* url, PARSED_URL& out) {
    out.scheme = URL_PROTOCOL_NONE;
    for (const SCHEME_PREFIX& p : scheme_prefixes) {
        if (starts_with(url, p.prefix)) {
            out.scheme = p.scheme;
            url += strlen(p.prefix);
            break;
        }
    }
    char rest[URL_TEXT_SIZE];
    copy_range(rest, sizeof rest, url, strlen(url));
    const char* end = rest + strlen(rest);

    out.user_name[0] = '\0';
    out.password[0] = '\0';
    const char* host_part = rest;
    const char* slash = strchr(rest, '/');
    const char* at = strchr(rest, '@');
    // An '@' behind the first slash belongs to the path and does not mark a user part.
    if (at && (!slash || at < slash)) {
        split_user_part(rest, at, out);
        host_part = at + 1;
    }

    const char* host_end = end;
    out.path[0] = '\0';
    slash = strchr(host_part, '/');
    if (slash) {
        copy_range(out.path, sizeof out.path, slash + 1, end - slash - 1);
        host_end = slash;
    }
    split_host_and_port(host_part, host_end, out);
}

void escape_url(const char* in, char* out, int len) {
    if (len <= 0) return;
    // An escape begun at the last allowed n, len - 4, fills up to len - 2 and leaves len - 1 for
    // the terminator. With len 3 or less the result is empty.
    size_t limit = len > 3 ? static_cast<size_t>(len - 3) : 0;
    size_t n = 0;
    for (; *in && n < limit; ++in) {
        n += escape_byte(static_cast<unsigned char>(*in), out + n);
    }
    out[n] = '\0';
}

void escape_url(std::string& url) {
    std::string escaped;
    escaped.reserve(url.size() * 3);
    char piece[3];
    for (char c : url) {
        // piece has no terminator, so the count from escape_byte() sets how much is appended.
        escaped.append(piece, escape_byte(static_cast<unsigned char>(c), piece));
    }
    url = escaped;
}

void unescape_url(char* s, int len) {
    // The decoded text is no longer than the original, so the terminator falls at or before the
    // old one.
    size_t n = unescape_in_place(s, strlen(s), bounded_size(len));
    s[n] = '\0';
}

void unescape_url(std::string& url) {
    std::vector<char> buf(url.begin(), url.end());
    size_t n = unescape_in_place(buf.data(), buf.size(), buf.size());
    // Assigned with its length, so a zero byte decoded from "%00" does not end the text.
    url.assign(buf.data(), n);
}

// Replaces decimal text by two hexadecimal digits in place, so s needs room for three bytes: "10"
// becomes "0A". Text without a number counts as 0, and values above 255 as 255.
void c2x(char* s) {
    long n = strtol(s, nullptr, 10);
    if (n < 0) n = 0;
    if (n > 255) n = 255;
    s[0] = upper_hex_digit(static_cast<unsigned>(n) >> 4);
    s[1] = upper_hex_digit(static_cast<unsigned>(n));
    s[2] = '\0';
}

void escape_url_readable(const char* url, char* out, int out_size) {
    size_t size = bounded_size(out_size);
    if (size == 0) return;
    const char* scheme_end = strstr(url, "://");
    const char* p = scheme_end ? scheme_end + 3 : url;
    size_t n = 0;
    for (; *p && n < size - 1; ++p, ++n) {
        out[n] = is_readable_url_char(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    out[n] = '\0';
}

void escape_project_url(const char* url, char* out, int out_size) {
    if (out_size <= 0) return;
    escape_url_readable(url, out, out_size);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[n - 1] = '\0';
}

void url_to_project_dir(const char* url, char* out, int out_size) {
    static const char prefix[] = "projects/";
    size_t size = bounded_size(out_size);
    if (size == 0) return;
    size_t n = copy_range(out, size, prefix, strlen(prefix));
    // copy_range() leaves n below size, so at least the terminator's byte remains for the name.
    escape_project_url(url, out + n, static_cast<int>(size - n));
}

void canonicalize_master_url(char* url, int len) {
    if (len <= 0) return;
    char text[MASTER_URL_BUFFER_SIZE];
    const char* scheme_end = strstr(url, "://");
    bool secure = scheme_end && scheme_end - url == 5;
    const char* rest = scheme_end ? scheme_end + 3 : url;
    // The result is written back over url, and snprintf() must not read from the buffer it writes
    // to; hence the copy.
    copy_range(text, sizeof text, rest, strlen(rest));
    collapse_slashes(text);
    size_t n = strlen(text);
    if ((n == 0 || text[n - 1] != '/') && n + 2 < sizeof text) {
        text[n] = '/';
        text[n + 1] = '\0';
    }
    snprintf(url, bounded_size(len), "http%s://%s", secure ? "s" : "", text);
}

void canonicalize_master_url(std::string& url) {
    char buf[MASTER_URL_BUFFER_SIZE];
    copy_range(buf, sizeof buf, url.c_str(), url.size());
    canonicalize_master_url(buf, sizeof buf);
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* rest;
    if (starts_with(url, "http://")) {
        rest = url + strlen("http://");
    } else if (starts_with(url, "https://")) {
        rest = url + strlen("https://");
    } else {
        return false;
    }
    const char* dot = strchr(rest, '.');
    if (!dot || dot == rest) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    return url[strlen(url) - 1] == '/';
}

bool is_https(const char* url) { return starts_with(url, "https://"); }
