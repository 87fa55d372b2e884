// Feeds each input to the QEMU VM definition's reader. A definition it
// takes must come back the same through a write and a read, and must give
// a command line without an exception; any bytes must survive the text
// encoding of its strings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qemu/qemu_definition.h"
#include "qemu/qemu_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string bytes;
    if (!qemu::decode_definition_text(qemu::encode_definition_text(input), bytes) ||
        bytes != input) {
        abort();
    }

    nlohmann::json definition;
    std::string error;
    if (!qemu::parse_definition(input, definition, error)) return 0;
    std::string text;
    nlohmann::json again;
    if (!qemu::render_definition(definition, text, error) ||
        !qemu::parse_definition(text, again, error) || again != definition) {
        abort();
    }
    static qemu::VBOX_VM vm;
    definition["dir"] = "/slot/vm";
    definition["socket"] = "vm/qmp.sock";
    vm.launch_arguments(definition);
    return 0;
}
