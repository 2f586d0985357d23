/*
 * Stores features by name and checks writes against them, but keeps checking and storing apart:
 * check_write judges a value without changing anything, and set stores one without judging it. A
 * caller handling an outside write looks the feature up with find, passes it to check_write and
 * then calls set. The typed getters are for names known to exist.
 */
#include "feature_tree.h"

#include <algorithm>
#include <charconv>

namespace pvsim {

// A name already present is replaced. The reference stays valid as features are added, since map
// nodes do not move, so callers can set further flags through it.
Feature& FeatureTree::add(Feature f)
{
    std::string name = f.name;
    return features_[name] = std::move(f);
}

Feature& FeatureTree::add_integer(const std::string& name, int64_t value, int64_t min, int64_t max)
{
    Feature f;
    f.name = name;
    f.kind = FeatureKind::Integer;
    f.int_min = min;
    f.int_max = max;
    f.value = value;
    return add(std::move(f));
}

// The range is fixed at the first value and does not follow later calls of set; writes are refused
// by the writable flag.
Feature& FeatureTree::add_read_only_integer(const std::string& name, int64_t value)
{
    Feature& f = add_integer(name, value, value, value);
    f.writable = false;
    return f;
}

Feature& FeatureTree::add_float(const std::string& name, double value, double min, double max)
{
    Feature f;
    f.name = name;
    f.kind = FeatureKind::Float;
    f.float_min = min;
    f.float_max = max;
    f.value = value;
    return add(std::move(f));
}

Feature& FeatureTree::add_enum(const std::string& name, std::vector<std::string> entries,
                               const std::string& value)
{
    Feature f;
    f.name = name;
    f.kind = FeatureKind::Enum;
    f.entries = std::move(entries);
    f.value = value;
    return add(std::move(f));
}

Feature& FeatureTree::add_boolean(const std::string& name, bool value)
{
    Feature f;
    f.name = name;
    f.kind = FeatureKind::Boolean;
    f.value = value;
    return add(std::move(f));
}

Feature& FeatureTree::add_command(const std::string& name)
{
    Feature f;
    f.name = name;
    f.kind = FeatureKind::Command;
    f.value = false;
    return add(std::move(f));
}

const Feature* FeatureTree::find(const std::string& name) const
{
    auto it = features_.find(name);
    return it == features_.end() ? nullptr : &it->second;
}

// The kind is tested before access, so a value of the wrong type for a read-only feature gives
// INVALID_PARAMETER, not ACCESS_DENIED. locked_while_streaming is not looked at here and is up to
// the caller.
PvResult::Code FeatureTree::check_write(const Feature& f, const FeatureValue& value) const
{
    if (f.kind == FeatureKind::Command || kind_of(value) != f.kind)
        return PvResult::INVALID_PARAMETER;
    if (!f.writable)
        return PvResult::ACCESS_DENIED;
    switch (f.kind) {
    case FeatureKind::Integer: {
        const int64_t v = std::get<int64_t>(value);
        return v < f.int_min || v > f.int_max ? PvResult::INVALID_PARAMETER : PvResult::OK;
    }
    case FeatureKind::Float: {
        const double v = std::get<double>(value);
        // Written as a negation so that NaN is refused: its comparisons are false, and v < min ||
        // v > max would let it pass.
        return !(v >= f.float_min && v <= f.float_max) ? PvResult::INVALID_PARAMETER : PvResult::OK;
    }
    case FeatureKind::Enum: {
        const std::string& v = std::get<std::string>(value);
        return std::find(f.entries.begin(), f.entries.end(), v) == f.entries.end()
                   ? PvResult::INVALID_PARAMETER
                   : PvResult::OK;
    }
    default:
        return PvResult::OK;
    }
}

// The getters need an existing name, as the null from find is not tested. A value of another type
// throws std::bad_variant_access.
int64_t FeatureTree::integer(const std::string& name) const { return std::get<int64_t>(find(name)->value); }
double FeatureTree::real(const std::string& name) const { return std::get<double>(find(name)->value); }
const std::string& FeatureTree::enumeration(const std::string& name) const
{
    return std::get<std::string>(find(name)->value);
}
bool FeatureTree::boolean(const std::string& name) const { return std::get<bool>(find(name)->value); }

// An unknown name throws std::out_of_range instead of creating a feature. The value must have the
// type of the feature's kind, or the typed getter throws later.
void FeatureTree::set(const std::string& name, FeatureValue value) { features_.at(name).value = std::move(value); }

// The numbers follow the order of types in FeatureValue, here and in the two functions below, so
// they must change together. Command is not returned, as a command holds a bool.
FeatureKind kind_of(const FeatureValue& value)
{
    switch (value.index()) {
    case 0: return FeatureKind::Integer;
    case 1: return FeatureKind::Float;
    case 2: return FeatureKind::Enum;
    default: return FeatureKind::Boolean;
    }
}

std::string value_text(const FeatureValue& value)
{
    switch (value.index()) {
    case 0: return std::to_string(std::get<int64_t>(value));
    case 1: {
        char text[32];
        // Gives the shortest text that reads back as the same double, whatever the locale: 0.1
        // becomes 0.1. 32 characters are enough for a double.
        auto end = std::to_chars(text, text + sizeof text, std::get<double>(value)).ptr;
        return std::string(text, end);
    }
    case 2: return std::get<std::string>(value);
    default: return std::get<bool>(value) ? "true" : "false";
    }
}

double value_number(const FeatureValue& value)
{
    switch (value.index()) {
    case 0: return double(std::get<int64_t>(value));
    case 1: return std::get<double>(value);
    case 3: return std::get<bool>(value) ? 1.0 : 0.0;
    default: return 0.0;
    }
}

}  // namespace pvsim
