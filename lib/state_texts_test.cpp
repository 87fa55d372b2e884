/*
 * Checks the nine code-to-text functions with one table of function, code and expected text. They
 * share a signature, so a plain function pointer selects the one to call. Every function has rows
 * for known codes and for at least one code that must give its fallback.
 */
#include "state_texts.h"

#include <gtest/gtest.h>

namespace {

using StateTextFn = const char* (*)(int);

// Several fallback rows use the number just above the highest known code, such as 8 for the client
// states and 11 for the task states. Adding a state with that number makes the row fail, and it
// then has to move up.
TEST(StateTextsTest, KnownCodesAndFallbacks) {
    const struct {
        const char* name;
        StateTextFn fn;
        int code;
        const char* expected;
    } cases[] = {
        {"network", network_status_string, 0, "online"},
        {"network", network_status_string, 3, "reference site lookup pending"},
        {"network", network_status_string, 4, "unknown"},
        {"network", network_status_string, -1, "unknown"},
        {"rpc", rpc_reason_string, 1, "Requested by user"},
        {"rpc", rpc_reason_string, 7, "Requested by project"},
        {"rpc", rpc_reason_string, 0, "Unknown reason"},
        {"suspend", suspend_reason_string, 1, "on batteries"},
        {"suspend", suspend_reason_string, 32, "need disk space - check preferences"},
        {"suspend", suspend_reason_string, 64, "unknown reason"},
        {"suspend", suspend_reason_string, 4096, "requested by operating system"},
        {"suspend", suspend_reason_string, 4100, "GUI not active"},
        {"suspend", suspend_reason_string, 3, "unknown reason"},  // bits are not combined
        {"suspend", suspend_reason_string, 4101, "unknown reason"},
        {"run_mode", run_mode_string, 2, "according to prefs"},
        {"run_mode", run_mode_string, 0, "unknown"},
        {"battery", battery_state_string, 4, "overheated"},
        {"battery", battery_state_string, 5, "unknown"},
        {"client", result_client_state_string, 0, "new"},
        {"client", result_client_state_string, 7, "upload failed"},
        {"client", result_client_state_string, 8, "unknown"},
        {"scheduler", result_scheduler_state_string, 2, "scheduled"},
        {"scheduler", result_scheduler_state_string, 3, "unknown"},
        {"task", active_task_state_string, 0, "UNINITIALIZED"},
        {"task", active_task_state_string, 10, "COPY_PENDING"},
        {"task", active_task_state_string, 11, "Unknown"},
        {"batch", batch_state_string, 4, "retired"},
        {"batch", batch_state_string, 5, "unknown"},
    };
    for (const auto& c : cases) {
        // Compares characters, not pointers, and upper and lower case differ, so "Unknown" and
        // "unknown" are told apart.
        EXPECT_STREQ(c.fn(c.code), c.expected) << c.name << " " << c.code;
    }
}

}  // namespace
