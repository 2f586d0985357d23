// The line-scan colour camera: 4096 pixels of RGB8, one buffer per 1024
// lines. It powers up with the settings of user set 3, which holds the
// line trigger, line rate and exposure the machine was set up with.

#include <map>

#include "device_model.h"

namespace pvsim {
namespace {

// The four settings that a user set stores and restores; the selector itself is not among them.
struct UserSet {
    std::string trigger_mode, trigger_source;
    double line_rate, exposure;
};

// tree_ holds the live settings and sets_ the stored ones. UserSetLoad copies from sets_ to tree_
// and UserSetSave copies back, so a changed feature doesn't touch a stored set until it is saved.
class RgbModel : public DeviceModel {
public:
    RgbModel()
    {
        // Three sets share these values with the trigger off; UserSet3 differs in trigger mode,
        // trigger source and exposure.
        const UserSet factory{"Off", "Line1", nominal_line_rate, 50.0};
        sets_ = {{"Default", factory}, {"UserSet1", factory}, {"UserSet2", factory},
                 {"UserSet3", {"On", "Line2", nominal_line_rate, 40.0}}};
        tree_.add_enum("UserSetSelector", {"Default", "UserSet1", "UserSet2", "UserSet3"}, "Default");
        tree_.add_command("UserSetLoad");
        tree_.add_command("UserSetSave");
        tree_.add_enum("LineTriggerMode", {"Off", "On"}, "Off");
        tree_.add_enum("LineTriggerSource", {"Line1", "Line2", "Line3", "Software"}, "Line1");
        tree_.add_float("AcquisitionLineRate", nominal_line_rate, 100.0, 200000.0);
        tree_.add_float("CommonExposureTime", 50.0, 5.0, 10000.0);
        tree_.add_read_only_integer("SensorWidth", belt::rgb_pixels);
        tree_.add_read_only_integer("SensorHeight", belt::rgb_frame_lines);
        tree_.add_read_only_integer("PayloadSize", int64_t(belt::rgb_frame_bytes));
        tree_.add_command("AcquisitionStart");
        tree_.add_command("AcquisitionStop");
        tree_.add_command("FFCCalPRNU");
        tree_.add_command("FFCCalFPN");
        tree_.add_command("FFCUserSetSave");
        // Has to follow the add calls, since it sets features by name. The selector still reads
        // "Default" although the values of UserSet3 are live, so a UserSetLoad without a selection
        // would switch to the factory values.
        load(sets_.at("UserSet3"));
    }

    Model model() const override { return Model::Rgb; }

    // SimDevice::execute handles AcquisitionStart and AcquisitionStop itself and sends the other
    // commands here. The FFC commands match neither branch and succeed without changing anything.
    PvResult::Code run_command(const std::string& name) override
    {
        const std::string& selected = tree_.enumeration("UserSetSelector");
        if (name == "UserSetLoad") {
            // The selector's four entries are the keys of sets_, so at() finds the set.
            load(sets_.at(selected));
        } else if (name == "UserSetSave") {
            // The default set can be loaded but not overwritten.
            if (selected == "Default")
                return PvResult::ACCESS_DENIED;
            sets_[selected] = {tree_.enumeration("LineTriggerMode"), tree_.enumeration("LineTriggerSource"),
                               tree_.real("AcquisitionLineRate"), tree_.real("CommonExposureTime")};
        }
        return PvResult::OK;
    }

    AcquisitionShape shape() const override
    {
        AcquisitionShape s;
        s.triggered = tree_.enumeration("LineTriggerMode") == "On";
        // Line2 is the one source that counts as wired; with Line1, Line3 or Software this is
        // false even when the trigger is on.
        s.trigger_wired = tree_.enumeration("LineTriggerSource") == "Line2";
        s.pulse_divider = 1;
        s.free_rate = tree_.real("AcquisitionLineRate");
        s.lines_per_buffer = belt::rgb_frame_lines;
        s.payload = tree_.integer("PayloadSize");
        return s;
    }

private:
    // Sets the tree directly, without check_write, so a set must hold values the features accept.
    void load(const UserSet& set)
    {
        tree_.set("LineTriggerMode", set.trigger_mode);
        tree_.set("LineTriggerSource", set.trigger_source);
        tree_.set("AcquisitionLineRate", set.line_rate);
        tree_.set("CommonExposureTime", set.exposure);
    }

    std::map<std::string, UserSet> sets_;
};

}  // namespace

std::unique_ptr<DeviceModel> make_rgb_model() { return std::make_unique<RgbModel>(); }

}  // namespace pvsim
