#include "sim_device.h"

#include <algorithm>

#include "plant.h"

namespace pvsim {
namespace {

// Zero means no fault, a positive count is used up one by one, and a negative count lasts forever:
// 2 gives true, true, false, while -1 gives true every time.
bool consume(int& count)
{
    if (count == 0)
        return false;
    if (count > 0)
        --count;
    return true;
}

}  // namespace

// The model is made from entry_, as the parameter has been moved from; entry_ must therefore stay
// declared before model_.
SimDevice::SimDevice(DeviceSpec entry)
    : entry_(std::move(entry)),
      model_(DeviceModel::make(entry_.model)),
      positions_(std::make_unique<std::array<Placed, positions_kept>>())
{
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string SimDevice::ip_address() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_;
}

Faults SimDevice::faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void SimDevice::set_faults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

void SimDevice::update_faults(const std::function<void(Faults&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(faults_);
}

DeviceRecord SimDevice::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

void SimDevice::clear_record()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // These two are current totals, not history. Clearing them with the rest would let a later
    // handle_freed() take live_handles below zero.
    const int handles = record_.live_handles, connections = record_.open_connections;
    record_ = DeviceRecord{};
    record_.live_handles = handles;
    record_.open_connections = connections;
}

// Tests and decrements under one lock, so two threads can't both use the same planned failure. The
// member pointer names the counter, such as &Faults::stream_open_failures.
bool SimDevice::take(int Faults::*count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consume(faults_.*count);
}

bool SimDevice::flag(bool Faults::*flag) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.*flag;
}

// Takes the mutex itself, so it must not be called from a method that holds it. Those methods
// append to record_.events directly.
void SimDevice::record_event(EventKind kind, bool ok, std::string name, std::string value, double number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record_.events.push_back(
        {kind, std::move(name), std::move(value), number, ok, std::chrono::steady_clock::now()});
}

// Several connections may be open at once, and each success raises the count. A missing camera is
// tested first, so it doesn't use up a planned refusal.
PvResult::Code SimDevice::connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    PvResult::Code code = PvResult::OK;
    if (faults_.missing)
        code = PvResult::NOT_FOUND;
    else if (consume(faults_.connect_refusals))
        code = PvResult::NOT_CONNECTED;
    else
        record_.open_connections = ++connections_;
    update_acquisition_locked();
    record_.events.push_back({EventKind::Connect, {}, {}, 0, code == PvResult::OK,
                              std::chrono::steady_clock::now()});
    return code;
}

// The camera stops streaming when its last controller goes.
void SimDevice::disconnect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped so that an extra disconnect can't make the count negative and spoil the next
    // connect.
    connections_ = std::max(0, connections_ - 1);
    record_.open_connections = connections_;
    // Both flags are cleared, so connecting again doesn't resume acquisition; the stream has to be
    // enabled and the start command sent once more.
    if (connections_ == 0)
        streaming_ = started_ = false;
    update_acquisition_locked();
    record_.events.push_back({EventKind::Disconnect, {}, {}, 0, true, std::chrono::steady_clock::now()});
}

void SimDevice::handle_created()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++record_.live_handles;
}

void SimDevice::handle_freed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --record_.live_handles;
    record_.events.push_back({EventKind::Free, {}, {}, 0, true, std::chrono::steady_clock::now()});
}

// Only the address is stored, and only on success. Mask and gateway appear in the recorded event,
// which is written for failures too. The text is not validated here;
// PvDeviceGEV::SetIPConfiguration does that.
PvResult::Code SimDevice::configure_ip(const std::string& ip, const std::string& mask,
                                       const std::string& gateway)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PvResult::Code code = PvResult::OK;
    if (faults_.missing)
        code = PvResult::NOT_FOUND;
    else if (consume(faults_.ip_config_failures))
        code = PvResult::GENERIC_ERROR;
    else
        ip_ = ip;
    record_.events.push_back({EventKind::IpConfiguration, {}, ip + " " + mask + " " + gateway, 0,
                              code == PvResult::OK, std::chrono::steady_clock::now()});
    return code;
}

