#pragma once
// What a camera is, apart from how it is reached: its features, how they
// depend on each other, and the shape of the data it acquires.

#include <memory>
#include <string>
#include <vector>

#include "PvSim.h"
#include "feature_tree.h"

namespace pvsim {

struct AcquisitionShape {
    bool triggered = false;       // lines only on trigger pulses
    bool trigger_wired = false;   // the selected source carries encoder pulses
    int pulse_divider = 1;        // encoder pulses per trigger
    double free_rate = 0;         // lines per second with the trigger off
    int lines_per_buffer = 0;     // 0: the device streams nothing
    int64_t payload = 0;          // bytes per buffer
    std::shared_ptr<const std::vector<int>> sensor_rows;   // spectral rows, in delivery order
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    static std::unique_ptr<DeviceModel> make(Model model);

    virtual Model model() const = 0;
    FeatureTree& features() { return tree_; }
    const FeatureTree& features() const { return tree_; }

    // After a successful write: keeps derived and selected values right.
    virtual void written(const std::string& /*name*/) {}
    // Commands other than AcquisitionStart and AcquisitionStop.
    virtual PvResult::Code run_command(const std::string& /*name*/) { return PvResult::OK; }
    virtual AcquisitionShape shape() const = 0;

protected:
    FeatureTree tree_;
};

std::unique_ptr<DeviceModel> make_spectral_model();
std::unique_ptr<DeviceModel> make_rgb_model();

}  // namespace pvsim
