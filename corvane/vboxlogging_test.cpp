/*
 * Logs through vboxlog_msg while a StderrCapture is in place, then checks the captured text
 * against what was asked for. Most tests hand that text to parse_line, which splits a line into
 * stamp, process id and message, so that the varying prefix and the fixed message can be judged
 * apart. The cases cover plain formats, a null format, errno, lengths on both sides of the
 * logger's stack buffer, and several threads logging at once.
 */
#include "vboxlogging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::StderrCapture;

std::string local_stamp(time_t t) {
    char buf[64];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The prefix of a log line: time stamp and process id. The message follows
// it, then the line's one final line feed.
const std::regex kPrefix(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \((\d+)\): )");

struct ParsedLine {
    bool matched = false;
    std::string stamp, pid, message;
};

ParsedLine parse_line(const std::string& line) {
    ParsedLine p;
    std::smatch m;
    // The match must start at the first character, so stray output ahead of the prefix counts as
    // no match.
    if (line.size() < 2 || line.back() != '\n' ||
        !std::regex_search(line, m, kPrefix, std::regex_constants::match_continuous)) {
        return p;
    }
    p.matched = true;
    p.stamp = m[1];
    p.pid = m[2];
    // Drops the prefix and the final line feed: with a 26-character prefix and "hi", the line has
    // 29 characters and 29 - 26 - 1 = 2 remain. Line feeds inside the message are kept.
    p.message = line.substr(m.length(0), line.size() - m.length(0) - 1);
    return p;
}

TEST(VboxLogMsg, WritesOneLineWithLocalTimeAndPid) {
    struct Row {
        const char* format;
        int arg;
        std::string message;
    } rows[] = {
        {"hello %d", 42, "hello 42"},
        {"ERROR: %d%% done", 7, "ERROR: 7% done"},
        {"\n    note line %d", 1, "\n    note line 1"},
        {"", 0, ""},
    };
    for (const Row& row : rows) {
        StderrCapture cap;
        time_t before = time(nullptr);
        int n = vboxlog_msg(row.format, row.arg);
        time_t after = time(nullptr);
        std::string out = cap.text();

        ParsedLine p = parse_line(out);
        ASSERT_TRUE(p.matched) << row.format << ": " << out;
        EXPECT_EQ(p.message, row.message) << row.format;
        EXPECT_EQ(n, static_cast<int>(row.message.size())) << row.format;
        EXPECT_EQ(p.pid, std::to_string(getpid())) << row.format;
        // The clock may pass into the next second during the call, so the stamp from either side
        // of it is accepted.
        EXPECT_TRUE(p.stamp == local_stamp(before) || p.stamp == local_stamp(after))
            << row.format << ": " << p.stamp;
    }
}

TEST(VboxLogMsg, NullFormatWritesNothing) {
    StderrCapture cap;
    EXPECT_EQ(vboxlog_msg(nullptr), 0);
    EXPECT_EQ(cap.text(), "");
}

TEST(VboxLogMsg, KeepsTheCallersErrno) {
    StderrCapture cap;
    errno = ENOENT;
    vboxlog_msg("ERROR: %m");
    // Checked before the capture is read, since reading it may itself change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(parse_line(cap.text()).message, std::string("ERROR: ") + strerror(ENOENT));
}

// Lengths around the size of any fixed line buffer, and far beyond it: the
// message must arrive whole, never cut.
TEST(VboxLogMsg, LongMessagesAreWrittenWhole) {
    std::vector<size_t> lengths = {100000, 1 << 20};
    for (size_t len = 1000; len < 1100; ++len) lengths.push_back(len);
    // This range straddles the 2048-byte stack line: with a 28-character prefix, 2019 characters
    // still fit beside the zero byte, and 2020 go to the heap.
    for (size_t len = 1980; len < 2080; ++len) lengths.push_back(len);
    for (size_t len = 4060; len < 4130; ++len) lengths.push_back(len);
    for (size_t len : lengths) {
        std::string message(len, 'm');
        // A distinct last character shows that the tail itself arrived.
        message.back() = 'E';
        StderrCapture cap;
        int n = vboxlog_msg("%s", message.c_str());
        ParsedLine p = parse_line(cap.text());
        ASSERT_TRUE(p.matched) << len;
        EXPECT_EQ(p.message, message) << len;
        EXPECT_EQ(n, static_cast<int>(len)) << len;
    }
}

// Lines from several threads at once each leave in one piece.
TEST(VboxLogMsg, ConcurrentLinesDoNotMix) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // Longer than the stack line, so every message here takes the heap path.
    constexpr size_t kLength = 3000;
    StderrCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string message(kLength, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) vboxlog_msg("%s", message.c_str());
        });
    }
    for (std::thread& th : threads) th.join();

    std::istringstream in(cap.text());
    std::string line;
    int count[kThreads] = {};
    while (std::getline(in, line)) {
        // getline strips the line feed that parse_line insists on.
        ParsedLine p = parse_line(line + "\n");
        ASSERT_TRUE(p.matched) << line.substr(0, 80);
        ASSERT_EQ(p.message.size(), kLength) << line.substr(0, 80);
        char c = p.message[0];
        ASSERT_EQ(p.message, std::string(kLength, c)) << line.substr(0, 80);
        // Keeps the index into count within its bounds.
        ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << line.substr(0, 80);
        ++count[c - 'a'];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLines) << t;
}

}  // namespace
