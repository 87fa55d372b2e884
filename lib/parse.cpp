#include "parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "util.h"

namespace {

// Room of the buffers that hold a number's text or an end tag.
constexpr int kSmallItem = 256;

// End of file (-1) and a zero byte both end the input.
inline bool is_end(int c) { return c <= 0; }

// Where the scanner stores an item: a caller's fixed buffer, or a string with
// a ceiling. Both refuse a character once size-1 are held, so the scanner
// applies one overflow rule whatever the target.
class BufferSink {
public:
    BufferSink(char* buf, int len) : buf_(buf), room_(len - 1) {}
    bool push(char c) {
        if (n_ >= room_) return false;
        buf_[n_++] = c;
        return true;
    }
    int size() const { return n_; }
    const char* data() const { return buf_; }
    void truncate(int n) { n_ = n; }
    void drop_front(int k) {
        memmove(buf_, buf_ + k, static_cast<size_t>(n_ - k));
        n_ -= k;
    }
    void finish() { buf_[n_] = 0; }

private:
    char* buf_;
    int room_;
    int n_ = 0;
};

class StringSink {
public:
    StringSink(std::string& s, int len) : s_(s), room_(static_cast<size_t>(len - 1)) { s_.clear(); }
    bool push(char c) {
        if (s_.size() >= room_) return false;
        s_.push_back(c);
        return true;
    }
    int size() const { return static_cast<int>(s_.size()); }
    const char* data() const { return s_.data(); }
    void truncate(int n) { s_.resize(static_cast<size_t>(n)); }
    void drop_front(int k) { s_.erase(0, static_cast<size_t>(k)); }
    void finish() {}

private:
    std::string& s_;
    size_t room_;
};

template <class Sink>
void trim_trailing_space(Sink& out) {
    int n = out.size();
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(out.data()[n - 1]))) --n;
    out.truncate(n);
}

template <class Sink>
void trim_space(Sink& out) {
    trim_trailing_space(out);
    int k = 0;
    while (k < out.size() && is_ascii_space(static_cast<unsigned char>(out.data()[k]))) ++k;
    if (k) out.drop_front(k);
}

template <class Sink>
bool holds(const Sink& out, const char* text, int len) {
    return out.size() == len && memcmp(out.data(), text, static_cast<size_t>(len)) == 0;
}

// Reads up to and including the three-character terminator `end` ("-->" or
// "]]>"); the last three characters read form a sliding window, so a section
// of any length is passed. False at end of input.
bool skip_past(MIOFILE& in, const char* end) {
    int before_last = 0, last = 0;
    for (;;) {
        int c = in._getc();
        if (is_end(c)) return false;
        if (c == end[2] && last == end[1] && before_last == end[0]) return true;
        before_last = last;
        last = c;
    }
}

// The content of a CDATA section goes to the start of `out`. Characters past
// the room are dropped; the terminator is recognised in what was stored, so a
// section too long for the buffer runs on to the end of input.
template <class Sink>
int scan_cdata(MIOFILE& in, Sink& out) {
    out.truncate(0);
    for (;;) {
        int c = in._getc();
        if (is_end(c)) return XML_PARSE_EOF;
        if (!out.push(static_cast<char>(c))) continue;
        int n = out.size();
        if (c == '>' && n >= 3 && out.data()[n - 2] == ']' && out.data()[n - 3] == ']') {
            out.truncate(n - 3);
            trim_space(out);
            return XML_PARSE_CDATA;
        }
    }
}

// How a tag scan treats a CDATA section: keep its content as the item (the
// scanner), or pass over it whatever its length (skipping an element).
enum class Cdata { kKeep, kSkip };

