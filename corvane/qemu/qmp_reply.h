#ifndef CORVANE_QEMU_QMP_REPLY_H
#define CORVANE_QEMU_QMP_REPLY_H

// A reader of the lines that QEMU sends over its machine protocol, without
// building a JSON tree. Supervision asks for the VM's state once a pass and
// needs one word of the reply; the scan below checks that the line is one
// well-formed JSON object (as strict as a full parser: UTF-8, escapes,
// numbers, nesting up to a bound), tells which kind of message it is and
// points at the value that matters, and a member of an object is looked up
// the same way. Works on the caller's text: the views stay valid while it
// does. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

enum class QMP_MESSAGE_KIND {
    INVALID,   // not one well-formed JSON object
    EVENT,     // has "event" (an asynchronous event)
    RETURN,    // has "return" (a command's result)
    ERROR,     // has "error" (a command's failure)
    GREETING,  // has "QMP" (the greeting at the connection's start)
    OTHER,     // an object with none of these members
};

struct QMP_MESSAGE {
    QMP_MESSAGE_KIND kind = QMP_MESSAGE_KIND::INVALID;
    // The JSON text of the member that gave the kind ("event", "return",
    // "error" or "QMP"); the last one when the object repeats it. Empty
    // for INVALID and OTHER.
    std::string_view value;
};

// The deepest nesting of arrays and objects accepted in a line.
inline constexpr int QMP_MAX_DEPTH = 64;

// Reads one line (white space around the object allowed). When a line has
// several of the members above, the first in the list of kinds decides.
QMP_MESSAGE scan_qmp_message(std::string_view line);

// The member `name` of the JSON object text `object`: true with its text
// in `value` (the last one when the object repeats it), false when
// `object` is no well-formed object or lacks the member.
bool qmp_member(std::string_view object, std::string_view name, std::string_view& value);

// The string that the JSON text `value` holds, decoded into UTF-8; false
// when `value` is not one well-formed JSON string.
bool qmp_string_value(std::string_view value, std::string& text);

#endif