// A feature hidden by a fault is reported just like one the model doesn't have.
std::optional<FeatureKind> SimDevice::feature_kind(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Feature* f = model_->features().find(name);
    if (!f || faults_.missing_features.count(name))
        return std::nullopt;
    return f->kind;
}

PvResult::Code SimDevice::write(const std::string& name, const FeatureValue& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    FeatureTree& tree = model_->features();
    const Feature* f = tree.find(name);
    // The first matching reason wins. A planned failure comes before the value check, so even an
    // invalid value uses up one count, while an unknown feature uses none.
    auto refusal = [&]() -> PvResult::Code {
        if (!f || faults_.missing_features.count(name))
            return PvResult::NOT_FOUND;
        auto failing = faults_.failing_features.find(name);
        if (failing != faults_.failing_features.end() && consume(failing->second))
            return PvResult::GENERIC_ERROR;
        if (const PvResult::Code check = tree.check_write(*f, value); check != PvResult::OK)
            return check;
        if (f->locked_while_streaming && streaming_)
            return PvResult::ACCESS_DENIED;
        // Must stay behind check_write, because std::get throws if the value doesn't hold a
        // string.
        if (faults_.user_set3_missing && name == "UserSetSelector" &&
            std::get<std::string>(value) == "UserSet3")
            return PvResult::INVALID_PARAMETER;
        return PvResult::OK;
    };
    const PvResult::Code code = refusal();
    if (code == PvResult::OK) {
        // The value is set before the model is told, so written() finds the new one in the tree.
        // The poke then lets stream threads pick up the change.
        tree.set(name, value);
        model_->written(name);
        Plant::get().poke();
    }
    // Refused writes are recorded as well, with ok false.
    record_.events.push_back({EventKind::Write, name, value_text(value), value_number(value),
                              code == PvResult::OK, std::chrono::steady_clock::now()});
    return code;
}

PvResult::Code SimDevice::read(const std::string& name, FeatureKind kind, FeatureValue& value) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Feature* f = model_->features().find(name);
    if (!f || faults_.missing_features.count(name))
        return PvResult::NOT_FOUND;
    // No conversion between kinds: asking for Integer on a Float feature is refused. The typed
    // read helper in pv_genicam.cpp relies on this for its std::get.
    if (f->kind != kind || kind == FeatureKind::Command)
        return PvResult::INVALID_PARAMETER;
    value = f->value;
    return PvResult::OK;
}

PvResult::Code SimDevice::execute(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Feature* f = model_->features().find(name);
    PvResult::Code code = PvResult::OK;
    // Looked up early but used up only in its own branch, so calling a feature that isn't a
    // command doesn't spend a planned failure.
    auto failing = faults_.failing_features.find(name);
    if (!f || faults_.missing_features.count(name))
        code = PvResult::NOT_FOUND;
    else if (f->kind != FeatureKind::Command)
        code = PvResult::INVALID_PARAMETER;
    else if (failing != faults_.failing_features.end() && consume(failing->second))
        code = PvResult::GENERIC_ERROR;
    else if (name == "AcquisitionStart" || name == "AcquisitionStop") {
        // These two change the camera's own state rather than the model's. A start sent before the
        // stream is enabled is remembered, and acquisition begins once the last condition is met.
        started_ = name == "AcquisitionStart";
        update_acquisition_locked();
    } else {
        code = model_->run_command(name);
    }
    record_.events.push_back(
        {EventKind::Command, name, {}, 0, code == PvResult::OK, std::chrono::steady_clock::now()});
    return code;
}

// Doesn't look at the connection itself; PvDevice checks that before calling.
PvResult::Code SimDevice::set_streaming(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = enabled;
    update_acquisition_locked();
    record_.events.push_back({enabled ? EventKind::StreamEnable : EventKind::StreamDisable, {}, {}, 0, true,
                              std::chrono::steady_clock::now()});
    return PvResult::OK;
}

bool SimDevice::acquiring_locked() const { return connections_ > 0 && streaming_ && started_; }

