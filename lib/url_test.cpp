#include "url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A heap copy of exactly strlen(s) + 1 bytes, so that the sanitizer catches
// any read or write past the end of the text.
std::vector<char> exact_buffer(const std::string& s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    return buf;
}

struct PARSE_CASE {
    std::string url;
    int scheme;
    std::string user_name;
    std::string password;
    std::string host;
    int port;
    std::string path;
};

TEST(UrlParse, SplitsIntoParts) {
    const std::string z600(600, 'z');
    const PARSE_CASE cases[] = {
        {"socks://alice:secret@proxy.example.org:1080", 3, "alice", "secret", "proxy.example.org",
         1080, ""},
        {"https://www.example.com/dir/file", 2, "", "", "www.example.com", 443, "dir/file"},
        {"http://bob@host.org/x", 1, "bob", "", "host.org", 80, "x"},
        {"https://u:p:q@h.org:8443/", 2, "u", "p:q", "h.org", 8443, ""},
        {"host.org:8080/a/b", 0, "", "", "host.org", 8080, "a/b"},
        {"socks://proxy", 3, "", "", "proxy", 80, ""},
        // A "@" behind the first "/" belongs to the path, not to a user part.
        {"http://host.org/~u/a@b", 1, "", "", "host.org", 80, "~u/a@b"},
        {"http://[::1]:8080/p", 1, "", "", "::1", 8080, "p"},
        {"https://[2001:db8::1]/", 2, "", "", "2001:db8::1", 443, ""},
        {"http://host:99999/", 1, "", "", "host", 0, ""},
        {"http://host:abc/", 1, "", "", "host", 0, ""},
        {"http://host:/", 1, "", "", "host", 0, ""},
        {"http://", 1, "", "", "", 80, ""},
        {"", 0, "", "", "", 80, ""},
        // Only the first 255 characters after the scheme count, so no part
        // can outgrow its field.
        {"http://" + std::string(250, 'u') + ":pw@host.org/path", 1, std::string(250, 'u'), "pw",
         "h", 80, ""},
        {"http://" + z600, 1, "", "", std::string(255, 'z'), 80, ""},
        {"http://h/" + z600, 1, "", "", "h", 80, std::string(253, 'z')},
        {"http://" + z600 + "@h", 1, "", "", std::string(255, 'z'), 80, ""},
        {"socks://u:" + std::string(240, 'p') + "@h:1", 3, "u", std::string(240, 'p'), "h", 1, ""},
    };
    for (const PARSE_CASE& c : cases) {
        PARSED_URL pu;
        memset(&pu, 'X', sizeof pu);
        parse_url(c.url.c_str(), pu);
        EXPECT_EQ(pu.scheme, c.scheme) << c.url;
        EXPECT_EQ(pu.user_name, c.user_name) << c.url;
        EXPECT_EQ(pu.password, c.password) << c.url;
        EXPECT_EQ(pu.host, c.host) << c.url;
        EXPECT_EQ(pu.port, c.port) << c.url;
        EXPECT_EQ(pu.path, c.path) << c.url;
    }
}

TEST(UrlEscape, EscapesAllButLettersAndDigits) {
    const std::pair<std::string, std::string> cases[] = {
        {" ", "%20"},
        {"aZ09", "aZ09"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
        {"-._~", "%2D%2E%5F%7E"},
        {"\xff\x80\x01", "%FF%80%01"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        escape_url(c.first.c_str(), out, sizeof out);
        EXPECT_STREQ(out, c.second.c_str()) << c.first;
        std::string s = c.first;
        escape_url(s);
        EXPECT_EQ(s, c.second) << c.first;
    }
}

TEST(UrlEscape, StopsBeforeAByteThatMightNotFit) {
    struct CASE {
        const char* in;
        int len;
        const char* out;
    };
    const CASE cases[] = {
        {"abcdef", 5, "ab"},  // stops once len - 3 characters are there
        {"a b", 5, "a%20"},   // the last escape may fill the buffer
        {" a", 6, "%20"},    {"abc", 3, ""}, {"abc", 1, ""},
    };
    for (const CASE& c : cases) {
        std::vector<char> out(c.len, 'X');
        escape_url(c.in, out.data(), c.len);
        EXPECT_STREQ(out.data(), c.out) << c.in << " in " << c.len;
    }
}

TEST(UrlUnescape, DecodesValidEscapesAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"%2f", "/"},     {"%2F", "/"},     {"a%20b%41", "a bA"}, {"%", "%"},
        {"abc%", "abc%"}, {"%4", "%4"},     {"%4g", "%4g"},       {"%zz", "%zz"},
        {"%%41", "%A"},   {"100%", "100%"}, {"plain", "plain"},
    };
    for (const auto& c : cases) {
        std::vector<char> buf = exact_buffer(c.first);
        unescape_url(buf.data(), static_cast<int>(buf.size()));
        EXPECT_STREQ(buf.data(), c.second.c_str()) << c.first;
        std::string s = c.first;
        unescape_url(s);
        EXPECT_EQ(s, c.second) << c.first;
    }
}

