#ifndef CORVANE_QEMU_QEMU_DEFINITION_H
#define CORVANE_QEMU_QEMU_DEFINITION_H

// The text of a QEMU VM's definition file, "<vm>/<vm>.qemu.json": every
// setting needed to start the VM again. Its paths are relative to the
// slot, so that the slot may move and its path may be as long as it likes;
// its texts may hold any byte (a slot path or a result name need not be
// UTF-8): every string is stored with the bytes outside printable ASCII,
// and '%', written as "%XX", and read back to the same bytes. Reading
// checks the type of every member the controller uses, so that a damaged
// file is a clear error and no later access throws. Nothing here throws.

#include <string>

#include <nlohmann/json.hpp>

namespace qemu {

// `bytes` with every byte outside 0x20..0x7e, and '%', as "%XX".
std::string encode_definition_text(const std::string& bytes);
// The bytes that encode_definition_text gave `text`; false when `text`
// holds a '%' that no two hexadecimal digits follow.
bool decode_definition_text(const std::string& text, std::string& bytes);

// The file's text for `definition`, or false with `error` set.
bool render_definition(const nlohmann::json& definition, std::string& text, std::string& error);
// The definition in `text`, its strings decoded and its members checked,
// or false with `error` saying what is wrong.
bool parse_definition(const std::string& text, nlohmann::json& definition, std::string& error);

}  // namespace qemu

#endif
