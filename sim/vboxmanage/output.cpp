/*
 * Gathers one call's normal output in memory and writes it to descriptor 1 on flush, while errors
 * go straight to descriptor 2. error and syntax build their text, pass it to write_err, which
 * flushes the gathered output first, and return 1 for use as the exit status. Nothing flushes on
 * destruction, so output printed last needs an explicit flush.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "sim_text.h"

namespace vbsim {

namespace {

struct CodeName {
    uint32_t code;
    const char* name;
};

constexpr CodeName kCodeNames[] = {
    {VBOX_E_OBJECT_NOT_FOUND, "VBOX_E_OBJECT_NOT_FOUND"},
    {VBOX_E_INVALID_VM_STATE, "VBOX_E_INVALID_VM_STATE"},
    {VBOX_E_FILE_ERROR, "VBOX_E_FILE_ERROR"},
    {VBOX_E_INVALID_OBJECT_STATE, "VBOX_E_INVALID_OBJECT_STATE"},
    {VBOX_E_OBJECT_IN_USE, "VBOX_E_OBJECT_IN_USE"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {E_FAIL, "E_FAIL"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
};

}  // namespace

const char* code_name(uint32_t code) {
    for (const CodeName& c : kCodeNames) {
        if (c.code == code) return c.name;
    }
    return "E_FAIL";
}

void Output::print(const std::string& text) { out_ += text; }

void Output::printf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length of the full text even when it was cut. A text of exactly 1024
    // characters does not fit, because the terminating null needs a byte.
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out_.append(buf, static_cast<size_t>(n));
        return;
    }
    // The extra byte takes the terminating null and is cut off again by the resize below.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started afresh.
    va_start(ap, format);
    vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    out_ += big;
}

void Output::flush() {
    write_all(1, out_);
    out_.clear();
}

void Output::write_err(const std::string& text) {
    flush();
    write_all(2, text);
}

int Output::error(const SimError& e) {
    char code[16];
    snprintf(code, sizeof code, "0x%08x", e.code);
    std::string name = e.name.empty() ? code_name(e.code) : e.name;
    std::string text = "VBoxManage: error: " + e.message + "\n";
    text += "VBoxManage: error: Details: code " + name + " (" + code + "), component " +
            e.component + "Wrap, interface I" + e.component + ", callee nsISupports\n";
    text += "VBoxManage: error: Context: \"" + e.context + "\" at line " + std::to_string(e.line) +
            " of file VBoxManage" + e.source + ".cpp\n";
    write_err(text);
    return 1;
}

int Output::syntax(const std::string& message) {
    write_err("VBoxManage: error: " + message + "\n");
    return 1;
}

}  // namespace vbsim
