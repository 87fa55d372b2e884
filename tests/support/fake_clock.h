// A test clock for dtime() and tavro_sleep(): while a FakeClock lives, the
// clock stands still except when slept on, and every sleep is recorded,
// moves it on by exactly the time asked for, runs the `on_sleep` action (a
// test's way to play a partner that acts meanwhile) and returns at once.
// Retry pauses and waits of the code under test are thus counted and
// checked instead of waited for. Header-only; one at a time.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "util.h"

namespace test_support {

class FakeClock {
public:
    explicit FakeClock(double start = 1.0e9) {
        now_ = start_ = monotonic_ = start;
        sleeps_.clear();
        on_sleep_ = nullptr;
        TAVRO_TIME_HOOKS hooks = {now, sleep_seconds, sleep_microseconds, monotonic};
        tavro_set_time_hooks(&hooks);
    }
    ~FakeClock() {
        tavro_set_time_hooks(nullptr);
        on_sleep_ = nullptr;
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Every sleep since the clock was made, in seconds, in order.
    static const std::vector<double>& sleeps() { return sleeps_; }
    static int pauses() { return static_cast<int>(sleeps_.size()); }
    static void clear() { sleeps_.clear(); }
    // Seconds slept since the clock was made.
    static double elapsed() { return monotonic_ - start_; }
    static void on_sleep(std::function<void()> action) { on_sleep_ = std::move(action); }
    // Sets the wall clock (dtime) forward or back without moving the
    // monotonic clock, as a time correction or a wake-up would.
    static void shift_wall_clock(double seconds) { now_ += seconds; }

private:
    static double now() { return now_; }
    static double monotonic() { return monotonic_; }
    static void advance(double seconds) {
        now_ += seconds;
        monotonic_ += seconds;
        sleeps_.push_back(seconds);
        if (on_sleep_) on_sleep_();
    }
    static void sleep_seconds(unsigned s) { advance(s); }
    static void sleep_microseconds(long us) { advance(us / 1e6); }
    static inline double now_ = 0;
    static inline double start_ = 0;
    static inline double monotonic_ = 0;
    static inline std::function<void()> on_sleep_;
    static inline std::vector<double> sleeps_;
};

}  // namespace test_support
