// The line-scan hyperspectral imager (HSI): 1081 sensor rows by 1024 columns,
// Mono12 in 16-bit words, one line per buffer. The rows delivered are
// chosen by up to 32 sensor regions (MROI); Height follows them.

#include <algorithm>
#include <array>
#include <memory>

#include "device_model.h"

namespace pvsim {
namespace {

constexpr int region_entries = 32;

// regions_ holds the region table, while MROI_Y and MROI_H show just the entry that MROI_Index
// selects. Changes to the table or to MROI_Enable rebuild the row list, and Height and PayloadSize
// with it.
class SpectralModel : public DeviceModel {
public:
    SpectralModel()
    {
        tree_.add_integer("MotorShutter_PulseFwd", 0, 0, 10000);
        tree_.add_integer("MotorShutter_PulseRev", 0, 0, 10000);
        tree_.add_enum("TriggerMode", {"Off", "On"}, "Off");
        tree_.add_enum("TriggerSource", {"Line0", "Line1", "Line2", "Line3", "Software"}, "Line0");
        tree_.add_integer("BinningVertical", 1, 1, 4).locked_while_streaming = true;
        tree_.add_enum("PixelFormat", {"Mono12"}, "Mono12").locked_while_streaming = true;
        tree_.add_float("Gain", 1.0, 1.0, 16.0);
        tree_.add_boolean("MROI_Enable", false).locked_while_streaming = true;
        tree_.add_integer("MROI_Index", 0, 0, region_entries - 1).locked_while_streaming = true;
        // The upper limit is one past the last row index; update_rows brings such rows back to the
        // last row.
        tree_.add_integer("MROI_Y", 0, 0, belt::sensor_rows).locked_while_streaming = true;
        tree_.add_integer("MROI_H", 0, 0, belt::sensor_rows).locked_while_streaming = true;
        tree_.add_float("ExposureTime", 1000.0, 10.0, 100000.0);
        tree_.add_read_only_integer("Width", belt::spectral_columns);
        tree_.add_read_only_integer("Height", belt::sensor_rows);
        tree_.add_float("AcquisitionFrameRate", 100.0, 1.0, 50000.0);
        tree_.add_command("AcquisitionStart");
        tree_.add_command("AcquisitionStop");
        tree_.add_read_only_integer("PayloadSize", 0);
        // Has to come after the features are added: it reads MROI_Enable and sets Height and
        // PayloadSize, and set throws for a name that does not exist.
        update_rows();
    }

    Model model() const override { return Model::Spectral; }

    // Expects the new value to be in the tree already. Selecting entry 3 loads its y and h into
    // the tree; otherwise MROI_Y and MROI_H would still show the entry selected before. Writing
    // either one stores it in the selected entry.
    void written(const std::string& name) override
    {
        // The range given to MROI_Index, 0 to region_entries - 1, keeps this inside the array.
        const auto index = std::size_t(tree_.integer("MROI_Index"));
        if (name == "MROI_Index") {
            tree_.set("MROI_Y", int64_t(regions_[index].y));
            tree_.set("MROI_H", int64_t(regions_[index].h));
        } else if (name == "MROI_Y") {
            regions_[index].y = int(tree_.integer("MROI_Y"));
        } else if (name == "MROI_H") {
            regions_[index].h = int(tree_.integer("MROI_H"));
        } else if (name != "MROI_Enable") {
            return;
        }
        update_rows();
    }

    AcquisitionShape shape() const override
    {
        AcquisitionShape s;
        s.triggered = tree_.enumeration("TriggerMode") == "On";
        // Line0 is the one source that counts as carrying encoder pulses; with another one
        // selected, trigger_wired is false even if TriggerMode is On.
        s.trigger_wired = tree_.enumeration("TriggerSource") == "Line0";
        s.pulse_divider = belt::rgb_lines_per_spectral_line;
        s.free_rate = tree_.real("AcquisitionFrameRate");
        s.lines_per_buffer = 1;
        s.payload = tree_.integer("PayloadSize");
        s.sensor_rows = rows_;
        return s;
    }

private:
    struct Region {
        int y = 0, h = 0;
    };

    // With regions enabled the sensor reads the entries in order up to the
    // first of height 0; rows past the sensor read as its last row.
    void update_rows()
    {
        // A new list is built instead of changing the old one, because shapes handed out earlier
        // share it and must keep the rows they started with.
        auto rows = std::make_shared<std::vector<int>>();
        if (tree_.boolean("MROI_Enable")) {
            // Entries (100,2), (50,1), (0,0), (10,5) as (y,h) give rows 100, 101, 50 and a Height
            // of 3; the fourth is not reached. Order is kept, and overlapping regions deliver a
            // row twice. If the first height is 0, the list and the payload are empty.
            for (const Region& r : regions_) {
                if (r.h == 0)
                    break;
                // With 1081 rows, y 1079 and h 3 give 1079, 1080, 1080, so the height asked for is
                // kept.
                for (int i = 0; i < r.h; ++i)
                    rows->push_back(std::min(r.y + i, belt::sensor_rows - 1));
            }
        } else {
            for (int i = 0; i < belt::sensor_rows; ++i)
                rows->push_back(i);
        }
        tree_.set("Height", int64_t(rows->size()));
        tree_.set("PayloadSize", int64_t(rows->size() * belt::spectral_row_bytes));
        rows_ = std::move(rows);
    }

    std::array<Region, region_entries> regions_{};
    std::shared_ptr<const std::vector<int>> rows_;
};

}  // namespace

std::unique_ptr<DeviceModel> make_spectral_model() { return std::make_unique<SpectralModel>(); }

}  // namespace pvsim
