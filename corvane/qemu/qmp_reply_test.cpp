// The QMP line reader: kinds and values of the lines QEMU sends, the JSON
// it must refuse as a full parser does, and the state word of a reply.
// Each row is also checked against a full parser's verdict.

#include "qemu/qmp_reply.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace {

using KIND = QMP_MESSAGE_KIND;
using namespace std::string_literals;

// The outer object is itself one level, so only `depth - 1` arrays go inside: nested(3) gives
// {"return": [[]]}. `depth` must be at least 1, since the count turns into an unsigned string
// length.
std::string nested(int depth) {
    return "{\"return\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

}  // namespace

// Values are compared as raw JSON text: quotes stay on and escapes stay undecoded, so the STOP row
// expects "STOP" with its quotes, while keys match after decoding.
TEST(QmpReply, KindsAndValuesOfWellFormedLines) {
    struct ROW {
        std::string line;
        KIND kind;
        std::string value;
    };
    // The number row holds two edge cases: 1e-400 underflows, which is no overflow and passes, and
    // the 24-digit integer is past the 18-character shortcut, so strtod checks it and finds it
    // finite. In the last row the innermost array is scanned at depth 63, the deepest that the
    // bound of 64 lets through.
    const ROW rows[] = {
        {R"({"QMP": {"version": {"qemu": {"major": 7}}, "capabilities": ["oob"]}})", KIND::GREETING,
         R"({"version": {"qemu": {"major": 7}}, "capabilities": ["oob"]})"},
        {R"({"return": {"status": "running", "running": true}})", KIND::RETURN,
         R"({"status": "running", "running": true})"},
        {R"({"return": {}})", KIND::RETURN, "{}"},
        {R"({"error": {"class": "GenericError", "desc": "no"}})", KIND::ERROR,
         R"({"class": "GenericError", "desc": "no"})"},
        {R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})", KIND::EVENT,
         R"("STOP")"},
        // An event wins over a reply member; a repeated member's last value counts.
        {R"({"return": 1, "event": "X"})", KIND::EVENT, R"("X")"},
        {R"({"return": 1, "return": [2, 3]})", KIND::RETURN, "[2, 3]"},
        // Keys are compared decoded; blanks around the object are allowed.
        {" \t{\"\\u0072eturn\" : null }\r ", KIND::RETURN, "null"},
        {R"({"id": "x"})", KIND::OTHER, ""},
        {"{}", KIND::OTHER, ""},
        {R"({"return": [-0, 0.5, 1E+2, -12e-3, 1e-400, 123456789012345678901234]})", KIND::RETURN,
         "[-0, 0.5, 1E+2, -12e-3, 1e-400, 123456789012345678901234]"},
        {"{\"return\": \"\\ud83d\\ude00 \xc3\xa9 \xf4\x8f\xbf\xbf \\/\"}", KIND::RETURN,
         "\"\\ud83d\\ude00 \xc3\xa9 \xf4\x8f\xbf\xbf \\/\""},
        {nested(QMP_MAX_DEPTH), KIND::RETURN,
         std::string(QMP_MAX_DEPTH - 1, '[') + std::string(QMP_MAX_DEPTH - 1, ']')},
    };
    for (const ROW& r : rows) {
        const QMP_MESSAGE m = scan_qmp_message(r.line);
        EXPECT_EQ(m.kind, r.kind) << r.line;
        EXPECT_EQ(std::string(m.value), r.value) << r.line;
        // With the third argument false, the parser returns a discarded value for bad text instead
        // of throwing.
        EXPECT_FALSE(nlohmann::json::parse(r.line, nullptr, false).is_discarded()) << r.line;
    }
}

TEST(QmpReply, RefusesWhatAFullParserRefuses) {
    // The row with a NUL byte needs its `s` suffix: without it the string would end at that byte
    // and test an unclosed string instead.
    const std::string rows[] = {
        "",
        "   ",
        "[]",
        "\"return\"",
        R"({"return": {}} x)",
        R"({"return": {}}{})",
        R"({"return": {})",
        R"({"return" {}})",
        R"({"return": {},})",
        R"({return: 1})",
        R"({"return": [1,]})",
        R"({"return": tru})",
        R"({"return": 01})",
        R"({"return": 1.})",
        R"({"return": .5})",
        R"({"return": -})",
        R"({"return": 1e})",
        R"({"return": +1})",
        R"({"return": 1e400})",
        R"({"return": "\x"})",
        R"({"return": "\u12"})",
        R"({"return": "\udc00"})",
        R"({"return": "\ud800"})",
        R"({"return": "\ud800\u0041"})",
        std::string("{\"return\": \"a\x01\"}"),
        "{\"return\": \"a\0\"}"s,
        "{\"return\": \"\xc0\x80\"}",      // an overlong form
        "{\"return\": \"\xed\xa0\x80\"}",  // a surrogate half in UTF-8
        "{\"return\": \"\xf5\x80\x80\x80\"}",
        "{\"return\": \"\xe2\x82\"}",  // cut short
        "{\"return\": \"\x80\"}",
        R"({"return": "open)",
    };
    for (const std::string& line : rows) {
        EXPECT_EQ(scan_qmp_message(line).kind, KIND::INVALID) << line;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        // The rows [] and "return" are well-formed JSON and parse in full; they are INVALID here
        // only because a line must be an object, hence the second condition.
        EXPECT_TRUE(j.is_discarded() || !j.is_object()) << line;
    }
    // Nesting past the bound is refused although it is well-formed.
    EXPECT_EQ(scan_qmp_message(nested(QMP_MAX_DEPTH + 1)).kind, KIND::INVALID);
}

TEST(QmpReply, ReadsTheStateWordOfAReply) {
    struct ROW {
        std::string object;
        bool found;
        std::string status;
    };
    // An empty `status` beside `found` true marks a member that is no string. The last row lacks
    // its closing brace: the member is seen during the scan, yet the lookup fails because the
    // whole object must be well-formed.
    const ROW rows[] = {
        {R"({"status": "running", "singlestep": false, "running": true})", true, "running"},
        {R"({"running": false, "status": "in\u006digrate"})", true, "inmigrate"},
        {R"({"status": "a\"b\\c\n\u00e9"})", true, "a\"b\\c\n\xc3\xa9"},
        {R"({"status": "x", "status": "paused"})", true, "paused"},
        {R"({"nested": {"status": "running"}})", false, ""},  // only the object's own member
        {R"({"status": 3})", true, ""},                       // present, but no string
        {R"({"status": "running")", false, ""},
    };
    for (const ROW& r : rows) {
        std::string_view value;
        // A mismatch ends the test here, since `value` may not have been set for the steps below.
        ASSERT_EQ(qmp_member(r.object, "status", value), r.found) << r.object;
        if (!r.found) continue;
        // Fresh for each row, so that a failed decoding leaves it empty, as the row expects.
        std::string status;
        EXPECT_EQ(qmp_string_value(value, status), !r.status.empty()) << r.object;
        EXPECT_EQ(status, r.status) << r.object;
    }
    // A failed call must leave the caller's text untouched. Unlike the object readers, the string
    // reader allows no blanks around the value, so the trailing space is refused.
    std::string text = "kept";
    EXPECT_FALSE(qmp_string_value("\"a\" ", text));
    EXPECT_FALSE(qmp_string_value("", text));
    EXPECT_EQ(text, "kept");
}