// The camera starts at the moment of the command, whenever the stream
// thread gets to look.
void SimDevice::update_acquisition_locked()
{
    const bool now_acquiring = acquiring_locked();
    // Only the step from idle to acquiring opens a new run. A repeated AcquisitionStart while
    // acquiring keeps the epoch, start time and start pulse.
    if (now_acquiring && !acquiring_) {
        ++epoch_;
        start_time_ = Clock::now();
        // Uses the start time just taken, so pulse and time describe the same instant. The plant
        // is called with mutex_ held, so it must not call back into this camera from here or from
        // poke().
        start_pulse_ = Plant::get().snapshot().encoder.position(start_time_);
    }
    acquiring_ = now_acquiring;
    Plant::get().poke();
}

// Copies everything under one lock, so the start values belong to the epoch returned with them.
SimDevice::Acquisition SimDevice::acquisition() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {acquiring_, epoch_, start_pulse_, start_time_, model_->shape()};
}

uint32_t SimDevice::queued_buffer_maximum() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.queued_buffer_maximum.value_or(default_queued_buffer_maximum);
}

SimDevice::Delivery SimDevice::plan_delivery(uint64_t block_id, uint32_t payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Delivery d;
    d.acquired_size = payload;
    // The countdown and the periodic fault can hit the same block: with one left and a period of
    // 4, block 8 uses it up and block 9 gets a good result. The test for a positive period also
    // prevents a modulo by zero.
    const bool bad_next = consume(faults_.bad_result_next);
    if (bad_next || (faults_.bad_result_every > 0 && block_id % uint64_t(faults_.bad_result_every) == 0))
        d.result = PvResult::MISSING_PACKETS;
    // Decided separately from the bad result, so one block can be both short and marked
    // MISSING_PACKETS.
    const bool short_next = consume(faults_.short_buffer_next);
    // A configured size is capped at the payload, and without one half is used: for a payload of
    // 1000, a size of 3000 gives 1000 and no size gives 500.
    if (short_next || (faults_.short_buffer_every > 0 && block_id % uint64_t(faults_.short_buffer_every) == 0))
        d.acquired_size = faults_.short_buffer_size > 0 ? std::min(faults_.short_buffer_size, payload) : payload / 2;
    d.delay = faults_.line_delay;
    return d;
}

SimDevice::Numbering SimDevice::plan_numbering()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Numbering n;
    n.restart = faults_.restart_block_id;
    faults_.restart_block_id.reset();
    n.short_ids = faults_.short_block_ids;
    n.lost_in_transport = consume(faults_.transport_lost_next);
    return n;
}

void SimDevice::lost_in_transport()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++record_.buffers_lost_in_transport;
}

int SimDevice::counted_pulses(int64_t index)
{
    auto every = [index](int n) { return n > 0 && index % n == 0; };
    std::lock_guard<std::mutex> lock(mutex_);
    if (consume(faults_.missed_pulses_next) || every(faults_.missed_pulse_every))
        return 0;
    if (consume(faults_.doubled_pulses_next) || every(faults_.doubled_pulse_every))
        return 2;
    return 1;
}

// Positions go into a ring indexed by block ID, so a block overwrites the one positions_kept
// before it.
void SimDevice::delivered(uint64_t block_id, int64_t belt_position, int lines)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record_.lines_delivered += uint64_t(lines);
    ++record_.buffers_delivered;
    (*positions_)[block_id % positions_kept] = {block_id, belt_position};
}

void SimDevice::lost(int lines)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record_.lines_lost += uint64_t(lines);
}

void SimDevice::stream_opened()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the positions of the previous stream, which could otherwise answer for a block with
    // the same ID in the new one.
    positions_->fill({});
}

void SimDevice::freed_while_queued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++record_.buffers_freed_while_queued;
}

std::optional<int64_t> SimDevice::belt_position(uint64_t block_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Placed& p = (*positions_)[block_id % positions_kept];
    // The slot may hold another block that shares the index, so the stored ID has to match. ID 0
    // is refused outright, since a cleared slot could match it.
    if (block_id == 0 || p.block_id != block_id)
        return std::nullopt;
    return p.position;
}

}  // namespace pvsim