TEST(UrlUnescape, KeepsAtMostLenCharacters) {
    std::vector<char> buf = exact_buffer("a%41bcdef");
    unescape_url(buf.data(), 3);
    EXPECT_STREQ(buf.data(), "aAb");
}

TEST(UrlUnescape, StringFormsRoundTripLongTexts) {
    std::string original;
    for (int i = 0; i < 3000; ++i) original += static_cast<char>(1 + i % 255);
    std::string s = original;
    escape_url(s);
    EXPECT_GT(s.size(), 3000u);
    unescape_url(s);
    EXPECT_EQ(s, original);
}

TEST(UrlC2x, DecimalToTwoHexDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "00"}, {"10", "0A"}, {"127", "7F"}, {"255", "FF"}, {"300", "FF"}, {"-5", "00"},
    };
    for (const auto& c : cases) {
        char buf[8];
        strcpy(buf, c.first);
        c2x(buf);
        EXPECT_STREQ(buf, c.second) << c.first;
    }
}

struct READABLE_CASE {
    const char* url;
    const char* readable;
    const char* project;
    const char* dir;
};

TEST(UrlReadable, ProjectNamesFromUrls) {
    const READABLE_CASE cases[] = {
        {"http://www.example.com/proj/", "www.example.com_proj_", "www.example.com_proj",
         "projects/www.example.com_proj"},
        {"https://x.org/~u/a b", "x.org__u_a_b", "x.org__u_a_b", "projects/x.org__u_a_b"},
        {"no-scheme.org/", "no-scheme.org_", "no-scheme.org", "projects/no-scheme.org"},
        {"http://a.b//", "a.b__", "a.b_", "projects/a.b_"},
        {"", "", "", "projects/"},
    };
    for (const READABLE_CASE& c : cases) {
        char out[URL_TEXT_SIZE];
        escape_url_readable(c.url, out);
        EXPECT_STREQ(out, c.readable) << c.url;
        escape_project_url(c.url, out);
        EXPECT_STREQ(out, c.project) << c.url;
        url_to_project_dir(c.url, out);
        EXPECT_STREQ(out, c.dir) << c.url;
    }
}

TEST(UrlReadable, LongUrlsAreCutToTheBuffer) {
    const std::string url = "http://" + std::string(400, 'a') + ".org/";
    for (int size : {URL_TEXT_SIZE, 12, 5, 1}) {
        std::vector<char> out(size, 'X');
        escape_url_readable(url.c_str(), out.data(), size);
        EXPECT_EQ(strlen(out.data()), static_cast<size_t>(size - 1)) << size;
        escape_project_url(url.c_str(), out.data(), size);
        EXPECT_EQ(strlen(out.data()), static_cast<size_t>(size - 1)) << size;
        url_to_project_dir(url.c_str(), out.data(), size);
        EXPECT_EQ(std::string(out.data()),
                  ("projects/" + std::string(400, 'a')).substr(0, size - 1))
            << size;
    }
}

TEST(UrlCanonicalize, SchemeSlashesAndFinalSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://www.example.com//a///b", "http://www.example.com/a/b/"},
        {"www.example.com", "http://www.example.com/"},
        {"https://x.org/", "https://x.org/"},
        {"https://x.org//", "https://x.org/"},
        {"abcde://x.org", "https://x.org/"},
        {"ftp://x.org/p", "http://x.org/p/"},
        {"", "http:///"},
    };
    for (const auto& c : cases) {
        char buf[256];
        strcpy(buf, c.first);
        canonicalize_master_url(buf, sizeof buf);
        EXPECT_STREQ(buf, c.second) << c.first;
        std::string s = c.first;
        canonicalize_master_url(s);
        EXPECT_EQ(s, c.second) << c.first;
    }
}

TEST(UrlCanonicalize, ResultIsBounded) {
    std::vector<char> buf = exact_buffer("https://x.org/abc");
    canonicalize_master_url(buf.data(), 10);
    EXPECT_STREQ(buf.data(), "https://x");

    // The text after the scheme is cut to 1023 characters, and no slash is
    // appended to a text that long.
    const std::string long_url = "http://" + std::string(2000, 'a');
    std::vector<char> big = exact_buffer(long_url);
    canonicalize_master_url(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(std::string(big.data()), "http://" + std::string(1023, 'a'));
    std::string s = long_url;
    canonicalize_master_url(s);
    EXPECT_EQ(s, "http://" + std::string(1016, 'a'));  // the result is cut to 1023
}

TEST(UrlValidity, MasterUrls) {
    const std::pair<const char*, bool> cases[] = {
        {"http://x.org/", true},
        {"https://www.example.com/proj/", true},
        {"http://x.org", false},
        {"http://localhost/", false},
        {"ftp://x.org/", false},
        {"http://.org/", false},
        {"http://x./", false},
        {"http://x.org:80/", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_master_url(c.first), c.second) << c.first;
}

TEST(UrlValidity, IsHttps) {
    EXPECT_TRUE(is_https("https://x.org/"));
    EXPECT_FALSE(is_https("http://x.org/"));
    EXPECT_FALSE(is_https("HTTPS://x.org/"));
    EXPECT_FALSE(is_https("https:/"));
}

}  // namespace
