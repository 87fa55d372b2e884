/*
 * Computes MD5 digests of memory, strings and files, all through one path: md5_init sets the
 * state, md5_append takes data in any number of pieces, and md5_finish pads and writes the result.
 * md5_append completes a partial block first, compresses whole blocks straight from the caller's
 * memory and keeps the tail in the state's buffer. The fill level of that buffer is not stored but
 * derived from bit_count, so the two must change together. Files are read in chunks and appended
 * the same way, and the text functions turn the 16 digest bytes into hexadecimal.
 */
#include "md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "error_numbers.h"

namespace {

const size_t BLOCK_SIZE = 64;
const size_t FILE_CHUNK_SIZE = 4096;
const size_t GZIP_HEADER_SIZE = 10;

// MD5 reads words low byte first: bytes 01 02 03 04 become 0x04030201. The memcpy allows p to have
// any alignment, which matters because blocks are read directly from caller data.
uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// s must lie in 1 to 31, since a shift by 32 is undefined; the steps pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four round functions, written so that each step has as short a chain
// of dependent operations on b, c and d as possible.
inline void step_f(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
    a += x + k;
    // Takes the bit of c where b is 1 and of d where b is 0, the same as (b & c) | (~b & d).
    a += d ^ (b & (c ^ d));
    a = rotl(a, s) + b;
}

// (b & d) and (c & ~d) never share a set bit, so they can be added separately
// and the second one does not wait for b.
inline void step_g(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
    a += x + k;
    a += c & ~d;
    a += b & d;
    a = rotl(a, s) + b;
}

inline void step_h(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
    a += x + k;
    a += b ^ c ^ d;
    a = rotl(a, s) + b;
}

inline void step_i(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
    a += x + k;
    a += c ^ (b | ~d);
    a = rotl(a, s) + b;
}

// Compresses nblocks consecutive 64-byte blocks into the chaining state,
// reading them where they lie.
void md5_process_blocks(uint32_t abcd[4], const unsigned char* data, size_t nblocks) {
    // With nblocks 0 the state comes back unchanged, which md5_append relies on for short input.
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; nblocks > 0; --nblocks, data += BLOCK_SIZE) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The arguments rotate instead of the values: successive steps write a, d, c and b, so
        // after four steps each variable has its first role again. The order of the calls matters,
        // as each step uses the result of the one before.
        step_f(a, b, c, d, x[0], 0xd76aa478, 7);
        step_f(d, a, b, c, x[1], 0xe8c7b756, 12);
        step_f(c, d, a, b, x[2], 0x242070db, 17);
        step_f(b, c, d, a, x[3], 0xc1bdceee, 22);
        step_f(a, b, c, d, x[4], 0xf57c0faf, 7);
        step_f(d, a, b, c, x[5], 0x4787c62a, 12);
        step_f(c, d, a, b, x[6], 0xa8304613, 17);
        step_f(b, c, d, a, x[7], 0xfd469501, 22);
        step_f(a, b, c, d, x[8], 0x698098d8, 7);
        step_f(d, a, b, c, x[9], 0x8b44f7af, 12);
        step_f(c, d, a, b, x[10], 0xffff5bb1, 17);
        step_f(b, c, d, a, x[11], 0x895cd7be, 22);
        step_f(a, b, c, d, x[12], 0x6b901122, 7);
        step_f(d, a, b, c, x[13], 0xfd987193, 12);
        step_f(c, d, a, b, x[14], 0xa679438e, 17);
        step_f(b, c, d, a, x[15], 0x49b40821, 22);

