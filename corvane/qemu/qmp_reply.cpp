// The reader of QMP lines: a strict JSON scanner that checks a line and
// finds members in it without building a tree.

#include "qmp_reply.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A cursor over one JSON text. Every scan_ function starts at the first
// byte of what it scans, leaves the cursor after it and returns false on
// the first byte that breaks the grammar.
class SCANNER {
public:
    explicit SCANNER(std::string_view text) : s_(text) {}

    bool at_end() const { return at_ >= s_.size(); }
    size_t at() const { return at_; }
    std::string_view slice(size_t from) const { return s_.substr(from, at_ - from); }

    void skip_blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            at_++;
        }
    }

    bool scan_value(int depth) {
        if (at_end()) return false;
        switch (s_[at_]) {
            case '{': return scan_members(depth, [](const std::string&, std::string_view) {});
            case '[': return scan_array(depth);
            case '"': return scan_string(nullptr);
            case 't': return scan_word("true");
            case 'f': return scan_word("false");
            case 'n': return scan_word("null");
            default: return scan_number();
        }
    }

    // An object, calling `member(key, value)` for each member in order;
    // the key is decoded, the value is its JSON text.
    template <typename MEMBER>
    bool scan_members(int depth, MEMBER member) {
        if (depth >= QMP_MAX_DEPTH || at_end() || s_[at_] != '{') return false;
        at_++;
        skip_blanks();
        if (!at_end() && s_[at_] == '}') {
            at_++;
            return true;
        }
        std::string key;
        for (;;) {
            skip_blanks();
            key.clear();
            if (at_end() || s_[at_] != '"' || !scan_string(&key)) return false;
            skip_blanks();
            if (at_end() || s_[at_] != ':') return false;
            at_++;
            skip_blanks();
            const size_t from = at_;
            if (!scan_value(depth + 1)) return false;
            member(key, slice(from));
            skip_blanks();
            if (at_end()) return false;
            if (s_[at_] == '}') {
                at_++;
                return true;
            }
            if (s_[at_] != ',') return false;
            at_++;
        }
    }

    bool scan_array(int depth) {
        if (depth >= QMP_MAX_DEPTH) return false;
        at_++;  // '['
        skip_blanks();
        if (!at_end() && s_[at_] == ']') {
            at_++;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (!scan_value(depth + 1)) return false;
            skip_blanks();
            if (at_end()) return false;
            if (s_[at_] == ']') {
                at_++;
                return true;
            }
            if (s_[at_] != ',') return false;
            at_++;
        }
    }

    // A string; with `out`, its decoded text is appended there.
    bool scan_string(std::string* out) {
        at_++;  // '"'
        for (;;) {
            // A run of plain characters is taken whole.
            const size_t from = at_;
            while (at_ < s_.size() && plain(static_cast<unsigned char>(s_[at_]))) at_++;
            while (at_ < s_.size() && static_cast<unsigned char>(s_[at_]) >= 0x80) {
                if (!scan_utf8()) return false;
            }
            if (out && at_ > from) out->append(s_.data() + from, at_ - from);
            if (at_end()) return false;
            const unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                at_++;
                return true;
            }
            if (c != '\\') {
                if (c < 0x20) return false;
                continue;  // more plain characters after UTF-8 ones
            }
            if (!scan_escape(out)) return false;
        }
    }

