// A command executor for tests of the VM controller that must not start a
// real program: it records every argument vector it is asked to run and
// answers from a script of rules. Each rule matches an argument vector whose
// displayed form (arguments joined by single blanks) contains a text; the
// first matching rule with uses left answers with its output (and counts one
// use). A command no rule matches gets `default_output`. Header-only.
//
// Install it for one scope with FakeExecutorScope; the recorded commands are
// in `calls`, each as its joined text.
#pragma once

#include <string>
#include <vector>

#include "command_runner.h"

namespace test_support {

class FakeExecutor : public COMMAND_EXECUTOR {
public:
    struct RULE {
        std::string match;   // substring of the joined arguments
        std::string output;  // what the program "prints"
        int uses;            // how many matching calls it answers; -1 for every one
        RUN_OUTCOME outcome;
    };

    std::vector<std::string> calls;
    std::vector<double> time_limits;
    std::string default_output;

    FakeExecutor& on(const std::string& match, const std::string& output, int uses = -1,
                     RUN_OUTCOME outcome = RUN_OUTCOME::FINISHED) {
        rules_.push_back(RULE{match, output, uses, outcome});
        return *this;
    }

    COMMAND_OUTCOME execute(const std::vector<std::string>& argv, std::string& output,
                            double time_limit) override {
        std::string joined;
        for (const std::string& a : argv) {
            if (!joined.empty()) joined += ' ';
            joined += a;
        }
        calls.push_back(joined);
        time_limits.push_back(time_limit);
        COMMAND_OUTCOME result;
        output = default_output;
        for (RULE& r : rules_) {
            if (r.uses == 0 || joined.find(r.match) == std::string::npos) continue;
            if (r.uses > 0) --r.uses;
            output = r.output;
            result.outcome = r.outcome;
            if (r.outcome == RUN_OUTCOME::SPAWN_FAILED) result.error_number = 2;
            if (r.outcome != RUN_OUTCOME::FINISHED) output.clear();
            break;
        }
        return result;
    }

    // Number of recorded calls whose joined text contains `match`.
    int count(const std::string& match) const {
        int n = 0;
        for (const std::string& c : calls) n += c.find(match) != std::string::npos;
        return n;
    }

private:
    std::vector<RULE> rules_;
};

class FakeExecutorScope {
public:
    explicit FakeExecutorScope(FakeExecutor& fake) : previous_(&command_executor()) {
        set_command_executor(&fake);
    }
    // Puts back whatever was installed before, so scopes nest.
    ~FakeExecutorScope() { set_command_executor(previous_); }
    FakeExecutorScope(const FakeExecutorScope&) = delete;
    FakeExecutorScope& operator=(const FakeExecutorScope&) = delete;

private:
    COMMAND_EXECUTOR* previous_;
};

}  // namespace test_support
