#ifndef TAVRO_URL_H
#define TAVRO_URL_H

// URL helpers: splitting a URL into its parts, percent-escaping and
// unescaping, the readable forms used for project directory names, and the
// canonical form and validity test of a project's master URL. Pure functions
// on caller-owned buffers, safe from any thread. Every output is bounded by
// the size its function names and always ends with a terminating zero.

#include <string>

const int URL_PROTOCOL_NONE = 0;
const int URL_PROTOCOL_HTTP = 1;
const int URL_PROTOCOL_HTTPS = 2;
const int URL_PROTOCOL_SOCKS = 3;

// Size of the text fields of PARSED_URL, and the default size of the output
// buffers of escape_url_readable(), escape_project_url() and
// url_to_project_dir().
const int URL_TEXT_SIZE = 256;

// The parts of a URL. Overlong parts are cut to fit their field.
struct PARSED_URL {
    int scheme;                     // URL_PROTOCOL_*
    char user_name[URL_TEXT_SIZE];  // before "@" (and ":"), or empty
    char password[URL_TEXT_SIZE];   // after ":" in the user part, or empty
    char host[URL_TEXT_SIZE];       // an IPv6 literal without its brackets
    int port;                       // explicit, else 443 for https, else 80
    char path[URL_TEXT_SIZE];       // after the first "/" behind the host
};

// Splits url. Only the first 255 characters after the scheme are looked at;
// a "@" counts as the end of the user part only before the first "/". A port
// that is not a number from 0 to 65535 gives port 0.
void parse_url(const char* url, PARSED_URL& out);

// Copies in to out (len bytes) with every byte but an ASCII letter or digit
// written as "%XX". Stops before an input byte that might no longer fit.
void escape_url(const char* in, char* out, int len);
void escape_url(std::string& url);
// Decodes each "%XX" (either case) in place; a "%" without two hexadecimal
// digits after it stays as it is. At most len characters are kept.
void unescape_url(char* s, int len);
// The string forms of escape_url() and unescape_url() work on the whole
// string, whatever its length.
void unescape_url(std::string& url);
// s holds a decimal number from 0 to 255 (others are clamped into that
// range); it is replaced by two uppercase hexadecimal digits. s must have
// room for three bytes.
void c2x(char* s);

// The part of url after its first "://" with each character other than an
// ASCII letter, a digit, "-", "." or "_" replaced by "_", cut to out_size.
void escape_url_readable(const char* url, char* out, int out_size = URL_TEXT_SIZE);
// escape_url_readable() without one trailing "_".
void escape_project_url(const char* url, char* out, int out_size = URL_TEXT_SIZE);
// "projects/" and the escape_project_url() form of url, cut to out_size.
void url_to_project_dir(const char* url, char* out, int out_size = URL_TEXT_SIZE);

// Rewrites a master URL as "http://" or "https://" (https for any five-letter
// scheme), with doubled slashes reduced to one and a final "/". The text
// after the scheme is cut to 1023 characters, the result to len - 1.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);
// True for an http or https URL with a host holding a dot, a path after it
// and a final "/".
bool valid_master_url(const char* url);
bool is_https(const char* url);

#endif
