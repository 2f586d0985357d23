#pragma once
// The devices on the simulated network, by interface, and the faults that
// are not a single device's.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_device.h"

namespace pvsim {

class Network {
public:
    static Network& get();

    struct Interface {
        std::vector<std::shared_ptr<SimDevice>> devices;
    };

    void reset();
    void clear();
    int add_interface();
    void add_device(int interface_index, const DeviceSpec& entry);
    bool remove_device(const std::string& mac);

    std::vector<Interface> interfaces() const;
    // MACs compare without regard to case.
    std::shared_ptr<SimDevice> by_mac(const std::string& mac) const;
    std::shared_ptr<SimDevice> by_connection_id(const std::string& id) const;

    void set_find_failures(int count, PvResult::Code code);
    // The code of a failing Find, or OK.
    PvResult::Code take_find_failure();
    void fail_allocations(int count, uint32_t min_size);
    bool take_allocation_failure(uint32_t size);

private:
    Network();
    mutable std::mutex mutex_;
    std::vector<Interface> interfaces_;
    int find_failures_ = 0;
    PvResult::Code find_failure_code_ = PvResult::GENERIC_ERROR;
    int allocation_failures_ = 0;
    uint32_t allocation_min_size_ = 0;
};

std::string lower_case(std::string text);
std::string upper_case(std::string text);

}  // namespace pvsim
