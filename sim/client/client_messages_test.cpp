/*
 * Checks the message readers and composers against literal texts. Status messages and trickle
 * varieties run through tables whose rows carry a label or input, the expected verdict and the
 * expected values; the other functions get direct calls. Output parameters are preset to a marker,
 * so a refused input must also be shown to leave them alone.
 */
#include "client_messages.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The numbers after `ok` are compared only in accepted rows; in refused rows they are just filler.
struct StatusRow {
    const char* name;
    std::string text;
    bool ok;
    double cpu;
    double checkpoint;
    bool has_fraction;
    double fraction;
};

// The accepted rows cover an absent fraction and unknown tags, which are ignored. In the refused
// rows, "fraction garbage" has a readable CPU time of 1, so it shows that a later bad field
// discards values already read. "cut at the tag" leaves strtod an empty string.
const StatusRow kStatuses[] = {
    {"timer thread's message",
     "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
     "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
     "<fraction_done>4.000000e-01</fraction_done>\n",
     true, 12.5, 10, true, 0.4},
    {"no fraction yet",
     "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
     "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n",
     true, 3, 0, false, 0},
    {"with network bytes and pid",
     "<current_cpu_time>1e0</current_cpu_time>\n<checkpoint_cpu_time>0</checkpoint_cpu_time>\n"
     "<fraction_done>1</fraction_done>\n<other_pid>42</other_pid>\n<bytes_sent>5.0</bytes_sent>\n",
     true, 1, 0, true, 1},
    {"empty", "", false, 0, 0, false, 0},
    {"no cpu time", "<fraction_done>0.5</fraction_done>", false, 0, 0, false, 0},
    {"cpu time not a number", "<current_cpu_time>abc</current_cpu_time>", false, 0, 0, false, 0},
    {"cpu time nan", "<current_cpu_time>nan</current_cpu_time>", false, 0, 0, false, 0},
    {"cpu time overflows", "<current_cpu_time>1e999</current_cpu_time>", false, 0, 0, false, 0},
    {"fraction garbage", "<current_cpu_time>1</current_cpu_time><fraction_done>x", false, 0, 0,
     false, 0},
    {"cut at the tag", "<current_cpu_time>", false, 0, 0, false, 0},
};

TEST(ClientMessages, StatusReadings) {
    for (const StatusRow& row : kStatuses) {
        StatusReport r;
        r.cpu_time = -7;  // must stay when the message is refused
        EXPECT_EQ(parse_status_message(row.text.c_str(), r), row.ok) << row.name;
        if (!row.ok) {
            EXPECT_EQ(r.cpu_time, -7) << row.name;
            // The marker is still in `r` here, so comparing the row's values would fail.
            continue;
        }
        EXPECT_DOUBLE_EQ(r.cpu_time, row.cpu) << row.name;
        EXPECT_DOUBLE_EQ(r.checkpoint_cpu_time, row.checkpoint) << row.name;
        EXPECT_EQ(r.has_fraction_done, row.has_fraction) << row.name;
        EXPECT_DOUBLE_EQ(r.fraction_done, row.fraction) << row.name;
    }
}

TEST(ClientMessages, Heartbeat) {
    // A negative wss means unknown and drops both memory lines, whatever max_wss is.
    EXPECT_EQ(heartbeat_message(-1, 0, false), "<heartbeat/>\n");
    EXPECT_EQ(heartbeat_message(2048, 4096, false),
              "<heartbeat/>\n<wss>2048</wss>\n<max_wss>4096</max_wss>\n");
    EXPECT_EQ(heartbeat_message(-1, 0, true),
              "<heartbeat/>\n<suspend_network>1</suspend_network>\n");
}

TEST(ClientMessages, TrickleNotices) {
    TrickleNotice both = parse_trickle_notice("<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_TRUE(both.trickle_up);
    EXPECT_TRUE(both.upload);
    TrickleNotice upload = parse_trickle_notice("<have_new_upload_file/>\n");
    EXPECT_FALSE(upload.trickle_up);
    EXPECT_TRUE(upload.upload);
    // A near miss: the tag must match in full, including "_up/>".
    TrickleNotice none = parse_trickle_notice("<have_new_trickle/>");
    EXPECT_FALSE(none.trickle_up || none.upload);
}

struct VarietyRow {
    std::string head;
    bool ok;
    const char* variety;
};

// An empty variety is accepted, as the tags are there. "late" is refused because its tags start on
// the second line, and "unclosed" because its closing tag falls after the first newline.
const VarietyRow kVarieties[] = {
    {"<variety>progress</variety>\n<msg>50%</msg>", true, "progress"},
    {"<variety></variety>\n", true, ""},
    {"<variety>a b</variety>", true, "a b"},
    {"no variety\n<variety>late</variety>", false, ""},
    {"<variety>unclosed\n</variety>", false, ""},
    {"", false, ""},
};

TEST(ClientMessages, TrickleVariety) {
    for (const VarietyRow& row : kVarieties) {
        std::string v = "unchanged";
        EXPECT_EQ(trickle_variety(row.head, v), row.ok) << row.head;
        // Starting from "unchanged" tells a refusal, which must not write, from an accepted empty
        // variety.
        EXPECT_EQ(v, row.ok ? row.variety : "unchanged") << row.head;
    }
}

TEST(ClientMessages, UploadNames) {
    // "..x" passes because only the exact names "." and ".." are refused, not names that begin
    // with dots.
    for (const char* good : {"result.tgz", "a", "..x", "name with blanks"}) {
        EXPECT_TRUE(valid_upload_name(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"}) {
        EXPECT_FALSE(valid_upload_name(bad)) << bad;
    }
    // A negative status keeps its minus sign.
    EXPECT_EQ(upload_status_text(-161), "<status>-161</status>\n");
}

}  // namespace
