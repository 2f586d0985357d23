/*
 * Gives access to a device's features by name through small typed handles. A handle carries the
 * device pointer and the feature name but no value, so there is no cached copy here that could go
 * stale. The array owns the handles and hands out plain pointers to them, and its by-name calls
 * offer the same reads, writes and executions without a handle in the caller's hands.
 */
#pragma once
// Feature access of a connected device. The parameter objects belong to the
// device's PvGenParameterArray and live until PvDevice::Free.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PvResult.h"
#include "PvString.h"

class PvDevice;

class PvGenParameter {
public:
    // Needed because the array deletes the concrete handles through pointers to this base class.
    virtual ~PvGenParameter() = default;
    PvString GetName() const { return name_; }

protected:
    PvGenParameter(PvDevice* device, std::string name) : device_(device), name_(std::move(name)) {}
    // Not owned; the device has to outlive the handle.
    PvDevice* device_;
    std::string name_;
};

class PvGenInteger : public PvGenParameter {
public:
    PvGenInteger(PvDevice* device, std::string name) : PvGenParameter(device, std::move(name)) {}
    PvResult GetValue(int64_t& value) const;
    PvResult SetValue(int64_t value);
};

class PvGenFloat : public PvGenParameter {
public:
    PvGenFloat(PvDevice* device, std::string name) : PvGenParameter(device, std::move(name)) {}
    PvResult GetValue(double& value) const;
    PvResult SetValue(double value);
};

class PvGenEnum : public PvGenParameter {
public:
    PvGenEnum(PvDevice* device, std::string name) : PvGenParameter(device, std::move(name)) {}
    // The current entry's name.
    PvResult GetValue(PvString& value) const;
    PvResult SetValue(const PvString& value);
};

class PvGenBoolean : public PvGenParameter {
public:
    PvGenBoolean(PvDevice* device, std::string name) : PvGenParameter(device, std::move(name)) {}
    PvResult GetValue(bool& value) const;
    PvResult SetValue(bool value);
};

class PvGenCommand : public PvGenParameter {
public:
    PvGenCommand(PvDevice* device, std::string name) : PvGenParameter(device, std::move(name)) {}
    PvResult Execute();
};

class PvGenParameterArray {
public:
    explicit PvGenParameterArray(PvDevice* device) : device_(device) {}
    PvGenParameterArray(const PvGenParameterArray&) = delete;
    PvGenParameterArray& operator=(const PvGenParameterArray&) = delete;

    // Null when the device has no feature of that name.
    PvGenParameter* Get(const PvString& name);
    // Null when absent or of another kind.
    PvGenInteger* GetInteger(const PvString& name);
    PvGenFloat* GetFloat(const PvString& name);
    PvGenEnum* GetEnum(const PvString& name);
    PvGenBoolean* GetBoolean(const PvString& name);
    PvGenCommand* GetCommand(const PvString& name);

    // In these by-name calls a missing feature has no null pointer to show for it, so check the
    // PvResult before using value.
    PvResult GetIntegerValue(const PvString& name, int64_t& value);
    PvResult GetFloatValue(const PvString& name, double& value);
    PvResult GetEnumValue(const PvString& name, PvString& value);
    PvResult GetBooleanValue(const PvString& name, bool& value);

    PvResult SetIntegerValue(const PvString& name, int64_t value);
    PvResult SetFloatValue(const PvString& name, double value);
    PvResult SetEnumValue(const PvString& name, const PvString& value);
    PvResult SetBooleanValue(const PvString& name, bool value);
    PvResult ExecuteCommand(const PvString& name);

private:
    PvDevice* device_;
    // std::mutex is not recursive: a method holding it must not call another that locks it.
    std::mutex mutex_;
    // Owns the handles. Each sits behind its own unique_ptr, so its address stays the same while
    // entries are added, and pointers handed out earlier stay usable.
    std::map<std::string, std::unique_ptr<PvGenParameter>> parameters_;
};