// Reads a tag after its '<'. The name ends at the first white space; from
// there characters go to the attribute buffer (room permitting), except '/',
// which always joins the name so that "<a x/>" reads as the empty element
// "a/". White space never enters the name, so it needs no stripping.
template <class Sink>
int scan_tag(MIOFILE& in, Sink& name, char* attr, int attr_len, Cdata cdata) {
    const int attr_room = attr ? attr_len - 1 : 0;
    int a = 0;
    bool in_attributes = false;
    int result;
    for (;;) {
        int c = in._getc();
        if (is_end(c)) {
            result = XML_PARSE_EOF;
            break;
        }
        if (c == '>') {
            result = XML_PARSE_TAG;
            break;
        }
        if (c == '/' || (!in_attributes && !is_ascii_space(c))) {
            if (!name.push(static_cast<char>(c))) {
                result = XML_PARSE_OVERFLOW;
                break;
            }
            if (name.size() == 3 && holds(name, "!--", 3)) {
                result = skip_past(in, "-->") ? XML_PARSE_COMMENT : XML_PARSE_EOF;
                break;
            }
            if (name.size() == 8 && holds(name, "![CDATA[", 8)) {
                if (cdata == Cdata::kKeep) {
                    result = scan_cdata(in, name);
                } else {
                    result = skip_past(in, "]]>") ? XML_PARSE_COMMENT : XML_PARSE_EOF;
                }
                break;
            }
        } else if (in_attributes) {
            if (a < attr_room) attr[a++] = static_cast<char>(c);
        } else {
            in_attributes = true;
        }
    }
    if (attr_room >= 0 && attr) attr[a] = 0;
    return result;
}

// A text item starts with `first` and runs up to the next '<', which is left
// in the stream for the following scan.
template <class Sink>
int scan_text(MIOFILE& in, int first, Sink& out) {
    int c = first;
    for (;;) {
        if (!out.push(static_cast<char>(c))) return XML_PARSE_OVERFLOW;
        c = in._getc();
        if (c == '<') break;
        if (is_end(c)) return XML_PARSE_EOF;
    }
    in._ungetc(c);
    trim_trailing_space(out);
    return XML_PARSE_DATA;
}

// One item: a tag, a text or a CDATA section; comments are passed over.
// `line` and `column` get where the item began.
template <class Sink>
int scan_item(MIOFILE& in, Sink& out, char* attr, int attr_len, int& line, int& column) {
    for (;;) {
        out.truncate(0);
        if (attr && attr_len > 0) attr[0] = 0;
        int c;
        do {
            c = in._getc();
        } while (is_ascii_space(c));
        line = in.line();
        column = in.column();
        // The end of input stands just after the last character.
        if (is_end(c)) {
            ++column;
            return XML_PARSE_EOF;
        }
        int result =
            c == '<' ? scan_tag(in, out, attr, attr_len, Cdata::kKeep) : scan_text(in, c, out);
        if (result != XML_PARSE_COMMENT) return result;
    }
}

