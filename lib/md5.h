#ifndef TAVRO_MD5_H
#define TAVRO_MD5_H

// MD5 message digests (RFC 1321) of memory, strings and files, and a random
// hexadecimal string drawn from the system's entropy source. A digest in text
// form is 32 lowercase hexadecimal characters and a terminating zero
// (MD5_TEXT_SIZE bytes). An md5_state_s belongs to its caller and is used by
// one thread at a time; the other functions keep no state and may be called
// from any thread.

#include <cstdint>
#include <string>

const int MD5_DIGEST_SIZE = 16;
const int MD5_TEXT_SIZE = 33;

// The running state of one digest.
struct md5_state_s {
    uint32_t bit_count[2];     // message length in bits mod 2^64, low word first
    uint32_t abcd[4];          // chaining state
    unsigned char buffer[64];  // the incomplete block
};

void md5_init(md5_state_s* state);
// Adds nbytes of data; nbytes of 0 or less adds nothing.
void md5_append(md5_state_s* state, const unsigned char* data, int nbytes);
// Pads the message, appends its length and gives the 16 digest bytes. The
// state must be initialised again before another use.
void md5_finish(md5_state_s* state, unsigned char digest[MD5_DIGEST_SIZE]);

// Digest of len bytes as text into out (MD5_TEXT_SIZE bytes); returns 0.
int md5_block(const unsigned char* data, int len, char* out);
std::string md5_string(const unsigned char* data, int len);
std::string md5_string(const std::string& text);

// Digest of a file as text into out (MD5_TEXT_SIZE bytes); nbytes receives
// the number of bytes read. With is_gzip the 10-byte gzip header is counted
// but not digested. 0; -108 (ERR_FOPEN) when the file cannot be opened, after
// two lines on standard error; -126 (ERR_BAD_FORMAT) when is_gzip is set and
// the file does not start with a gzip header of the deflate method; -102
// (ERR_READ) when reading fails part-way.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);

// 32 random hexadecimal characters into out (MD5_TEXT_SIZE bytes), made from
// 32 bytes of /dev/random. 0, or -1 when those bytes cannot be read.
int make_random_string(char* out);

#endif
