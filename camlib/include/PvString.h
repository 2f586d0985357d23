#pragma once
// Text as the camera library passes it. A null text (default-constructed,
// or built from a null pointer) gives a null GetAscii().

#include <string>

class PvString {
public:
    PvString() = default;
    PvString(const char* text);
    PvString(const std::string& text);

    const char* GetAscii() const { return null_ ? nullptr : text_.c_str(); }
    bool IsNull() const { return null_; }
    // The text, or "" for a null text.
    const std::string& str() const { return text_; }

    bool operator==(const PvString& other) const;
    bool operator!=(const PvString& other) const { return !(*this == other); }

private:
    bool null_ = true;
    std::string text_;
};
