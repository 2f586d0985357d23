#include "stream_engine.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <pthread.h>

namespace pvsim {
namespace {

// Atomic because streams may be created on different threads, and each takes its number with one
// increment.
std::atomic<uint16_t> next_local_port{50000};

// Smallest multiple of step that is not below value; step must be positive. The remainder takes
// the sign of value, so both signs need a case: 7 by 4 has remainder 3 and gives 8, -7 by 4 has
// remainder -3 and gives -4.
int64_t round_up(int64_t value, int64_t step)
{
    const int64_t r = value % step;
    return r == 0 ? value : value + (r > 0 ? step - r : -r);
}

}  // namespace

// Plays the camera for one stream, on the stream's own thread.
class StreamEngine::Producer {
public:
    explicit Producer(StreamEngine& stream) : stream_(stream) {}

    // One pass: acts on everything due by now and tells when to look again.
    Clock::time_point step()
    {
        // Changes wake the thread through the plant; this bound is a backstop.
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::milliseconds(50);
        const SimDevice::Acquisition acq = stream_.device_->acquisition();
        const AcquisitionShape& shape = acq.shape;
        if (!acq.acquiring || shape.lines_per_buffer == 0) {
            running_ = false;
            stream_.release_held_back();
            return wake;
        }
        plant_ = Plant::get().snapshot();
        const EncoderState& enc = plant_.encoder;
        if (!running_ || acq.epoch != epoch_) {
            running_ = true;
            epoch_ = acq.epoch;
            triggered_ = shape.triggered;
            restart_count(acq.start_pulse, shape);
            next_line_ = acq.start_time;
            frame_.clear();
        } else if (shape.triggered != triggered_) {
            triggered_ = shape.triggered;
            restart_count(enc.position(now), shape);
            next_line_ = now;
            frame_.clear();
        }
        prepare_renderers(shape);

        int budget = 4096;   // bounded work per pass keeps close() prompt
        if (shape.triggered) {
            const int64_t pulses = enc.position(now);
            const int divider = shape.pulse_divider;
            if (!shape.trigger_wired) {
                restart_count(pulses, shape);
            } else {
                // The camera's own divider counts the pulses it sees: one it
                // misses delays its later lines, one it sees twice advances them.
                int64_t p = next_pulse_;
                for (int64_t most = int64_t(budget) * divider; p < pulses && most > 0; ++p, --most) {
                    counted_ += stream_.device_->counted_pulses(p);
                    for (; counted_ >= divider; counted_ -= divider)
                        fire(p, enc.time_of(p), shape);
                }
                next_pulse_ = p;
                const int64_t remaining = shape.lines_per_buffer - int64_t(frame_.size());
                const int64_t due = next_pulse_ + (divider - 1 - counted_) + (remaining - 1) * divider;
                if (auto t = enc.time_of(due))
                    wake = std::min(wake, *t);
            }
        } else if (shape.free_rate > 0) {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / shape.free_rate));
            for (; next_line_ <= now && budget > 0; next_line_ += period, --budget)
                fire(enc.position(next_line_), next_line_, shape);
            if (now - next_line_ > std::chrono::seconds(1))
                next_line_ = now;   // far behind: drop the backlog
            const int64_t remaining = shape.lines_per_buffer - int64_t(frame_.size());
            wake = std::min(wake, next_line_ + period * (remaining - 1));
        }
        return std::max(wake, now + std::chrono::microseconds(500));
    }

