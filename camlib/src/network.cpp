/*
 * Keeps the simulated devices by interface, along with counters that make device searches and
 * buffer allocations fail on demand. Public calls take one mutex and hand out shared pointers or
 * copies, so a device that is removed, or replaced by reset, lives on while somebody holds it.
 * MACs are stored in lower case and lookups lower their argument to match.
 */
#include "network.h"

#include <algorithm>
#include <cctype>

namespace pvsim {

std::string lower_case(std::string text)
{
    // The cast is needed because std::tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper_case(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

Network& Network::get()
{
    static Network* network = new Network;   // outlives every stream thread at exit
    return *network;
}

Network::Network() { reset(); }

// Creates new devices, so changes made to the earlier ones are gone. The failure code keeps its
// value, which has no effect while the count is 0.
void Network::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.assign(1, Interface{});
    interfaces_[0].devices = {std::make_shared<SimDevice>(spectral_camera()),
                              std::make_shared<SimDevice>(rgb_camera())};
    find_failures_ = 0;
    allocation_failures_ = 0;
    allocation_min_size_ = 0;
}

// Leaves pending failures armed, unlike reset.
void Network::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.clear();
}

int Network::add_interface()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.emplace_back();
    return int(interfaces_.size()) - 1;
}

// An index that names no interface is ignored without notice.
void Network::add_device(int interface_index, const DeviceSpec& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (interface_index < 0 || std::size_t(interface_index) >= interfaces_.size())
        return;
    DeviceSpec s = entry;
    // Lowered before it serves as the default connection id, which by_connection_id compares
    // exactly, case included.
    s.mac = lower_case(s.mac);
    if (s.connection_id.empty())
        s.connection_id = s.mac;
    interfaces_[std::size_t(interface_index)].devices.push_back(std::make_shared<SimDevice>(s));
}

bool Network::remove_device(const std::string& mac)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = lower_case(mac);
    bool removed = false;
    for (Interface& i : interfaces_) {
        auto& d = i.devices;
        const auto before = d.size();
        d.erase(std::remove_if(d.begin(), d.end(), [&](const auto& dev) { return dev->entry().mac == key; }),
                d.end());
        removed = removed || d.size() != before;
    }
    return removed;
}

// Returns a copy, so callers can walk it without the lock while devices come and go; the devices
// themselves are shared.
std::vector<Network::Interface> Network::interfaces() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return interfaces_;
}

std::shared_ptr<SimDevice> Network::by_mac(const std::string& mac) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = lower_case(mac);
    for (const Interface& i : interfaces_)
        for (const auto& d : i.devices)
            if (d->entry().mac == key)
                return d;
    return nullptr;
}

std::shared_ptr<SimDevice> Network::by_connection_id(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Interface& i : interfaces_)
        for (const auto& d : i.devices)
            if (d->entry().connection_id == id)
                return d;
    return nullptr;
}

// A count of 2 fails the next two searches. A negative count is not counted down, so searches fail
// until it is set again or reset.
void Network::set_find_failures(int count, PvResult::Code code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    find_failures_ = count;
    find_failure_code_ = code;
}

PvResult::Code Network::take_find_failure()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (find_failures_ == 0)
        return PvResult::OK;
    if (find_failures_ > 0)
        --find_failures_;
    return find_failure_code_;
}

void Network::fail_allocations(int count, uint32_t min_size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocation_failures_ = count;
    allocation_min_size_ = min_size;
}

// Requests below the minimum size pass and do not use up a failure: after fail_allocations(1,
// 1000), a request of 500 succeeds, the next of 2000 fails, and later ones succeed.
bool Network::take_allocation_failure(uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (allocation_failures_ == 0 || size < allocation_min_size_)
        return false;
    if (allocation_failures_ > 0)
        --allocation_failures_;
    return true;
}

}  // namespace pvsim
