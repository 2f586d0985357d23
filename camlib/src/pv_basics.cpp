/*
 * Keeps a null string distinct from an empty one, and turns result codes into printable names.
 */
#include "PvResult.h"
#include "PvString.h"

// A null pointer leaves the text empty, since std::string must not be built from null; null_
// remembers the difference.
PvString::PvString(const char* text) : null_(text == nullptr), text_(text ? text : "") {}

PvString::PvString(const std::string& text) : null_(false), text_(text) {}

bool PvString::operator==(const PvString& other) const
{
    // Null and empty differ: PvString(nullptr) is not equal to PvString("").
    return null_ == other.null_ && text_ == other.text_;
}

const char* pv_code_name(PvResult::Code code)
{
    switch (code) {
    case PvResult::OK: return "OK";
    case PvResult::NOT_FOUND: return "NOT_FOUND";
    case PvResult::TIMEOUT: return "TIMEOUT";
    case PvResult::ABORTED: return "ABORTED";
    case PvResult::NOT_CONNECTED: return "NOT_CONNECTED";
    case PvResult::GENERIC_ERROR: return "GENERIC_ERROR";
    case PvResult::INVALID_PARAMETER: return "INVALID_PARAMETER";
    case PvResult::ACCESS_DENIED: return "ACCESS_DENIED";
    case PvResult::BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
    case PvResult::BUSY: return "BUSY";
    case PvResult::NOT_ENOUGH_MEMORY: return "NOT_ENOUGH_MEMORY";
    case PvResult::MISSING_PACKETS: return "MISSING_PACKETS";
    }
    // Reached for a value that is none of the listed codes.
    return "UNKNOWN";
}

PvString PvResult::GetCodeString() const { return PvString(pv_code_name(code_)); }