private:
    // Counting starts at `pulse` in the phase that fires on multiples of
    // the divider.
    void restart_count(int64_t pulse, const AcquisitionShape& shape)
    {
        next_pulse_ = pulse;
        counted_ = shape.pulse_divider - 1 - (round_up(pulse, shape.pulse_divider) - pulse);
    }

    void prepare_renderers(const AcquisitionShape& shape)
    {
        // Renderers are built from the scene, so both are discarded when it is replaced. They are
        // made again on demand, the spectral one when the shape has sensor rows and the RGB one
        // otherwise.
        if (plant_.scene != scene_) {
            scene_ = plant_.scene;
            rgb_.reset();
            spectral_.reset();
        }
        if (shape.sensor_rows && shape.sensor_rows != rows_) {
            rows_ = shape.sensor_rows;
            spectral_.reset();
        }
        if (shape.sensor_rows && !spectral_)
            spectral_ = std::make_unique<belt::SpectralRenderer>(scene_, *rows_);
        if (!shape.sensor_rows && !rgb_)
            rgb_ = std::make_unique<belt::RgbRenderer>(scene_);
    }

    // `due`: when the line's pulse (or free-running period) came, which
    // stamps the buffer it completes.
    void fire(int64_t position, std::optional<Clock::time_point> due, const AcquisitionShape& shape)
    {
        frame_.push_back(position);
        last_due_ = due;
        if (int(frame_.size()) < shape.lines_per_buffer)
            return;
        deliver(shape);
        frame_.clear();
    }

    void deliver(const AcquisitionShape& shape)
    {
        const SimDevice::Numbering numbering = stream_.device_->plan_numbering();
        if (numbering.restart)
            next_block_ = std::max<uint64_t>(1, *numbering.restart);
        if (numbering.short_ids)
            next_block_ = (next_block_ - 1) % short_block_id_top + 1;
        const uint64_t block_id = next_block_++;
        const int lines = int(frame_.size());
        if (numbering.lost_in_transport) {
            stream_.device_->lost_in_transport();
            return;
        }
        PvBuffer* b = stream_.take_free_buffer();
        if (!b) {
            stream_.device_->lost(lines);
            return;
        }
        const SimDevice::Delivery d = stream_.device_->plan_delivery(block_id, uint32_t(shape.payload));
        const bool swap = !stream_.holding_back() && stream_.device_->take(&Faults::swap_next);
        const bool twice = stream_.device_->take(&Faults::duplicate_next);
        fill(b, block_id, d, shape);
        if (d.delay.count() > 0)
            stream_.pause(d.delay);   // cut short by close()
        // Recorded first: whoever retrieves the buffer may look up its position.
        stream_.device_->delivered(block_id, frame_[0], lines);
        if (swap)
            stream_.hold_back(b);   // goes after the next one
        else
            stream_.hand_over(b);
        if (!twice)
            return;
        if (PvBuffer* copy = stream_.take_free_buffer()) {
            fill(copy, block_id, d, shape);
            stream_.device_->delivered(block_id, frame_[0], lines);
            stream_.hand_over(copy);
        }
    }

    void fill(PvBuffer* b, uint64_t block_id, SimDevice::Delivery d, const AcquisitionShape& shape)
    {
        if (b->size_ < uint32_t(shape.payload)) {
            d.result = PvResult::BUFFER_TOO_SMALL;
            d.acquired_size = 0;
        } else if (spectral_) {
            spectral_->render(frame_[0], plant_.view, reinterpret_cast<uint16_t*>(b->data_));
        } else if (rgb_) {
            rgb_->render_lines(frame_.data(), int(frame_.size()), plant_.view, b->data_);
        }
        b->block_id_ = block_id;
        b->reception_time_ = last_due_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             last_due_->time_since_epoch()).count()
                                       : 0;
        b->operation_result_ = d.result;
        b->acquired_size_ = d.acquired_size;
    }

    StreamEngine& stream_;
    Plant::Snapshot plant_;
    std::shared_ptr<const belt::Scene> scene_;
    std::shared_ptr<const std::vector<int>> rows_;
    std::unique_ptr<belt::SpectralRenderer> spectral_;
    std::unique_ptr<belt::RgbRenderer> rgb_;
    std::vector<int64_t> frame_;   // belt positions of the lines of the buffer being built
    std::optional<Clock::time_point> last_due_;   // of the last line in frame_
    bool running_ = false;
    bool triggered_ = false;
    uint64_t epoch_ = 0;
    int64_t next_pulse_ = 0;        // first encoder pulse not yet looked at
    int counted_ = 0;               // pulses counted towards the next trigger
    Clock::time_point next_line_;   // when the next free-running line is due
    uint64_t next_block_ = 1;
};

StreamEngine::StreamEngine(std::shared_ptr<SimDevice> device)
    : device_(std::move(device)), local_port_(next_local_port++)
{
    device_->stream_opened();
    // Started last, because run() uses the other members at once.
    producer_ = std::thread([this] { run(); });
}

StreamEngine::~StreamEngine() { close(); }