bool is_end_tag_of(const char* item, const char* name) {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

// "name/": an empty element written as <name/> or <name />.
bool is_empty_element_of(const char* item, const char* name) {
    size_t n = strlen(name);
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

// Conversions that must consume the whole text; errno tells range errors.
bool to_long(const char* s, long& v) {
    char* end;
    errno = 0;
    v = strtol(s, &end, 0);
    return *end == 0 && errno == 0;
}

bool to_int(const char* s, int& v) {
    long l;
    // A value beyond int is a range error, as a conversion straight to int
    // would report it (whether or not long is wider than int).
    if (!to_long(s, l) || l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    return true;
}

bool to_double(const char* s, double& v) {
    char* end;
    errno = 0;
    v = strtod(s, &end);
    return *end == 0 && errno == 0;
}

bool to_ulonglong(const char* s, unsigned long long& v) {
    char* end;
    errno = 0;
    v = strtoull(s, &end, 0);
    return *end == 0 && errno == 0;
}

// The reference "&#digits" at s (s points at '&'): stores the character in
// *out and returns the length consumed. The digits are read as atoi reads
// them (leading white space and a sign allowed) and only the low 8 bits are
// kept, which is computed modulo 256 so that no length of digits overflows.
// A ';' right after the digits belongs to the reference.
size_t decode_numeric_reference(const char* s, char* out) {
    const char* p = s + 2;
    while (is_ascii_space(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const char* digits = p;
    unsigned code = 0;
    while (*p >= '0' && *p <= '9') code = (code * 10 + static_cast<unsigned>(*p++ - '0')) & 0xff;
    if (p == digits) p = s + 2;  // nothing converted: the reference is just "&#"
    if (negative) code = (256 - code) & 0xff;
    if (*p == ';') ++p;
    *out = static_cast<char>(code);
    return static_cast<size_t>(p - s);
}

struct NamedEntity {
    const char* text;
    size_t len;
    char c;
};
constexpr NamedEntity kNamedEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

// Decodes the entity at s (s points at '&') into *out; returns the length
// consumed, 1 for an '&' that starts no entity.
size_t decode_entity(const char* s, char* out) {
    if (s[1] == '#') return decode_numeric_reference(s, out);
    for (const NamedEntity& e : kNamedEntities) {
        if (strncmp(s, e.text, e.len) == 0) {
            *out = e.c;
            return e.len;
        }
    }
    *out = '&';
    return 1;
}

// Decodes in place from s; returns the decoded length. A zero character
// produced by a reference ends the text there.
size_t unescape_in_place(char* s) {
    char* w = s;
    const char* r = s;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        char c;
        r += decode_entity(r, &c);
        if (c == 0) break;
        *w++ = c;
    }
    *w = 0;
    return static_cast<size_t>(w - s);
}

// Writes "&#<code>;" at out; returns its length.
int write_char_reference(unsigned code, char* out) {
    char digits[3];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + code % 10);
        code /= 10;
    } while (code);
    int len = 0;
    out[len++] = '&';
    out[len++] = '#';
    while (n) out[len++] = digits[--n];
    out[len++] = ';';
    return len;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* s) : at_tag(false), stream(s) { tag_text[0] = 0; }

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (len < 1) return XML_PARSE_OVERFLOW;
    BufferSink out(buf, len);
    int result = stream ? scan_item(*stream, out, attr_buf, attr_len, item_line, item_column)
                        : XML_PARSE_EOF;
    out.finish();
    return result;
}

void XML_PARSER::note_fault(const char* name, const char* item, int scan_result) {
    char text[512];
    if (scan_result == XML_PARSE_EOF) {
        snprintf(text, sizeof text, "line %d, column %d: the input ends inside <%.200s>", item_line,
                 item_column, name);
    } else if (scan_result == XML_PARSE_TAG && item[0] == '/' && strcmp(item + 1, name) != 0) {
        snprintf(text, sizeof text,
                 "line %d, column %d: the end tag <%.200s> does not close <%.200s>", item_line,
                 item_column, item, name);
    } else {
        return;
    }
    fault = text;
}

void XML_PARSER::note_item(int scan_result) {
    if (scan_result == XML_PARSE_TAG) {
        at_tag = true;
    } else if (scan_result == XML_PARSE_DATA || scan_result == XML_PARSE_CDATA) {
        at_tag = false;
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    fault.clear();
    int result = get_aux(tag_text, sizeof tag_text, attr_buf, attr_len);
    if (result == XML_PARSE_EOF || result == XML_PARSE_OVERFLOW) return true;
    note_item(result);
    if (strnlen(tag_text, XML_TAG_TEXT_KEPT + 1) > static_cast<size_t>(XML_TAG_TEXT_KEPT)) {
        tag_text[XML_TAG_TEXT_KEPT] = 0;
    }
    return false;
}

bool XML_PARSER::is_tag(const char* name) const { return at_tag && strcmp(tag_text, name) == 0; }

bool XML_PARSER::parse_start(const char* root) {
    int result = get_aux(tag_text, kSmallItem, nullptr, 0);
    if (result == XML_PARSE_TAG && strstr(tag_text, "?xml")) {
        result = get_aux(tag_text, kSmallItem, nullptr, 0);
    }
    note_item(result);
    return result == XML_PARSE_TAG && strcmp(tag_text, root) == 0;
}

bool XML_PARSER::scan_end_tag(const char* name) {
    char buf[kSmallItem];
    int result = get_aux(buf, sizeof buf, nullptr, 0);
    note_item(result);
    if (result == XML_PARSE_TAG && is_end_tag_of(buf, name)) return true;
    note_fault(name, buf, result);
    return false;
}

int XML_PARSER::scan_value(const char* name, char* buf, int len, bool* cdata) {
    int result = get_aux(buf, len, nullptr, 0);
    note_item(result);
    note_fault(name, buf, result);
    if (result == XML_PARSE_TAG) return is_end_tag_of(buf, name) ? 0 : -1;
    if (result != XML_PARSE_DATA && result != XML_PARSE_CDATA) return -1;
    if (cdata) *cdata = result == XML_PARSE_CDATA;
    return 1;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len < 1) return false;
    if (is_empty_element_of(tag_text, name)) {
        buf[0] = 0;
        return true;
    }
    if (strcmp(tag_text, name) != 0) return false;
    bool cdata = false;
    switch (scan_value(name, buf, len, &cdata)) {
        case 0: buf[0] = 0; return true;
        case 1:
            if (!scan_end_tag(name)) return false;
            if (!cdata) xml_unescape(buf);
            return true;
        default: return false;
    }
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (is_empty_element_of(tag_text, name)) {
        s.clear();
        return true;
    }
    if (strcmp(tag_text, name) != 0) return false;
    // The value is read straight into a string with the ceiling of the
    // fixed buffer, so no large scratch buffer is needed; `s` changes only
    // on success.
    std::string value;
    StringSink out(value, XML_PARSE_STRING_BUFFER);
    int result =
        stream ? scan_item(*stream, out, nullptr, 0, item_line, item_column) : XML_PARSE_EOF;
    note_item(result);
    note_fault(name, value.c_str(), result);
    if (result == XML_PARSE_TAG) {
        if (!is_end_tag_of(value.c_str(), name)) return false;
        s.clear();
        return true;
    }
    if (result != XML_PARSE_DATA && result != XML_PARSE_CDATA) return false;
    if (!scan_end_tag(name)) return false;
    if (result == XML_PARSE_DATA) xml_unescape(value);
    s.swap(value);
    return true;
}

bool XML_PARSER::parse_str_cut(const char* name, char* buf, int len) {
    if (len < 1) return false;
    std::string value;
    if (!parse_string(name, value)) return false;
    tavro_strlcpy(buf, value.c_str(), static_cast<size_t>(len));
    return true;
}

// The frame shared by the numeric readers: <name></name> gives zero, and a
// text must convert whole and be followed by the end tag before the value is
// stored.
template <class T>
bool XML_PARSER::parse_number(const char* name, T& x, bool (*convert)(const char*, T&)) {
    if (strcmp(tag_text, name) != 0) return false;
    char buf[kSmallItem];
    int found = scan_value(name, buf, sizeof buf, nullptr);
    if (found < 0) return false;
    if (found == 0) {
        x = 0;
        return true;
    }
    T v;
    if (!convert(buf, v) || !scan_end_tag(name)) return false;
    x = v;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& x) { return parse_number(name, x, to_int); }

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(name, x, to_double);
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(name, x, to_ulonglong);
}

