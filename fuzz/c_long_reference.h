#pragma once
// strtol base 10 written out by hand, to check the settings parser against
// something other than the C library it wraps. Stops at a NUL, as reading the
// line as a C string does.

#include <climits>
#include <string>

struct CLong {
    long value = 0;
    bool found = false;
};

inline CLong reference_c_long(const std::string& text)
{
    size_t i = 0;
    auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
    while (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r'))
        ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-')
        negative = at(i++) == '-';
    CLong result;
    const unsigned long limit = negative ? 0ul - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
    unsigned long magnitude = 0;
    bool overflow = false;
    for (; at(i) >= '0' && at(i) <= '9'; ++i) {
        result.found = true;
        const unsigned digit = static_cast<unsigned>(at(i) - '0');
        if (overflow || magnitude > (limit - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (overflow)
        result.value = negative ? LONG_MIN : LONG_MAX;
    else
        result.value = negative ? static_cast<long>(0ul - magnitude) : static_cast<long>(magnitude);
    return result;
}
