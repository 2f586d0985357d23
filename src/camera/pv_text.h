#pragma once
// Texts of the camera library for console lines: a null text prints nothing.

#include <PvString.h>

#include <string>

inline std::string ascii(const PvString& text)
{
    const char* a = text.GetAscii();
    return a ? std::string(a) : std::string();
}
