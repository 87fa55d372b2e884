#ifndef TAVRO_ATOMIC_FIELD_H
#define TAVRO_ATOMIC_FIELD_H

// atomic_field<T>: a value that one thread writes and another reads without
// a lock, which still reads and assigns like a plain T. Every load and store
// is a sequentially consistent atomic operation, so a reader never sees a
// torn double and a flag set before another is never seen after it. Unlike
// std::atomic it can be copied (each field is copied with one load and one
// store), so records built of such fields, like TAVRO_STATUS, can still be
// handed out by value. Read-modify-write operators (++, --, +=) are atomic
// too.

#include <atomic>
#include <type_traits>

template <class T>
class atomic_field {
    static_assert(std::is_trivially_copyable<T>::value, "atomic_field holds plain values");

public:
    constexpr atomic_field() noexcept : value_(T()) {}
    constexpr atomic_field(T v) noexcept : value_(v) {}  // NOLINT: implicit, like a plain T
    atomic_field(const atomic_field& other) noexcept : value_(other.load()) {}
    atomic_field& operator=(const atomic_field& other) noexcept {
        store(other.load());
        return *this;
    }
    atomic_field& operator=(T v) noexcept {
        store(v);
        return *this;
    }

    operator T() const noexcept { return load(); }  // NOLINT: reads like a plain T
    T load() const noexcept { return value_.load(); }
    void store(T v) noexcept { value_.store(v); }
    T exchange(T v) noexcept { return value_.exchange(v); }

    template <class U = T, class = std::enable_if_t<std::is_integral<U>::value>>
    T operator++() noexcept {
        return value_.fetch_add(1) + 1;
    }
    template <class U = T, class = std::enable_if_t<std::is_integral<U>::value>>
    T operator--() noexcept {
        return value_.fetch_sub(1) - 1;
    }
    template <class U = T, class = std::enable_if_t<std::is_integral<U>::value>>
    T operator+=(T d) noexcept {
        return value_.fetch_add(d) + d;
    }

private:
    std::atomic<T> value_;
};

#endif
