/*
 * Checks tavroerror() from three sides: exact texts for sample codes, the "Error N" fallback for
 * others, and a sweep that counts the codes with a text of their own.
 */
#include "error_numbers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ErrorNumbersTest, TextsOfKnownCodes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {TAVRO_SUCCESS, "Success"},
        {HTTP_FILE_NOT_FOUND, "HTTP file not found"},
        {HTTP_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
        {ERR_SELECT, "select() failed"},
        {ERR_FOPEN, "fopen() failed"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {ERR_BUFFER_OVERFLOW, "buffer overflow"},
        {ERR_GETRUSAGE, "getrusage() failed"},
        {ERR_GETS, "gets()/fgets() failedj"},
        {ERR_NOT_FOUND, "not found"},
        {ERR_KILL, "kill() or TerminateProcess() failed"},
        {ERR_INVALID_PARAM, "invalid parameter"},
        {ERR_ATTACH_FAIL_INIT, "Couldn't start master page download"},
        {ERR_BAD_FILENAME, "file name is empty or has '..'"},
        {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
        {ERR_NEED_HTTPS, "HTTPS needed"},
    };
    for (const auto& c : cases) {
        // Compares characters, not pointers; the streamed code tells which row failed.
        EXPECT_STREQ(tavroerror(c.code), c.text) << c.code;
    }
}

TEST(ErrorNumbersTest, CodesWithoutTextFallBack) {
    // Gaps between defined codes, values outside them, and the smallest int, written as a
    // subtraction because 2147483648 does not fit in an int.
    for (int code : {-141, -177, -207, -239, -1000, 1, 405, -2147483647 - 1}) {
        EXPECT_EQ(tavroerror(code), "Error " + std::to_string(code)) << code;
    }
}

// Every code from -99 to -240 and the HTTP range: exactly the 135 listed
// ones have a text of their own, and no two share one.
TEST(ErrorNumbersTest, TableHas135DistinctTexts) {
    std::set<std::string> texts;
    int with_text = 0;
    for (int code = -240; code <= 600; code++) {
        // Copied at once, since the next call may overwrite the static buffer.
        std::string text = tavroerror(code);
        if (text == "Error " + std::to_string(code)) continue;
        with_text++;
        // insert() yields false in second when an earlier code already gave this text.
        EXPECT_TRUE(texts.insert(text).second) << code << " repeats " << text;
    }
    EXPECT_EQ(with_text, 135);
}

}  // namespace