bool XML_PARSER::parse_bool(const char* name, bool& x) {
    if (is_empty_element_of(tag_text, name)) {
        x = true;
        return true;
    }
    if (strcmp(tag_text, name) != 0) return false;
    char buf[kSmallItem];
    // <name></name> reads as 0, as the numeric readers do. Its end tag is
    // already consumed, so refusing it would send the caller's skip of the
    // unknown element past the rest of the document.
    int found = scan_value(name, buf, sizeof buf, nullptr);
    if (found < 0) return false;
    if (found == 0) {
        x = false;
        return true;
    }
    char* end;
    long v = strtol(buf, &end, 0);
    if (*end != 0 || !scan_end_tag(name)) return false;
    x = v != 0;
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(dtime()), tag, where);
    }
    if (strchr(tag, '/') || !stream) return;
    // The names of the elements being skipped, innermost last, each ended by
    // a zero byte. An explicit stack rather than recursion, so that no depth
    // of nesting in the input can exhaust the call stack.
    std::string open(tag);
    open.push_back(0);
    size_t top = 0;
    for (;;) {
        int c = stream->_getc();
        if (is_end(c)) return;
        if (c != '<') continue;
        char name[kSmallItem];
        BufferSink out(name, sizeof name);
        int result = scan_tag(*stream, out, nullptr, 0, Cdata::kSkip);
        out.finish();
        if (result == XML_PARSE_EOF) return;
        if (result != XML_PARSE_TAG) continue;  // comment, CDATA, or a name too long
        if (is_end_tag_of(name, open.c_str() + top)) {
            if (top == 0) return;
            open.resize(top);
            size_t before = top >= 2 ? open.find_last_of('\0', top - 2) : std::string::npos;
            top = before == std::string::npos ? 0 : before + 1;
        } else if (!strchr(name, '/')) {
            top = open.size();
            open.append(name);
            open.push_back(0);
        }
    }
}

// Line functions.

bool parse_str(const char* line, const char* tag, char* buf, int len) {
    if (len < 1) return false;
    const char* start = strstr(line, tag);
    if (!start) return false;
    start += strlen(tag);
    const char* end = strchr(start, '<');
    if (!end) return false;
    size_t n = static_cast<size_t>(end - start);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(buf, start, n);
    buf[n] = 0;
    strip_whitespace(buf);
    xml_unescape(buf);
    return true;
}

bool parse_str(const char* line, const char* tag, std::string& s) {
    char buf[1024];
    if (!parse_str(line, tag, buf, sizeof buf)) return false;
    s = buf;
    return true;
}

