#ifndef TAVRO_PARSE_H
#define TAVRO_PARSE_H

// The XML reader that every file format of the system uses, and the line
// functions that pick one element out of a short string.
//
// XML_PARSER is a pull reader: get_tag() fetches the next item (a tag or a
// run of text) into tag_text, and a record's parse operation offers that
// item to a row of element readers (parse_int, parse_str, ...). A reader
// whose element name does not match returns false at once and consumes
// nothing; one that matches consumes the value and the end tag. There is no
// document tree: the reader holds one item at a time and reads the stream
// character by character. One thread at a time per parser.

#include <cstdio>
#include <string>

#include "miofile.h"

// Results of the internal scanner (XML_PARSER::get_aux).
enum {
    XML_PARSE_COMMENT = 1,   // a comment was skipped (never seen by callers)
    XML_PARSE_EOF = 2,       // end of input
    XML_PARSE_CDATA = 3,     // a CDATA section was read
    XML_PARSE_TAG = 4,       // a tag was read
    XML_PARSE_DATA = 5,      // text was read
    XML_PARSE_OVERFLOW = 6,  // an item did not fit its buffer
};

// Longest item name kept in tag_text after get_tag().
constexpr int XML_TAG_TEXT_KEPT = 246;
// Ceiling of a value read by parse_string(): at most this less one characters.
constexpr int XML_PARSE_STRING_BUFFER = 262144;

struct XML_PARSER {
    char tag_text[4096];  // last item: tag name (no <, >, attributes) or text
    bool at_tag;          // last item was a tag
    MIOFILE* stream;      // not owned
    // Where the last item scanned began (its '<', or its first character of
    // text): line and column from 1; 0 before any item.
    int item_line = 0;
    int item_column = 0;
    // Why the last element reader refused, when the document itself is
    // wrong there: an end tag that closes another element, or the end of
    // input inside the element. "line L, column C: ..." naming the tag at
    // fault; empty otherwise (a value that does not convert, a child
    // element). Cleared by get_tag().
    std::string fault;

    explicit XML_PARSER(MIOFILE* stream);

    // Reads the next item into tag_text and sets at_tag. Attributes of a tag
    // go into attr_buf when one is given. True at end of input or when the
    // item did not fit (the caller stops); else false.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // Reads the first tag, skipping one leading "?xml" declaration; true if
    // it is the element `root`.
    bool parse_start(const char* root);
    // True when the last item was a tag named exactly `name` (the way a
    // record's loop recognises its own end tag, or an element it reads itself).
    bool is_tag(const char* name) const;

    // Element readers: true when tag_text names `name` and its value (and
    // end tag) were read. Values are stripped of white space at both ends;
    // a value too long for its buffer is refused (parse_str_cut cuts it
    // instead). Numbers must convert as a whole (integers in base 0, so
    // 0x200 and 010 work) and within range of their type. A reader that
    // refuses after its name matched has consumed input; the rest is met by
    // the caller's next get_tag.
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& s);
    // As parse_string, into a fixed array: the value, unescaped, is cut to
    // len-1 bytes rather than refused. buf is unchanged on failure; false
    // for a len below 1.
    bool parse_str_cut(const char* name, char* buf, int len);
    bool parse_int(const char* name, int& x);
    bool parse_double(const char* name, double& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    bool parse_bool(const char* name, bool& x);

    // Skips the current element up to its matching end tag (nested elements
    // of any depth included). When verbose, says so on standard error,
    // naming `where`.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

    // The scanner under every reader: one item into buf (size len), the tag's
    // attributes into attr_buf when given. Returns an XML_PARSE_* code.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);

private:
    // Scans the item after a matching start tag into buf. 1 for text or
    // CDATA (at_tag cleared; *cdata tells which), 0 when the end tag of
    // `name` came first, -1 otherwise (another tag, end of input, overflow).
    int scan_value(const char* name, char* buf, int len, bool* cdata);
    // Scans the next item; true if it is the end tag of `name`.
    bool scan_end_tag(const char* name);
    // Sets at_tag from a scanner result that found an item.
    void note_item(int scan_result);
    // Records in `fault` an item met inside element `name` that breaks the
    // document: an end tag of another element, or the end of input.
    void note_fault(const char* name, const char* item, int scan_result);
    // The numeric readers' common frame, with the text-to-value conversion.
    template <class T>
    bool parse_number(const char* name, T& x, bool (*convert)(const char*, T&));
};

// Line functions, on a string holding at least one element.

// `tag` with its brackets ("<soft_link>"): the text after its first
// occurrence up to the next '<', at most len-1 characters, stripped and
// entity-decoded. False if the tag or the following '<' is missing.
bool parse_str(const char* line, const char* tag, char* buf, int len);
bool parse_str(const char* line, const char* tag, std::string& s);
// `name` without brackets: true (value true) for "<name/>" or "<name />";
// for "<name>" the number after it (base 0) tells the value.
bool parse_bool(const char* line, const char* name, bool& x);
// The text between the two double quotes after `attr`; empty when missing.
void parse_attr(const char* line, const char* attr, char* buf, int len);

// Entity decoding in place; the result is never longer than the input.
// "&#N" (decimal, with an optional ';' right after the digits) gives the
// character N modulo 256; a reference without digits gives the zero
// character, which ends the text.
void xml_unescape(char* s);
void xml_unescape(std::string& s);
// Encodes text for XML into out (size bytes): '&' and '<' as entities, tab,
// line feed, carriage return and bytes of 128 and above as "&#N;", other
// control characters dropped. Stops, without error, once the output has
// passed size-8 characters, so at most size-2 are written and the output is
// always zero-terminated; a size of 1 to 7 therefore gives the empty text,
// and a size of 0 or less writes nothing.
void xml_escape(const char* in, char* out, int size);

// Copies the rest of element `name` line by line from f (the reader stands
// at the end of the start tag's line) into a new string "<name>\n...</name>\n"
// that the caller frees. 0; -112 (ERR_XML_PARSE) at end of file first;
// -101 (ERR_MALLOC); -116 (ERR_NULL) for a null argument.
int dup_element(FILE* f, const char* name, char** out);
// Appends s to the heap string p (which may be null); -101 when memory runs
// out (p unchanged), else 0.
int strcatdup(char*& p, const char* s);

#endif
