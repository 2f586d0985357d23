#pragma once
// A typed feature tree: what a device model exposes and how writes are
// validated. No behaviour beyond kinds, access and ranges.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "PvResult.h"

namespace pvsim {

enum class FeatureKind { Integer, Float, Enum, Boolean, Command };
using FeatureValue = std::variant<int64_t, double, std::string, bool>;

struct Feature {
    std::string name;
    FeatureKind kind = FeatureKind::Integer;
    bool writable = true;
    bool locked_while_streaming = false;
    int64_t int_min = 0, int_max = 0;
    double float_min = 0, float_max = 0;
    std::vector<std::string> entries;
    FeatureValue value;
};

class FeatureTree {
public:
    Feature& add_integer(const std::string& name, int64_t value, int64_t min, int64_t max);
    Feature& add_read_only_integer(const std::string& name, int64_t value);
    Feature& add_float(const std::string& name, double value, double min, double max);
    Feature& add_enum(const std::string& name, std::vector<std::string> entries, const std::string& value);
    Feature& add_boolean(const std::string& name, bool value);
    Feature& add_command(const std::string& name);

    const Feature* find(const std::string& name) const;
    // Kind, access, range and entry checks of a write; OK if it may go ahead.
    PvResult::Code check_write(const Feature& feature, const FeatureValue& value) const;

    int64_t integer(const std::string& name) const;
    double real(const std::string& name) const;
    const std::string& enumeration(const std::string& name) const;
    bool boolean(const std::string& name) const;
    // Sets a value without checks (derived and loaded values).
    void set(const std::string& name, FeatureValue value);

private:
    Feature& add(Feature f);
    std::map<std::string, Feature> features_;
};

FeatureKind kind_of(const FeatureValue& value);
std::string value_text(const FeatureValue& value);
double value_number(const FeatureValue& value);

}  // namespace pvsim
