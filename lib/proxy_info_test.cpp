#include "proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::MemoryDoc;
using test_support::StderrCapture;

// Parses the inside of a proxy_info element (the start tag already read),
// with parse_config when `config`.
int parse_proxy(const std::string& rest, PROXY_INFO& pi, bool config = false) {
    // The document lives only for this call. That is enough, because the record keeps what it
    // reads in its own arrays and needs no input afterwards.
    MemoryDoc doc(rest);
    return config ? pi.parse_config(doc.xp()) : pi.parse(doc.xp());
}

// Takes the record by plain reference because write() is not const. A nonzero result is noted as a
// failure without stopping the test.
std::string write_proxy(PROXY_INFO& pi) {
    return test_support::written([&](MIOFILE& mf) { EXPECT_EQ(0, pi.write(mf)); });
}

// The element as written, without its start tag, ready for parse().
std::string after_start_tag(const std::string& written) {
    // The line feed belongs to the prefix, so 13 characters are dropped and the rest begins at the
    // indentation of the first child element.
    const std::string start = "<proxy_info>\n";
    EXPECT_EQ(0u, written.find(start)) << written;
    return written.substr(start.size());
}

// A new or cleared record has ports of 80, while a parsed one has 0 for each port that the input
// leaves out. Code that reads a port has to expect both.
TEST(ProxyInfo, ClearAndParseStartFromDifferentPorts) {
    PROXY_INFO pi;
    EXPECT_EQ(80, pi.http_server_port);
    EXPECT_EQ(80, pi.socks_server_port);
    EXPECT_EQ(80, pi.autodetect_port);
    EXPECT_FALSE(pi.configured);
    EXPECT_STREQ("", pi.http_server_name);

    // Sets two fields that the input below does not mention, so that only the zeroing at the start
    // of parse() can reset them.
    tavro_strlcpy(pi.autodetect_server_name, "auto", sizeof pi.autodetect_server_name);
    pi.use_socks_proxy = true;
    ASSERT_EQ(0, parse_proxy("<use_http_proxy/></proxy_info>", pi));
    EXPECT_EQ(0, pi.http_server_port);
    EXPECT_EQ(0, pi.socks_server_port);
    EXPECT_EQ(0, pi.autodetect_port);
    EXPECT_STREQ("", pi.autodetect_server_name) << "parse starts from a zeroed record";
    EXPECT_FALSE(pi.use_socks_proxy);

    // The parse above turned use_http_proxy on, so this shows that clear() resets the flags as
    // well as bringing the ports back to 80.
    pi.clear();
    EXPECT_EQ(80, pi.http_server_port);
    EXPECT_FALSE(pi.use_http_proxy);
}

