// What the VBoxManage simulator prints: its normal output, collected in
// order, and its errors in the form the real tool prints them (message,
// details with the result code in hexadecimal, context). One Output belongs
// to one call; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <string>

namespace vbsim {

inline constexpr const char* kDefaultVersion = "7.0.14r161095";

// Result codes the simulator reports.
inline constexpr uint32_t VBOX_E_OBJECT_NOT_FOUND = 0x80bb0001;
inline constexpr uint32_t VBOX_E_INVALID_VM_STATE = 0x80bb0002;
inline constexpr uint32_t VBOX_E_FILE_ERROR = 0x80bb0004;
inline constexpr uint32_t VBOX_E_INVALID_OBJECT_STATE = 0x80bb0007;
inline constexpr uint32_t VBOX_E_OBJECT_IN_USE = 0x80bb000c;
inline constexpr uint32_t E_INVALIDARG = 0x80070057;
inline constexpr uint32_t E_FAIL = 0x80004005;
inline constexpr uint32_t E_ACCESSDENIED = 0x80070005;

// The symbolic name of a known code, or "E_FAIL" for any other.
const char* code_name(uint32_t code);

// One failed operation as the tool reports it. `component` is the object
// that failed ("VirtualBox", "Machine", "Console", "Medium", "Snapshot"):
// the details line names "<component>Wrap" and "I<component>". `context`
// and `source` (the "VBoxManage<source>.cpp" file) fill the context line.
struct SimError {
    uint32_t code = E_FAIL;
    std::string name;  // empty: code_name(code)
    std::string component = "VirtualBox";
    std::string message;
    std::string context;
    std::string source = "Misc";
    int line = 100;
};

// Output of one call. Normal output goes to standard output, errors to
// standard error, flushed in the order they were made so that a reader of
// both through one pipe sees them in that order.
class Output {
public:
    void print(const std::string& text);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Prints the three error lines; gives the exit status 1.
    int error(const SimError& e);
    // A usage error: "VBoxManage: error: <message>", no result code; status 1.
    int syntax(const std::string& message);
    void flush();

private:
    void write_err(const std::string& text);
    std::string out_;
};

}  // namespace vbsim