private:
    std::string_view s_;
    size_t at_ = 0;

    // Printable ASCII that stands for itself inside a string.
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    bool scan_word(const char* word) {
        const size_t n = strlen(word);
        if (s_.compare(at_, n, word) != 0) return false;
        at_ += n;
        return true;
    }

    bool digit() const { return !at_end() && s_[at_] >= '0' && s_[at_] <= '9'; }
    void digits() {
        while (digit()) at_++;
    }

    // A number by the JSON grammar. A number too large for a double is
    // refused, as a full parser refuses it.
    bool scan_number() {
        const size_t from = at_;
        if (s_[at_] == '-') at_++;
        if (!digit()) return false;
        if (s_[at_] == '0') {
            at_++;
        } else {
            digits();
        }
        bool plain = true;
        if (!at_end() && s_[at_] == '.') {
            at_++;
            if (!digit()) return false;
            digits();
            plain = false;
        }
        if (!at_end() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            at_++;
            if (!at_end() && (s_[at_] == '+' || s_[at_] == '-')) at_++;
            if (!digit()) return false;
            digits();
            plain = false;
        }
        // Eighteen digits fit every integer type; longer ones and those
        // with a fraction or exponent are checked for overflow.
        if (plain && at_ - from <= 18) return true;
        const std::string copy(s_.substr(from, at_ - from));
        return !std::isinf(strtod(copy.c_str(), nullptr));
    }

    int hex4() {
        if (s_.size() - at_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; i++) {
            const char c = s_[at_ + i];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return -1;
            }
            v = v * 16 + d;
        }
        at_ += 4;
        return v;
    }

    bool scan_escape(std::string* out) {
        at_++;  // '\\'
        if (at_end()) return false;
        const char e = s_[at_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (plain) {
            if (out) *out += plain;
            return true;
        }
        long code = hex4();
        if (code < 0) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high half must be followed by its low half.
            if (s_.size() - at_ < 2 || s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
            at_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, code);
        return true;
    }

    static void append_utf8(std::string& out, long code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // One character in well-formed UTF-8: no overlong forms, no surrogate
    // halves, nothing above U+10FFFF.
    bool scan_utf8() {
        const unsigned char c = static_cast<unsigned char>(s_[at_]);
        if (c < 0x80) {
            at_++;
            return true;
        }
        int more;
        unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (s_.size() - at_ <= static_cast<size_t>(more)) return false;
        for (int i = 1; i <= more; i++) {
            const unsigned char b = static_cast<unsigned char>(s_[at_ + i]);
            if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
        }
        at_ += static_cast<size_t>(more) + 1;
        return true;
    }
};

// Scans `text` as one object with nothing but white space around it,
// handing each member to `member`.
template <typename MEMBER>
bool scan_whole_object(std::string_view text, MEMBER member) {
    SCANNER s(text);
    s.skip_blanks();
    if (!s.scan_members(0, member)) return false;
    s.skip_blanks();
    return s.at_end();
}

}  // namespace

QMP_MESSAGE scan_qmp_message(std::string_view line) {
    // Where each kind's member was seen last, by the kind's rank.
    constexpr const char* names[] = {"event", "return", "error", "QMP"};
    constexpr QMP_MESSAGE_KIND kinds[] = {QMP_MESSAGE_KIND::EVENT, QMP_MESSAGE_KIND::RETURN,
                                          QMP_MESSAGE_KIND::ERROR, QMP_MESSAGE_KIND::GREETING};
    std::string_view seen[4];
    bool found[4] = {false, false, false, false};
    const bool ok = scan_whole_object(line, [&](const std::string& key, std::string_view value) {
        for (int i = 0; i < 4; i++) {
            if (key == names[i]) {
                seen[i] = value;
                found[i] = true;
            }
        }
    });
    QMP_MESSAGE m;
    if (!ok) return m;
    m.kind = QMP_MESSAGE_KIND::OTHER;
    for (int i = 0; i < 4; i++) {
        if (found[i]) {
            m.kind = kinds[i];
            m.value = seen[i];
            break;
        }
    }
    return m;
}

bool qmp_member(std::string_view object, std::string_view name, std::string_view& value) {
    bool found = false;
    std::string_view last;
    const bool ok = scan_whole_object(object, [&](const std::string& key, std::string_view v) {
        if (key == name) {
            last = v;
            found = true;
        }
    });
    if (!ok || !found) return false;
    value = last;
    return true;
}

bool qmp_string_value(std::string_view value, std::string& text) {
    SCANNER s(value);
    std::string out;
    if (s.at_end() || value[0] != '"' || !s.scan_string(&out) || !s.at_end()) return false;
    text.swap(out);
    return true;
}