bool parse_bool(const char* line, const char* name, bool& x) {
    if (!strstr(line, name)) return false;
    const std::string open = std::string("<") + name;
    if (strstr(line, (open + "/>").c_str()) || strstr(line, (open + " />").c_str())) {
        x = true;
        return true;
    }
    const char* start = strstr(line, (open + ">").c_str());
    if (!start) return false;
    // long long: a value beyond 32 bits must not be a range error where
    // long has 32 bits.
    errno = 0;
    long long v = strtoll(start + open.size() + 1, nullptr, 0);
    if (errno) return false;
    x = v != 0;
    return true;
}

void parse_attr(const char* line, const char* attr, char* buf, int len) {
    if (len < 1) return;
    buf[0] = 0;
    const char* p = strstr(line, attr);
    if (!p) return;
    const char* open = strchr(p, '"');
    if (!open) return;
    const char* close = strchr(open + 1, '"');
    if (!close) return;
    size_t n = static_cast<size_t>(close - open - 1);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(buf, open + 1, n);
    buf[n] = 0;
}

void xml_unescape(char* s) { unescape_in_place(s); }

void xml_unescape(std::string& s) {
    // The text ends at its first zero byte, as a C string would.
    s.resize(unescape_in_place(&s[0]));
}

void xml_escape(const char* in, char* out, int size) {
    if (size < 1) return;
    int n = 0;
    // A step adds at most 6 characters, so stopping once the output has
    // passed size-8 always leaves room for the last piece and the zero.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        if (n > size - 8) break;
        unsigned c = *p;
        if (c == '&') {
            memcpy(out + n, "&amp;", 5);
            n += 5;
        } else if (c == '<') {
            memcpy(out + n, "&lt;", 4);
            n += 4;
        } else if (c >= 128 || c == '\t' || c == '\n' || c == '\r') {
            n += write_char_reference(c, out + n);
        } else if (c >= 32) {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = 0;
}

// Heap strings.

namespace {

// A growing heap string for dup_element: keeps its length, so appending a
// line costs the line, not the whole text so far.
class HeapText {
public:
    ~HeapText() { free(p_); }
    bool append(const char* s, size_t n) {
        if (len_ + n + 1 > cap_) {
            size_t cap = cap_ ? cap_ : 256;
            while (len_ + n + 1 > cap) cap *= 2;
            char* p = static_cast<char*>(realloc(p_, cap));
            if (!p) return false;
            p_ = p;
            cap_ = cap;
        }
        memcpy(p_ + len_, s, n);
        len_ += n;
        p_[len_] = 0;
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
    char* release() {
        char* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    char* p_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace

int dup_element(FILE* f, const char* name, char** out) {
    if (!f || !name || !out) return ERR_NULL;
    const std::string start = std::string("<") + name + ">\n";
    const std::string end = std::string("</") + name + ">";
    HeapText text;
    if (!text.append(start.c_str())) return ERR_MALLOC;
    // Whole lines are read, however long, so that an end tag is found even
    // where a fixed line buffer would have cut it in two.
    char* line = nullptr;
    size_t line_cap = 0;
    int result = ERR_XML_PARSE;
    for (;;) {
        errno = 0;
        ssize_t n = getline(&line, &line_cap, f);
        if (n < 0) {
            if (errno == ENOMEM) result = ERR_MALLOC;
            break;
        }
        if (const char* at = strstr(line, end.c_str())) {
            // Text before the end tag on its own line belongs to the element
            // (an element written on one line); it is kept as a line of its own.
            size_t before = static_cast<size_t>(at - line);
            bool has_text = false;
            for (size_t i = 0; i < before; i++) has_text = has_text || !is_ascii_space(line[i]);
            bool ok = !has_text || (text.append(line, before) && text.append("\n", 1));
            result = ok && text.append(end.c_str()) && text.append("\n", 1) ? 0 : ERR_MALLOC;
            break;
        }
        if (!text.append(line, strlen(line))) {
            result = ERR_MALLOC;
            break;
        }
    }
    free(line);
    if (result == 0) *out = text.release();
    return result;
}

int strcatdup(char*& p, const char* s) {
    if (!s) return 0;
    size_t old_len = p ? strlen(p) : 0;
    size_t add = strlen(s);
    char* grown = static_cast<char*>(realloc(p, old_len + add + 1));
    if (!grown) return ERR_MALLOC;
    memcpy(grown + old_len, s, add + 1);
    p = grown;
    return 0;
}