TEST(ProxyInfo, Parse) {
    struct Case {
        const char* label;
        std::string rest;
        bool config;
        int rc;
        bool configured, use_http, use_socks, use_auth;
        int http_port, socks_port;
    } cases[] = {
        {"http server only", "<http_server_name>proxy.test</http_server_name></proxy_info>", false,
         0, true, false, false, false, 0, 0},
        {"http server only, config", "<http_server_name>proxy.test</http_server_name></proxy_info>",
         true, 0, true, true, false, false, 0, 0},
        {"socks and user, config",
         "<socks_server_name>s.test</socks_server_name><socks_server_port>1080</socks_server_port>"
         "<http_user_name>u</http_user_name></proxy_info>",
         true, 0, true, false, true, true, 0, 1080},
        {"flags without servers",
         "<use_http_proxy/><use_socks_proxy>1</use_socks_proxy><use_http_auth>0</use_http_auth>"
         "</proxy_info>",
         false, 0, false, true, true, false, 0, 0},
        {"config keeps flags that are on", "<use_http_proxy/></proxy_info>", true, 0, false, true,
         false, false, 0, 0},
        {"ports",
         "<http_server_port>3128</http_server_port><socks_server_port>0x50</socks_server_port>"
         "</proxy_info>",
         false, 0, false, false, false, false, 3128, 80},
        // Unknown elements and text are passed over without failing.
        {"unknown element",
         "<other>x</other>text<http_server_name>h</http_server_name></proxy_info>", false, 0, true,
         false, false, false, 0, 0},
        {"bad number",
         "<http_server_port>eighty</http_server_port><socks_server_port>5</socks_server_port>"
         "</proxy_info>",
         false, 0, false, false, false, false, 0, 5},
        // The input ends first: what was read stays, nothing is configured.
        {"no end tag",
         "<http_server_name>h</http_server_name><http_server_port>8080</http_server_port>", false,
         ERR_XML_PARSE, false, false, false, false, 8080, 0},
        {"no end tag, config", "<http_server_name>h</http_server_name>", true, ERR_XML_PARSE, false,
         false, false, false, 0, 0},
        {"empty input", "", false, ERR_XML_PARSE, false, false, false, false, 0, 0},
        {"cut in a value", "<http_server_name>h", false, ERR_XML_PARSE, false, false, false, false,
         0, 0},
    };
    for (const Case& c : cases) {
        PROXY_INFO pi;
        EXPECT_EQ(c.rc, parse_proxy(c.rest, pi, c.config)) << c.label;
        EXPECT_EQ(c.configured, pi.configured) << c.label;
        EXPECT_EQ(c.use_http, pi.use_http_proxy) << c.label;
        EXPECT_EQ(c.use_socks, pi.use_socks_proxy) << c.label;
        EXPECT_EQ(c.use_auth, pi.use_http_auth) << c.label;
        EXPECT_EQ(c.http_port, pi.http_server_port) << c.label;
        EXPECT_EQ(c.socks_port, pi.socks_server_port) << c.label;
    }
    PROXY_INFO cut;
    parse_proxy("<http_server_name>h</http_server_name>", cut);
    EXPECT_STREQ("h", cut.http_server_name) << "fields read before the end stay";
}

TEST(ProxyInfo, TextsAreUnescapedAndCutToTheirArrays) {
    const std::string long_name(400, 'n');
    PROXY_INFO pi;
    ASSERT_EQ(0, parse_proxy("<http_user_name>a&amp;b</http_user_name>"
                             "<socks5_user_passwd>p&lt;w</socks5_user_passwd>"
                             "<no_proxy>localhost,.test</no_proxy>"
                             "<socks_server_name>" +
                                 long_name +
                                 "</socks_server_name>"
                                 "</proxy_info>",
                             pi));
    EXPECT_STREQ("a&b", pi.http_user_name);
    EXPECT_STREQ("p<w", pi.socks5_user_passwd);
    EXPECT_STREQ("localhost,.test", pi.no_proxy);
    EXPECT_EQ(long_name.substr(0, 255), pi.socks_server_name);
    EXPECT_TRUE(pi.configured);
}

TEST(ProxyInfo, WriteFormat) {
    PROXY_INFO pi;
    pi.use_http_proxy = true;
    pi.use_http_auth = true;
    tavro_strlcpy(pi.http_server_name, "proxy.test", sizeof pi.http_server_name);
    pi.http_server_port = 3128;
    tavro_strlcpy(pi.http_user_name, "me&you", sizeof pi.http_user_name);
    tavro_strlcpy(pi.http_user_passwd, "p<w>\"d", sizeof pi.http_user_passwd);
    tavro_strlcpy(pi.no_proxy, "localhost", sizeof pi.no_proxy);
    const std::string body =
        "<proxy_info>\n"
        "    <use_http_proxy/>\n"
        "    <use_http_auth/>\n"
        "    <socks_server_name></socks_server_name>\n"
        "    <socks_server_port>80</socks_server_port>\n"
        "    <http_server_name>proxy.test</http_server_name>\n"
        "    <http_server_port>3128</http_server_port>\n"
        "    <socks5_user_name></socks5_user_name>\n"
        "    <socks5_user_passwd></socks5_user_passwd>\n"
        "    <http_user_name>me&amp;you</http_user_name>\n"
        "    <http_user_passwd>p&lt;w>\"d</http_user_passwd>\n"
        "    <no_proxy>localhost</no_proxy>\n";
    EXPECT_EQ(body + "</proxy_info>\n", write_proxy(pi)) << "no autodetect lines when unnamed";

    pi.use_socks_proxy = true;
    tavro_strlcpy(pi.autodetect_server_name, "wpad.test", sizeof pi.autodetect_server_name);
    pi.autodetect_protocol = 1;
    const std::string with_socks = write_proxy(pi);
    EXPECT_NE(
        std::string::npos,
        with_socks.find("    <use_http_proxy/>\n    <use_socks_proxy/>\n    <use_http_auth/>\n"));
    EXPECT_NE(std::string::npos,
              with_socks.find("    <no_proxy>localhost</no_proxy>\n"
                              "    <autodetect_protocol>1</autodetect_protocol>\n"
                              "    <autodetect_server_name>wpad.test</autodetect_server_name>\n"
                              "    <autodetect_port>80</autodetect_port>\n"
                              "</proxy_info>\n"))
        << with_socks;
}

