#include "crash_backtrace.h"

#include <ucontext.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::StderrCapture;

// The report of the calling thread, as the timer thread asks for it before
// an abort (no context) or with a context of this very point.
std::string report(bool with_context) {
    ucontext_t context;
    if (with_context) {
        EXPECT_EQ(getcontext(&context), 0);
    }
    StderrCapture capture;
    write_crash_backtrace(with_context ? &context : nullptr);
    return capture.text();
}

TEST(CrashBacktrace, ReportsThreadFramesImagesAndRegistersWhenGiven) {
    for (bool with_context : {false, true}) {
        const std::string text = report(with_context);
        SCOPED_TRACE(with_context ? "with context" : "without context");
        EXPECT_TRUE(std::regex_search(text, std::regex("^Crash report of thread [0-9]+:\n")))
            << text;
        // The frames are symbolised through the exported symbols: the
        // report's own function is named in one of them.
        EXPECT_TRUE(std::regex_search(text, std::regex("\n#0 [^\n]*\\[0x[0-9a-f]+\\]\n"))) << text;
        EXPECT_TRUE(
            std::regex_search(text, std::regex("\n#[0-9]+ [^\n]*write_crash_backtrace[^\n]*\n")))
            << text;
        // The image list holds the test binary and the C library.
        size_t images = text.find("\nLoaded images:\n");
        ASSERT_NE(images, std::string::npos) << text;
        EXPECT_NE(text.find("lib_tests\n", images), std::string::npos) << text;
        EXPECT_TRUE(std::regex_search(text.substr(images), std::regex("\n  [^\n]*libc[^\n]*\n")))
            << text;
        // Registers: named values in pointer-wide hexadecimal.
        EXPECT_EQ(
            std::regex_search(text, std::regex("\nRegisters:\n(  [a-z0-9]+ 0x[0-9a-f]{8,16})+\n")),
            with_context)
            << text;
    }
}

}  // namespace