void StreamEngine::run()
{
    // Named, so a measurement can tell the simulated camera's work from the program's.
    pthread_setname_np(pthread_self(), "sim camera");
    Producer producer(*this);
    while (!stopping_) {
        const uint64_t generation = Plant::get().snapshot().generation;
        const Clock::time_point wake = producer.step();
        Plant::get().wait(wake, generation, true, [this] { return stopping_.load(); });
    }
}

bool StreamEngine::open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
}

void StreamEngine::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
    }
    device_->record_event(EventKind::StreamClose, true);
    stopping_ = true;
    Plant::get().poke();
    filled_cv_.notify_all();
    if (producer_.joinable())
        producer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (PvBuffer* b : free_)
        b->owner_ = nullptr;
    for (PvBuffer* b : filled_)
        b->owner_ = nullptr;
    if (held_back_)
        held_back_->owner_ = nullptr;
    free_.clear();
    filled_.clear();
    held_back_ = nullptr;
}

PvResult::Code StreamEngine::queue(PvBuffer* buffer)
{
    if (!buffer)
        return PvResult::INVALID_PARAMETER;
    const uint32_t most = maximum();
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return PvResult::NOT_CONNECTED;
    if (buffer->owner_ != nullptr)
        return PvResult::BUSY;
    if (free_.size() + filled_.size() + (filling_ ? 1 : 0) + (held_back_ ? 1 : 0) >= most)
        return PvResult::BUSY;
    buffer->owner_ = this;
    free_.push_back(buffer);
    return PvResult::OK;
}

// The return value tells whether a buffer came out; how its acquisition went is in
// operation_result. A timeout of 0 polls, and a null buffer pointer still removes the entry from
// the queue.
PvResult::Code StreamEngine::retrieve(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms)
{
    if (buffer)
        *buffer = nullptr;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    while (filled_.empty() && !closed_ && Clock::now() < deadline)
        filled_cv_.wait_until(lock, deadline);
    if (filled_.empty())
        return closed_ ? PvResult::NOT_CONNECTED : PvResult::TIMEOUT;
    PvBuffer* b = filled_.front();
    filled_.pop_front();
    b->owner_ = nullptr;
    if (buffer)
        *buffer = b;
    if (operation_result)
        *operation_result = b->operation_result_;
    return PvResult::OK;
}

void StreamEngine::abort()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_back_) {
            filled_.push_back(held_back_);
            held_back_ = nullptr;
        }
        for (PvBuffer* b : free_) {
            b->operation_result_ = PvResult::ABORTED;
            b->acquired_size_ = 0;
            b->block_id_ = 0;
            b->reception_time_ = 0;
            filled_.push_back(b);
        }
        free_.clear();
    }
    filled_cv_.notify_all();
}

uint32_t StreamEngine::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return uint32_t(free_.size() + filled_.size() + (filling_ ? 1 : 0) + (held_back_ ? 1 : 0));
}

void StreamEngine::forget(PvBuffer* buffer)
{
    std::unique_lock<std::mutex> lock(mutex_);
    filled_cv_.wait(lock, [&] { return filling_ != buffer; });
    for (auto* queue : {&free_, &filled_})
        queue->erase(std::remove(queue->begin(), queue->end(), buffer), queue->end());
    if (held_back_ == buffer)
        held_back_ = nullptr;
    buffer->owner_ = nullptr;
    lock.unlock();
    device_->freed_while_queued();
}

PvBuffer* StreamEngine::take_free_buffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || free_.empty())
        return nullptr;
    filling_ = free_.front();
    free_.pop_front();
    return filling_;
}

void StreamEngine::hand_over(PvBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filling_ = nullptr;
        filled_.push_back(buffer);
        if (held_back_) {
            filled_.push_back(held_back_);
            held_back_ = nullptr;
        }
    }
    filled_cv_.notify_all();
}

void StreamEngine::hold_back(PvBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filling_ = nullptr;
        held_back_ = buffer;
    }
    filled_cv_.notify_all();   // forget() may wait for the fill
}

bool StreamEngine::holding_back() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_back_ != nullptr;
}

void StreamEngine::release_held_back()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_back_)
            return;
        filled_.push_back(held_back_);
        held_back_ = nullptr;
    }
    filled_cv_.notify_all();
}

void StreamEngine::pause(std::chrono::microseconds delay)
{
    Plant::get().wait(Clock::now() + delay, 0, false, [this] { return stopping_.load(); });
}

}  // namespace pvsim
