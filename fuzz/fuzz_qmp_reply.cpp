// Feeds arbitrary bytes to the QMP line reader as one line from QEMU and
// checks it against a full JSON parser: the reader accepts exactly what the
// parser accepts as an object (less lines with a zero byte, which it
// refuses, and objects nested past its bound), finds the same kind of
// message and the same member value, and decodes a "status" string as the
// parser does. Any disagreement traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qmp_reply.h"

namespace {

using nlohmann::json;

int depth_of(const json& j) {
    int deepest = 0;
    if (j.is_structured()) {
        for (const json& child : j) {
            const int d = depth_of(child);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    return 0;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const QMP_MESSAGE m = scan_qmp_message(line);
    // A zero byte is never part of a well-formed line (the parser would
    // take one outside a string as the end of its input).
    if (line.find('\0') != std::string_view::npos) {
        check(m.kind == QMP_MESSAGE_KIND::INVALID);
        return 0;
    }
    const json parsed = json::parse(line.begin(), line.end(), nullptr, false);
    const bool object = !parsed.is_discarded() && parsed.is_object();
    if (m.kind == QMP_MESSAGE_KIND::INVALID) {
        check(!object || depth_of(parsed) > QMP_MAX_DEPTH);
        return 0;
    }
    check(object);
    QMP_MESSAGE_KIND kind = QMP_MESSAGE_KIND::OTHER;
    const char* member = nullptr;
    if (parsed.contains("event")) {
        kind = QMP_MESSAGE_KIND::EVENT, member = "event";
    } else if (parsed.contains("return")) {
        kind = QMP_MESSAGE_KIND::RETURN, member = "return";
    } else if (parsed.contains("error")) {
        kind = QMP_MESSAGE_KIND::ERROR, member = "error";
    } else if (parsed.contains("QMP")) {
        kind = QMP_MESSAGE_KIND::GREETING, member = "QMP";
    }
    check(m.kind == kind);
    if (!member) return 0;
    const json value = json::parse(m.value.begin(), m.value.end(), nullptr, false);
    check(!value.is_discarded() && value == parsed[member]);

    // The state word of a query-status reply, as the controller reads it.
    std::string_view word;
    std::string status;
    const bool has_status = qmp_member(m.value, "status", word);
    check(has_status == (value.is_object() && value.contains("status")));
    if (!has_status) return 0;
    const bool is_string = qmp_string_value(word, status);
    check(is_string == value["status"].is_string());
    if (is_string) check(status == value["status"].get<std::string>());
    return 0;
}
