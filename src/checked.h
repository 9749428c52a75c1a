// Internal header of the driver: checked size arithmetic.
//
// Every row, buffer and chunk size is formed through these, so an overflow is
// a refused size, never a wrapped one.  On overflow *out is left untouched.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename T>
[[nodiscard]] inline bool CheckedAdd(T a, T b, T* out)
{
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

template <typename T>
[[nodiscard]] inline bool CheckedMul(T a, T b, T* out)
{
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}
