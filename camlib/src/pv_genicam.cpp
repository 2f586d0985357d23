/*
 * Gives typed access to a camera's features by two routes: parameter objects handed out by name,
 * and direct calls on the array. Both end in the same connection check and the same SimDevice
 * calls. The parameter objects keep a device pointer and a name but no value, so each GetValue
 * asks the camera again.
 */
#include "PvDevice.h"
#include "PvGenParameter.h"
#include "sim_device.h"

namespace {

using pvsim::FeatureKind;
using pvsim::FeatureValue;

// The setters pass an int64_t, double, bool or string, and that type selects the alternative held
// by the FeatureValue. The camera checks it against the feature, so no kind is passed here.
PvResult write(PvDevice* device, const std::string& name, const FeatureValue& value)
{
    if (!device->IsConnected())
        return PvResult::NOT_CONNECTED;
    return device->sim().write(name, value);
}

// T has to be the type stored for the given kind, such as int64_t for Integer or std::string for
// Enum, because std::get throws on a mismatch. The camera refuses a feature of another kind before
// that point, and on failure the output is left as it was.
template <typename T>
PvResult read(const PvDevice* device, const std::string& name, FeatureKind kind, T& out)
{
    if (!device->IsConnected())
        return PvResult::NOT_CONNECTED;
    FeatureValue value;
    const PvResult::Code code = device->sim().read(name, kind, value);
    if (code == PvResult::OK)
        out = std::get<T>(value);
    return code;
}

}  // namespace

PvResult PvGenInteger::GetValue(int64_t& value) const { return read(device_, name_, FeatureKind::Integer, value); }
PvResult PvGenInteger::SetValue(int64_t value) { return write(device_, name_, value); }
PvResult PvGenFloat::GetValue(double& value) const { return read(device_, name_, FeatureKind::Float, value); }
PvResult PvGenFloat::SetValue(double value) { return write(device_, name_, value); }
PvResult PvGenBoolean::GetValue(bool& value) const { return read(device_, name_, FeatureKind::Boolean, value); }
PvResult PvGenBoolean::SetValue(bool value) { return write(device_, name_, value); }

PvResult PvGenEnum::GetValue(PvString& value) const
{
    // Enum values are stored as std::string, so the text is read into a local and converted on
    // success; on failure the caller's value stays unchanged.
    std::string text;
    const PvResult result = read(device_, name_, FeatureKind::Enum, text);
    if (result.IsOK())
        value = PvString(text);
    return result;
}

PvResult PvGenEnum::SetValue(const PvString& value) { return write(device_, name_, value.str()); }

PvResult PvGenCommand::Execute()
{
    if (!device_->IsConnected())
        return PvResult::NOT_CONNECTED;
    return device_->sim().execute(name_);
}

// Asks the camera for the feature's kind, then creates the matching object on first use and
// returns the same pointer afterwards. The array owns the object, so callers must not delete it. A
// null name, an unknown feature or one hidden by a fault gives null. No connection is needed.
PvGenParameter* PvGenParameterArray::Get(const PvString& name)
{
    if (name.IsNull())
        return nullptr;
    const std::string& key = name.str();
    const auto kind = device_->sim().feature_kind(key);
    if (!kind)
        return nullptr;
    // Held over lookup and creation, so two threads asking for one name get one object. The camera
    // was queried before this lock, so the two mutexes are not nested.
    std::lock_guard<std::mutex> lock(mutex_);
    // For a new name, operator[] inserts an empty pointer, which the switch then fills through the
    // reference.
    std::unique_ptr<PvGenParameter>& p = parameters_[key];
    if (!p) {
        switch (*kind) {
        case FeatureKind::Integer: p = std::make_unique<PvGenInteger>(device_, key); break;
        case FeatureKind::Float: p = std::make_unique<PvGenFloat>(device_, key); break;
        case FeatureKind::Enum: p = std::make_unique<PvGenEnum>(device_, key); break;
        case FeatureKind::Boolean: p = std::make_unique<PvGenBoolean>(device_, key); break;
        case FeatureKind::Command: p = std::make_unique<PvGenCommand>(device_, key); break;
        }
    }
    return p.get();
}

// Null covers both an unknown name and a wrong kind: GetInteger on a Float feature gives null, as
// the cast fails.
PvGenInteger* PvGenParameterArray::GetInteger(const PvString& name) { return dynamic_cast<PvGenInteger*>(Get(name)); }
PvGenFloat* PvGenParameterArray::GetFloat(const PvString& name) { return dynamic_cast<PvGenFloat*>(Get(name)); }
PvGenEnum* PvGenParameterArray::GetEnum(const PvString& name) { return dynamic_cast<PvGenEnum*>(Get(name)); }
PvGenBoolean* PvGenParameterArray::GetBoolean(const PvString& name) { return dynamic_cast<PvGenBoolean*>(Get(name)); }
PvGenCommand* PvGenParameterArray::GetCommand(const PvString& name) { return dynamic_cast<PvGenCommand*>(Get(name)); }

// The by-name calls skip the parameter objects, so a wrong kind shows up as INVALID_PARAMETER
// instead of a null pointer.
PvResult PvGenParameterArray::GetIntegerValue(const PvString& name, int64_t& value)
{
    return read(device_, name.str(), FeatureKind::Integer, value);
}

PvResult PvGenParameterArray::GetFloatValue(const PvString& name, double& value)
{
    return read(device_, name.str(), FeatureKind::Float, value);
}

PvResult PvGenParameterArray::GetEnumValue(const PvString& name, PvString& value)
{
    std::string text;
    const PvResult result = read(device_, name.str(), FeatureKind::Enum, text);
    if (result.IsOK())
        value = PvString(text);
    return result;
}

PvResult PvGenParameterArray::GetBooleanValue(const PvString& name, bool& value)
{
    return read(device_, name.str(), FeatureKind::Boolean, value);
}

PvResult PvGenParameterArray::SetIntegerValue(const PvString& name, int64_t value)
{
    return write(device_, name.str(), value);
}

PvResult PvGenParameterArray::SetFloatValue(const PvString& name, double value)
{
    return write(device_, name.str(), value);
}

PvResult PvGenParameterArray::SetEnumValue(const PvString& name, const PvString& value)
{
    return write(device_, name.str(), value.str());
}

PvResult PvGenParameterArray::SetBooleanValue(const PvString& name, bool value)
{
    return write(device_, name.str(), value);
}

PvResult PvGenParameterArray::ExecuteCommand(const PvString& name)
{
    // Only the connection is checked here; execute() itself refuses a feature that is not a
    // command.
    if (!device_->IsConnected())
        return PvResult::NOT_CONNECTED;
    return device_->sim().execute(name.str());
}