// Writes a record, reads it back and writes it again, with texts that hold markup, a tab, a line
// feed and non-ASCII bytes. Equal output also covers fields that are not compared one by one, such
// as the ports and no_proxy.
TEST(ProxyInfo, WriteParseWriteGivesTheSameBytes) {
    PROXY_INFO pi;
    pi.use_socks_proxy = true;
    pi.use_http_auth = true;
    tavro_strlcpy(pi.socks_server_name, "socks.test", sizeof pi.socks_server_name);
    pi.socks_server_port = 1080;
    tavro_strlcpy(pi.http_server_name, "h<t>&p", sizeof pi.http_server_name);
    tavro_strlcpy(pi.socks5_user_name, "s u", sizeof pi.socks5_user_name);
    tavro_strlcpy(pi.socks5_user_passwd, "x&y\tz\xc3\xa9", sizeof pi.socks5_user_passwd);
    tavro_strlcpy(pi.http_user_name, "name\nwith a line feed", sizeof pi.http_user_name);
    // Holds its own end tag and then a flag element. Written without escaping, it would end the
    // value early and turn on use_http_proxy, which is off in the source record.
    tavro_strlcpy(pi.http_user_passwd, "</http_user_passwd><use_http_proxy/>",
                  sizeof pi.http_user_passwd);
    tavro_strlcpy(pi.no_proxy, "a.test,b.test", sizeof pi.no_proxy);
    const std::string once = write_proxy(pi);
    // One element per line, whatever the texts hold.
    int lines = 0;
    for (char ch : once) lines += ch == '\n';
    // The start and end tags, two flags and nine name, password and port lines make 13. A raw line
    // feed from the user name would make it 14.
    EXPECT_EQ(13, lines) << once;

    PROXY_INFO back;
    ASSERT_EQ(0, parse_proxy(after_start_tag(once), back));
    EXPECT_EQ(once, write_proxy(back));
    EXPECT_STREQ(pi.http_server_name, back.http_server_name);
    EXPECT_STREQ(pi.socks5_user_passwd, back.socks5_user_passwd);
    EXPECT_STREQ(pi.http_user_name, back.http_user_name);
    EXPECT_STREQ(pi.http_user_passwd, back.http_user_passwd);
    EXPECT_FALSE(back.use_http_proxy) << "a password cannot inject an element";
    EXPECT_TRUE(back.configured);
}

TEST(ProxyInfo, NothingIsPrintedWhileParsing) {
    StderrCapture capture;
    PROXY_INFO pi;
    parse_proxy(
        "<http_user_passwd>hunter2-secret</http_user_passwd><odd>hunter2-secret</odd>"
        "<http_server_port>hunter2-secret</http_server_port></proxy_info>",
        pi);
    parse_proxy("<socks5_user_passwd>hunter2-secret", pi, true);
    EXPECT_EQ("", capture.text());
}

}  // namespace
