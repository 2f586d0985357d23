#include "device_model.h"

namespace pvsim {
namespace {

// A camera of another make on the same network: it connects and takes
// commands but sends nothing.
class GenericModel : public DeviceModel {
public:
    GenericModel()
    {
        tree_.add_command("AcquisitionStart");
        tree_.add_command("AcquisitionStop");
        tree_.add_read_only_integer("PayloadSize", 0);
    }
    Model model() const override { return Model::Generic; }
    AcquisitionShape shape() const override { return {}; }
};

}  // namespace

std::unique_ptr<DeviceModel> DeviceModel::make(Model model)
{
    switch (model) {
    case Model::Spectral: return make_spectral_model();
    case Model::Rgb: return make_rgb_model();
    default: return std::make_unique<GenericModel>();
    }
}

}  // namespace pvsim
