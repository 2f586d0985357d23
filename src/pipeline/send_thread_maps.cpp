// The valve maps as they leave: built from the masks, laid onto the lower
// machine's slots, tagged with their run and anchor, signalled; the zero
// maps and their counts.

#include "send_thread.h"

#include "send_thread_parts.h"
#include "shared_belt_placer.h"
#include "settings/parameter.h"
#include "threads/console.h"
#include "threads/queued_signal_sync.h"

using namespace send_thread_parts;

std::optional<size_t> SendThread::map_slot_of(const uint8_t* map) const
{
    const uint8_t* first = maps_.get();
    if (map < first || map >= first + size_t(map_slots) * valve_map_bytes)
        return std::nullopt;
    return size_t(map - first) / valve_map_bytes;
}

std::optional<uint64_t> SendThread::run_of_map(const uint8_t* map) const
{
    const std::optional<size_t> slot = map_slot_of(map);
    return slot ? std::optional<uint64_t>(map_runs_[*slot].load()) : std::nullopt;
}

std::optional<uint64_t> SendThread::anchor_of_map(const uint8_t* map) const
{
    const std::optional<size_t> slot = map_slot_of(map);
    return slot ? std::optional<uint64_t>(map_anchors_[*slot].load()) : std::nullopt;
}

uint8_t* SendThread::next_map_buffer()
{
    return maps_.get() + size_t(next_map_) * valve_map_bytes;
}

uint64_t SendThread::anchor_slots(uint64_t run, int64_t time_ns)
{
    std::lock_guard<std::mutex> lock(anchor_mutex_);
    pending_anchor_ = Anchor{run, time_ns, ++anchors_given_};
    return anchors_given_;
}

void SendThread::follow_anchor()
{
    Anchor a;
    {
        std::lock_guard<std::mutex> lock(anchor_mutex_);
        if (!pending_anchor_ || pending_anchor_->run > run_)
            return;
        a = *pending_anchor_;
        pending_anchor_.reset();
    }
    // One asked for in a run that has ended: the new run's slots count
    // from its own start, and its maps are for that lower machine.
    if (a.run != run_) {
        anchor_ = a.id;
        return;
    }
    // Told once a buffer after "st" has come; until then the maps are
    // still laid on the slots before, and are not that lower machine's.
    const std::optional<int64_t> pulse = belt_placer.run_pulse_between(a.time_ns);
    if (!pulse) {
        std::lock_guard<std::mutex> lock(anchor_mutex_);
        if (!pending_anchor_)
            pending_anchor_ = a;
        return;
    }
    anchor_ = a.id;
    const PublishedFrame none;
    layer_.reanchor(*pulse, [this] { return next_map_buffer(); },
                    [&](const uint8_t* map, const SlotLayer::Slot& slot) {
                        signal_map(map, false, none, none, -1, slot, nullptr);
                    });
}

uint8_t* SendThread::begin_map(const uint8_t* mask)
{
    uint8_t* map = mask == zeros_.get() ? zero_place_map_.get() : place_map_.get();
    const int padding = file_padding;
    const int used = builder_.begin_spectral(mask, padding, map);
    if (used != padding && !padding_clamp_reported_) {
        console_line("*** padding " + std::to_string(padding) + " reaches beyond the next frame, " +
                     std::to_string(used) + " rows are used ***");
        padding_clamp_reported_ = true;
    }
    return map;
}

void SendThread::emit_map(const uint8_t* map, bool classified, const PublishedFrame& spectral,
                          const PublishedFrame& rgb, int64_t place)
{
    follow_anchor();
    const PublishedFrame none;
    const std::optional<int64_t> start = rgb.tag.start_known ? std::optional<int64_t>(rgb.tag.start) : std::nullopt;
    layer_.lay(map, place, start, [this] { return next_map_buffer(); },
               [&](const uint8_t* slot_map, const SlotLayer::Slot& slot) {
                   if (slot.has_place)
                       signal_map(slot_map, classified, spectral, rgb, place, slot, map);
                   else
                       signal_map(slot_map, false, none, none, place, slot, nullptr);
               });
}

void SendThread::signal_map(const uint8_t* map, bool classified, const PublishedFrame& spectral,
                            const PublishedFrame& rgb, int64_t place, const SlotLayer::Slot& slot,
                            const uint8_t* place_map)
{
    if (valve_map_hook)
        valve_map_hook({pairs_handled_.load(), spectral, rgb, classified, map, place, slot.slot, slot.rows_moved,
                        anchor_, place_map});
    // Every map takes a slot, so whoever sends it can tell its run.
    map_runs_[next_map_] = run_;
    map_anchors_[next_map_] = anchor_;
    next_map_ = (next_map_ + 1) % map_slots;
    ++pairs_handled_;
    const QueuedSignal queued;
    emit send_valve_data(const_cast<uint8_t*>(map));
}

void SendThread::emit_zero_map(const std::string& why, const PublishedFrame& spectral, const PublishedFrame& rgb,
                               int64_t place)
{
    // Nothing is marked, but the padding an earlier map owes this frame is
    // still fired here, as in any map.
    uint8_t* map = begin_map(zeros_.get());
    builder_.finish_rgb(zeros_.get(), map);
    {
        std::lock_guard<std::mutex> lock(cause_mutex_);
        last_zero_cause_ = why;
    }
    ++zero_maps_;
    ++unreported_zero_maps_[why];
    in_step_ = 0;
    report_zero_maps();
    emit_map(map, false, spectral, rgb, place);
}

void SendThread::report_zero_maps(bool at_once)
{
    if (unreported_zero_maps_.empty() && unreported_late_frames_.empty())
        return;
    auto now = std::chrono::steady_clock::now();
    if (!at_once && now - last_zero_report_ < std::chrono::seconds(1))
        return;
    for (const auto& [why, count] : unreported_zero_maps_)
        console_line("*** " + std::to_string(count) + " frame pair(s) not classified (" + why +
                     "): no valve fired for them ***");
    unreported_zero_maps_.clear();
    for (const auto& [camera, count] : unreported_late_frames_)
        console_line("*** " + std::to_string(count) + " " + camera +
                     " frame(s) came after their place had its map, and were let go ***");
    unreported_late_frames_.clear();
    last_zero_report_ = now;
}
