/*
 * Tests the digest functions against known values, against one another and on real files. Known
 * digests pin md5_block and md5_string; md5_string then serves as the reference for piecewise
 * appends and for md5_file. Input data comes from a fixed generator, so a failure can be repeated.
 * The file tests share a fixture with a temporary directory and check byte counts as well as
 * digests and error codes.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using namespace test_support;

struct DIGEST_CASE {
    std::string input;
    const char* digest;
};

// The test suite of RFC 1321, and runs of "a" whose lengths sit around the
// padding boundaries, where the length goes into the last block or needs one
// more.
const DIGEST_CASE digest_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A linear congruential generator with a fixed seed, so a shorter result is a prefix of a longer
// one. The byte comes from bits 16 to 23, as the low bits of such a generator repeat after short
// periods.
std::string pseudo_random_bytes(size_t n) {
    std::string s(n, '\0');
    unsigned x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string finish_as_text(md5_state_s& state) {
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(&state, digest);
    char text[MD5_TEXT_SIZE];
    // Each call writes two digits and a zero that the next call overwrites; the last zero lands at
    // index 32, the end of text. Formatting here does not depend on the library's own conversion.
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Appends data in lengths taken from pieces in turn, starting over when they run out, and cuts the
// last one to fit. With 5000 bytes and {64, 13}, 64 rounds cover 4928 bytes, then 64 and 8 follow.
// pieces must not be empty, and its lengths must be positive for the position to advance.
std::string digest_in_pieces(const std::string& data, const std::vector<int>& pieces) {
    md5_state_s state;
    md5_init(&state);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        int n = pieces[i % pieces.size()];
        if (n > static_cast<int>(data.size() - at)) n = static_cast<int>(data.size() - at);
        md5_append(&state, bytes_of(data) + at, n);
        at += n;
    }
    return finish_as_text(state);
}

TEST(Md5Digest, KnownDigests) {
    for (const DIGEST_CASE& c : digest_cases) {
        char text[MD5_TEXT_SIZE];
        EXPECT_EQ(md5_block(bytes_of(c.input), static_cast<int>(c.input.size()), text), 0);
        EXPECT_STREQ(text, c.digest)
            << "length " << c.input.size() << ": " << c.input.substr(0, 80);
        EXPECT_EQ(md5_string(c.input), c.digest) << c.input.substr(0, 80);
    }
}

TEST(Md5Digest, AppendsInAnyPiecesAgreeWithOneShot) {
    const std::string data = pseudo_random_bytes(5000);
    const std::string whole = md5_string(data);
    // Lengths next to 56 and 64 meet the buffer at its edges: {64} bypasses it until the last 8
    // bytes, {127, 1} leaves 63 bytes buffered and then completes the block with one.
    const std::vector<std::vector<int>> splits = {
        {1}, {3}, {55}, {56}, {63}, {64}, {65}, {127, 1}, {64, 13}, {4096}, {7, 4090},
    };
    for (const std::vector<int>& pieces : splits) {
        std::string label;
        for (int n : pieces) label += std::to_string(n) + " ";
        EXPECT_EQ(digest_in_pieces(data, pieces), whole) << "pieces " << label;
    }
}

TEST(Md5Digest, EmptyOrNegativeAppendAddsNothing) {
    md5_state_s state;
    md5_init(&state);
    const unsigned char byte = 'x';
    md5_append(&state, &byte, 0);
    md5_append(&state, &byte, -1);
    // This is the digest of the empty message, so neither call changed the state.
    EXPECT_EQ(finish_as_text(state), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Digest, BitCountCarriesIntoHighWord) {
    md5_state_s state;
    md5_init(&state);
    state.bit_count[0] = 0xfffffff8u;  // 2^29 - 1 bytes so far, 63 of them buffered
    const unsigned char byte = 'x';
    // Eight more bits wrap the low word from 2^32 - 8 to 0 and must carry one.
    md5_append(&state, &byte, 1);
    EXPECT_EQ(state.bit_count[0], 0u);
    EXPECT_EQ(state.bit_count[1], 1u);
}

class Md5FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    TempDir dir_{"md5_test"};
};

TEST_F(Md5FileTest, DigestsWholeFileOfAnySize) {
    // The sizes straddle the 4096-byte read chunk: 4097 needs a second read for one byte, and 0
    // ends at the first.
    for (size_t size : {0, 1, 4095, 4096, 4097, 10000}) {
        std::string content = pseudo_random_bytes(size);
        std::string path = write_file(dir_.path("f" + std::to_string(size)), content);
        char text[MD5_TEXT_SIZE];
        double nbytes = -1;
        ASSERT_EQ(md5_file(path.c_str(), text, nbytes), 0) << size;
        EXPECT_EQ(text, md5_string(content)) << size;
        EXPECT_EQ(nbytes, static_cast<double>(size)) << size;
    }
}

TEST_F(Md5FileTest, GzipHeaderIsCountedButNotDigested) {
    const std::string body = pseudo_random_bytes(9000);
    // The explicit length keeps the zero bytes, at which a plain C string would end. The headers
    // differ from the fourth byte on, which must not affect the digest.
    const std::string header_a("\x1f\x8b\x08\x00\x11\x22\x33\x44\x00\x03", 10);
    const std::string header_b("\x1f\x8b\x08\x08\x99\x88\x77\x66\x02\xff", 10);
    std::string path_a = write_file(dir_.path("a.gz"), header_a + body);
    std::string path_b = write_file(dir_.path("b.gz"), header_b + body);

    char text_a[MD5_TEXT_SIZE], text_b[MD5_TEXT_SIZE];
    double nbytes_a = 0, nbytes_b = 0;
    ASSERT_EQ(md5_file(path_a.c_str(), text_a, nbytes_a, true), 0);
    ASSERT_EQ(md5_file(path_b.c_str(), text_b, nbytes_b, true), 0);
    EXPECT_STREQ(text_a, text_b);
    EXPECT_EQ(text_a, md5_string(body));
    EXPECT_EQ(nbytes_a, 9010.0);
    EXPECT_EQ(nbytes_b, 9010.0);

    ASSERT_EQ(md5_file(path_a.c_str(), text_a, nbytes_a, false), 0);
    EXPECT_EQ(text_a, md5_string(header_a + body));
}

TEST_F(Md5FileTest, GzipWithoutHeaderIsBadFormat) {
    const std::string not_gzip[] = {
        "plain text, long enough for a header",
        std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00", 9),           // one byte short
        std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03rest", 14),  // not deflate
        std::string("\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03rest", 14),
        "",
    };
    int i = 0;
    for (const std::string& content : not_gzip) {
        std::string path = write_file(dir_.path("n" + std::to_string(i++)), content);
        char text[MD5_TEXT_SIZE];
        double nbytes = -1;
        EXPECT_EQ(md5_file(path.c_str(), text, nbytes, true), ERR_BAD_FORMAT) << content;
        EXPECT_EQ(nbytes, 0.0) << content;
    }
}

TEST_F(Md5FileTest, MissingFileIsFopenErrorWithTwoLines) {
    std::string path = dir_.path("missing");
    char text[MD5_TEXT_SIZE];
    double nbytes = -1;
    StderrCapture capture;
    int retval = md5_file(path.c_str(), text, nbytes);
    std::string err = capture.text();
    EXPECT_EQ(retval, ERR_FOPEN);
    EXPECT_EQ(nbytes, 0.0);
    // The second line shows that the reason from open survived the first print.
    EXPECT_EQ(err, "md5_file: can't open " + path + "\nmd5_file: No such file or directory\n");
}

TEST_F(Md5FileTest, UnreadableContentIsReadErrorNotDigestOfNothing) {
    char text[MD5_TEXT_SIZE];
    double nbytes = -1;
    // Linux lets a directory be opened for reading, but read() on it fails, so this reaches the
    // error return of the read loop.
    EXPECT_EQ(md5_file(dir_.path().c_str(), text, nbytes), ERR_READ);
}

TEST(Md5Random, GivesDistinctHexStrings) {
    char a[MD5_TEXT_SIZE], b[MD5_TEXT_SIZE];
    ASSERT_EQ(make_random_string(a), 0);
    ASSERT_EQ(make_random_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    for (const char* p = a; *p; ++p) {
        // isxdigit accepts capitals as well, so they are excluded separately.
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(*p)) && !isupper(*p)) << a;
    }
    EXPECT_STRNE(a, b);
}

}  // namespace