        // From here the words are taken out of order: index (5i + 1) mod 16 in this round, giving
        // 1, 6, 11, 0.
        step_g(a, b, c, d, x[1], 0xf61e2562, 5);
        step_g(d, a, b, c, x[6], 0xc040b340, 9);
        step_g(c, d, a, b, x[11], 0x265e5a51, 14);
        step_g(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        step_g(a, b, c, d, x[5], 0xd62f105d, 5);
        step_g(d, a, b, c, x[10], 0x02441453, 9);
        step_g(c, d, a, b, x[15], 0xd8a1e681, 14);
        step_g(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        step_g(a, b, c, d, x[9], 0x21e1cde6, 5);
        step_g(d, a, b, c, x[14], 0xc33707d6, 9);
        step_g(c, d, a, b, x[3], 0xf4d50d87, 14);
        step_g(b, c, d, a, x[8], 0x455a14ed, 20);
        step_g(a, b, c, d, x[13], 0xa9e3e905, 5);
        step_g(d, a, b, c, x[2], 0xfcefa3f8, 9);
        step_g(c, d, a, b, x[7], 0x676f02d9, 14);
        step_g(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Word index (3i + 5) mod 16: 5, 8, 11, 14, 1.
        step_h(a, b, c, d, x[5], 0xfffa3942, 4);
        step_h(d, a, b, c, x[8], 0x8771f681, 11);
        step_h(c, d, a, b, x[11], 0x6d9d6122, 16);
        step_h(b, c, d, a, x[14], 0xfde5380c, 23);
        step_h(a, b, c, d, x[1], 0xa4beea44, 4);
        step_h(d, a, b, c, x[4], 0x4bdecfa9, 11);
        step_h(c, d, a, b, x[7], 0xf6bb4b60, 16);
        step_h(b, c, d, a, x[10], 0xbebfbc70, 23);
        step_h(a, b, c, d, x[13], 0x289b7ec6, 4);
        step_h(d, a, b, c, x[0], 0xeaa127fa, 11);
        step_h(c, d, a, b, x[3], 0xd4ef3085, 16);
        step_h(b, c, d, a, x[6], 0x04881d05, 23);
        step_h(a, b, c, d, x[9], 0xd9d4d039, 4);
        step_h(d, a, b, c, x[12], 0xe6db99e5, 11);
        step_h(c, d, a, b, x[15], 0x1fa27cf8, 16);
        step_h(b, c, d, a, x[2], 0xc4ac5665, 23);

        // Word index 7i mod 16: 0, 7, 14, 5, 12.
        step_i(a, b, c, d, x[0], 0xf4292244, 6);
        step_i(d, a, b, c, x[7], 0x432aff97, 10);
        step_i(c, d, a, b, x[14], 0xab9423a7, 15);
        step_i(b, c, d, a, x[5], 0xfc93a039, 21);
        step_i(a, b, c, d, x[12], 0x655b59c3, 6);
        step_i(d, a, b, c, x[3], 0x8f0ccc92, 10);
        step_i(c, d, a, b, x[10], 0xffeff47d, 15);
        step_i(b, c, d, a, x[1], 0x85845dd1, 21);
        step_i(a, b, c, d, x[8], 0x6fa87e4f, 6);
        step_i(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        step_i(c, d, a, b, x[6], 0xa3014314, 15);
        step_i(b, c, d, a, x[13], 0x4e0811a1, 21);
        step_i(a, b, c, d, x[4], 0xf7537e82, 6);
        step_i(d, a, b, c, x[11], 0xbd3af235, 10);
        step_i(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        step_i(b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the values from before the block, modulo 2^32, gives the chaining state that the
        // next block starts from.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

void digest_to_text(const unsigned char digest[MD5_DIGEST_SIZE], char* out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
        // High half first, so 0x0c becomes "0c".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[2 * MD5_DIGEST_SIZE] = '\0';
}

// One read() that is restarted when a signal interrupts it.
ssize_t read_restarting(int fd, unsigned char* buf, size_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until len bytes arrived or the file ended; the count, or -1.
ssize_t read_fully(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read_restarting(fd, buf + got, len - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool is_gzip_deflate_header(const unsigned char* h) {
    return h[0] == 0x1f && h[1] == 0x8b && h[2] == 0x08;
}

// Consumes the gzip header of an open file: 0, ERR_READ or ERR_BAD_FORMAT.
int skip_gzip_header(int fd, double& nbytes) {
    unsigned char header[GZIP_HEADER_SIZE];
    ssize_t n = read_fully(fd, header, sizeof header);
    if (n < 0) return ERR_READ;
    // The length is tested first, so the signature check never looks at bytes that were not read.
    if (static_cast<size_t>(n) < sizeof header || !is_gzip_deflate_header(header)) {
        return ERR_BAD_FORMAT;
    }
    // Counted only once accepted, so a rejected file leaves nbytes at 0.
    nbytes += static_cast<double>(n);
    return 0;
}

// Starts at the descriptor's current position, so a header already consumed stays out of the
// digest.
int digest_rest_of_file(int fd, md5_state_s& state, double& nbytes) {
    unsigned char chunk[FILE_CHUNK_SIZE];
    for (;;) {
        ssize_t n = read_restarting(fd, chunk, sizeof chunk);
        if (n < 0) return ERR_READ;
        if (n == 0) return 0;
        nbytes += static_cast<double>(n);
        md5_append(&state, chunk, static_cast<int>(n));
    }
}

}  // namespace

void md5_init(md5_state_s* state) {
    state->bit_count[0] = 0;
    state->bit_count[1] = 0;
    state->abcd[0] = 0x67452301;
    state->abcd[1] = 0xefcdab89;
    state->abcd[2] = 0x98badcfe;
    state->abcd[3] = 0x10325476;
}

void md5_append(md5_state_s* state, const unsigned char* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t left = static_cast<size_t>(nbytes);
    // Bytes already in the buffer: after 70 bytes, 560 bits >> 3 is 70, and 70 & 63 is 6. The high
    // word is not needed, as 2^29 bytes are a multiple of 64.
    size_t buffered = (state->bit_count[0] >> 3) & (BLOCK_SIZE - 1);

    uint32_t low_bits = static_cast<uint32_t>(left << 3);
    state->bit_count[1] += static_cast<uint32_t>(left >> 29);
    state->bit_count[0] += low_bits;
    // A sum smaller than what was added has wrapped: 0xfffffff8 plus 8 gives 0, so one is carried.
    if (state->bit_count[0] < low_bits) ++state->bit_count[1];

    if (buffered > 0) {
        size_t take = BLOCK_SIZE - buffered;
        if (take > left) take = left;
        memcpy(state->buffer + buffered, data, take);
        data += take;
        left -= take;
        if (buffered + take < BLOCK_SIZE) return;
        md5_process_blocks(state->abcd, state->buffer, 1);
    }
    size_t whole = left / BLOCK_SIZE;
    md5_process_blocks(state->abcd, data, whole);
    data += whole * BLOCK_SIZE;
    left -= whole * BLOCK_SIZE;
    // No partial block is left at this point, so the tail of at most 63 bytes goes to the start of
    // the buffer.
    if (left > 0) memcpy(state->buffer, data, left);
}

void md5_finish(md5_state_s* state, unsigned char digest[MD5_DIGEST_SIZE]) {
    static const unsigned char padding[BLOCK_SIZE] = {0x80};
    unsigned char length[8];
    // The length must be saved before padding, because md5_append counts the padding bytes too.
    store_le32(length, state->bit_count[0]);
    store_le32(length + 4, state->bit_count[1]);

    size_t buffered = (state->bit_count[0] >> 3) & (BLOCK_SIZE - 1);
    // Fills up to 56 bytes modulo 64, leaving 8 for the length. With 55 buffered pad is 1; with 56
    // it is 64, running into another block. It is never 0, so the 0x80 byte is present.
    size_t pad = (buffered < 56) ? 56 - buffered : 120 - buffered;
    md5_append(state, padding, static_cast<int>(pad));
    md5_append(state, length, static_cast<int>(sizeof length));
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state->abcd[i]);
}

int md5_block(const unsigned char* data, int len, char* out) {
    md5_state_s state;
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_init(&state);
    md5_append(&state, data, len);
    md5_finish(&state, digest);
    digest_to_text(digest, out);
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char text[MD5_TEXT_SIZE];
    md5_block(data, len, text);
    return text;
}

std::string md5_string(const std::string& text) {
    return md5_string(reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
}

int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
    nbytes = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // fprintf may change errno, and perror must report why open failed.
        int saved = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = saved;
        perror("md5_file");
        return ERR_FOPEN;
    }
    md5_state_s state;
    md5_init(&state);
    int retval = is_gzip ? skip_gzip_header(fd, nbytes) : 0;
    if (retval == 0) retval = digest_rest_of_file(fd, state, nbytes);
    close(fd);
    // out is written only on success.
    if (retval != 0) return retval;

    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(&state, digest);
    digest_to_text(digest, out);
    return 0;
}

int make_random_string(char* out) {
    unsigned char bytes[32];
    FILE* f = fopen("/dev/random", "r");
    if (!f) return -1;
    // Asking for one 32-byte item makes a short read return 0 items, so partial data is refused.
    size_t items = fread(bytes, sizeof bytes, 1, f);
    fclose(f);
    if (items != 1) return -1;
    md5_block(bytes, static_cast<int>(sizeof bytes), out);
    return 0;
}
