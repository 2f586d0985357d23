/*
 * Carries one status code by value, with success tests and comparison against another result or a
 * bare code.
 */
#pragma once
// Outcome of a camera library call. Callers judge it by IsOK() alone.

#include "PvString.h"

class PvResult {
public:
    enum Code {
        OK,
        NOT_FOUND,
        TIMEOUT,
        ABORTED,
        NOT_CONNECTED,
        GENERIC_ERROR,
        INVALID_PARAMETER,
        ACCESS_DENIED,
        BUFFER_TOO_SMALL,
        BUSY,
        NOT_ENOUGH_MEMORY,
        MISSING_PACKETS,
    };

    // Not explicit, so a function returning PvResult can simply return PvResult::TIMEOUT. A
    // default-constructed result counts as success, so a failure has to be set explicitly.
    PvResult(Code code = OK) : code_(code) {}

    bool IsOK() const { return code_ == OK; }
    bool IsFailure() const { return code_ != OK; }
    Code GetCode() const { return code_; }
    // "OK", "NOT_FOUND", "TIMEOUT", ...
    PvString GetCodeString() const;

    bool operator==(const PvResult& other) const { return code_ == other.code_; }
    bool operator!=(const PvResult& other) const { return code_ != other.code_; }
    bool operator==(Code code) const { return code_ == code; }
    bool operator!=(Code code) const { return code_ != code; }

private:
    Code code_;
};

const char* pv_code_name(PvResult::Code code);
