// The relay of the guest's console lines: line assembly across pieces,
// escaping and cutting, and the bound over the run.

#include "guest_log_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Relayed {
    std::vector<std::string> lines;
    GUEST_LOG_RELAY relay{[this](const std::string& line) { lines.push_back(line); }};
};

TEST(GuestLogRelay, RelaysMarkedLinesFromTheMarkerOnEscapedAndCut) {
    const std::string long_text(3000, 'x');
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> relayed;
    } cases[] = {
        {{"Guest Log: hello\n"}, {"Guest Log: hello"}},
        {{"[  1.0] boot\nGuest Log: a\n"}, {"Guest Log: a"}},
        {{"prefix Guest Log: b \r\n"}, {"Guest Log: b"}},
        {{"no marker here\n"}, {}},
        // A line comes in several pieces; one not yet ended waits.
        {{"Gue", "st Lo", "g: split\nGuest Log: wait"}, {"Guest Log: split"}},
        // Controls are escaped, so no line of the guest's passes for the
        // wrapper's.
        {{"Guest Log: x\r2001-01-01 00:00:00 (1): forged\x1b[2K\n"},
         {"Guest Log: x\\r2001-01-01 00:00:00 (1): forged\\x1b[2K"}},
        // At most 1023 bytes of a line are looked at: the marker must lie
        // within them, and the rest is dropped.
        {{"Guest Log: " + long_text + "\nGuest Log: next\n"},
         {"Guest Log: " + long_text.substr(0, 1023 - 11), "Guest Log: next"}},
        {{long_text + "Guest Log: too late\n"}, {}},
        {{std::string("Guest Log: \0nul\n", 16)}, {"Guest Log: \\x00nul"}},
    };
    for (const Case& c : cases) {
        Relayed r;
        for (const std::string& p : c.pieces) r.relay.feed(p);
        EXPECT_EQ(r.lines, c.relayed) << c.pieces[0].substr(0, 60);
    }
}

TEST(GuestLogRelay, ARestartDropsTheLineHeldIncomplete) {
    Relayed r;
    r.relay.feed("Guest Log: before the rest");
    r.relay.restart();
    r.relay.feed(" arrives\nGuest Log: new start\n");
    EXPECT_EQ(r.lines, std::vector<std::string>{"Guest Log: new start"});
}

TEST(GuestLogRelay, BoundOverTheRunThenOneWarningAndOneCount) {
    struct Case {
        std::string line;     // fed until the bound is passed by 7 lines
        long long relayable;  // lines that fit the bound
    } cases[] = {
        {"Guest Log: short\n", GUEST_LOG_RELAY::MAX_LINES},
        {"Guest Log: " + std::string(1000, 'y') + "\n", GUEST_LOG_RELAY::MAX_BYTES / 1011},
    };
    for (const Case& c : cases) {
        Relayed r;
        for (long long i = 0; i < c.relayable + 7; i++) r.relay.feed(c.line);
        ASSERT_EQ(static_cast<long long>(r.lines.size()), c.relayable + 1) << c.line.size();
        EXPECT_EQ(r.lines.back(),
                  "WARNING: The guest has logged more than 2000 lines or 262144 bytes in this "
                  "run; its further log lines are left out.");
        EXPECT_LE(r.relay.bytes_relayed(), GUEST_LOG_RELAY::MAX_BYTES);
        // A restart of the VM does not start the bound again.
        r.relay.restart();
        r.relay.feed(c.line);
        r.relay.report_left_out();
        r.relay.report_left_out();
        const long long shown = static_cast<long long>(c.line.size()) - 1;
        EXPECT_EQ(r.lines.back(), "NOTE: 8 guest log lines (" + std::to_string(8 * shown) +
                                      " bytes) were left out of this log.");
        EXPECT_EQ(static_cast<long long>(r.lines.size()), c.relayable + 2);
    }
}

TEST(GuestLogRelay, NothingLeftOutReportsNothing) {
    Relayed r;
    r.relay.feed("Guest Log: one\n");
    r.relay.report_left_out();
    EXPECT_EQ(r.lines, std::vector<std::string>{"Guest Log: one"});
}

}  // namespace
