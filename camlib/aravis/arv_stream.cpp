#include "PvAravis.h"
#include "PvStream.h"
#include "arv_backend.h"

#include <atomic>
#include <ctime>
#include <new>

// ---- buffers ---------------------------------------------------------------

PvBuffer::PvBuffer(PvPayloadType type) : type_(type) {}

// This body runs before data_ is destroyed, so the memory still exists while forget makes Aravis
// let go of it.
PvBuffer::~PvBuffer()
{
    if (pvsim::StreamEngine* owner = owner_.load())
        owner->forget(this);
}

PvResult PvBuffer::Alloc(uint32_t size)
{
    Free();
    owned_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!owned_)
        return PvResult::NOT_ENOUGH_MEMORY;
    data_ = owned_.get();
    size_ = size;
    return PvResult::OK;
}

// ---- stream engine ---------------------------------------------------------

namespace {

std::atomic<uint64_t> wrappers{0};

}  // namespace

uint64_t pvarv::wrappers_made() { return wrappers.load(); }

namespace pvsim {

namespace {

int64_t nanoseconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Aravis stamps a buffer by the real-time clock when its first packet came;
// the monotonic clock then was as far back from its reading now. A step of
// the real-time clock in between moves it by the step.
int64_t reception_time(guint64 real_time_ns)
{
    if (real_time_ns == 0)
        return 0;
    const int64_t age = nanoseconds(CLOCK_REALTIME) - int64_t(real_time_ns);
    const int64_t t = nanoseconds(CLOCK_MONOTONIC) - age;
    return t > 0 ? t : 0;
}

PvResult::Code operation_code(ArvBufferStatus status)
{
    switch (status) {
    case ARV_BUFFER_STATUS_SUCCESS: return PvResult::OK;
    case ARV_BUFFER_STATUS_MISSING_PACKETS: return PvResult::MISSING_PACKETS;
    case ARV_BUFFER_STATUS_TIMEOUT: return PvResult::TIMEOUT;
    case ARV_BUFFER_STATUS_ABORTED: return PvResult::ABORTED;
    case ARV_BUFFER_STATUS_SIZE_MISMATCH: return PvResult::BUFFER_TOO_SMALL;
    default: return PvResult::GENERIC_ERROR;
    }
}

}  // namespace

StreamEngine::StreamEngine(std::shared_ptr<SimDevice> device, ArvStream* stream)
    : device_(std::move(device)), stream_(stream), packet_size_(device_packet_size())
{
    uint64_t payload = 0;
    if (!device_->control_lost()) {
        std::lock_guard<std::mutex> lock(device_->mutex());
        GError* error = nullptr;
        const gint64 size = arv_device_get_integer_feature_value(device_->device(), "PayloadSize", &error);
        if (error)
            g_error_free(error);
        else if (size > 0)
            payload = uint64_t(size);
    }
    timing_ = pvarv::stream_timing(pvarv::nominal_frames_per_second, payload);
    apply_timing(stream_);
    pvarvi::say_stream_path(payload);
}

// Aravis's defaults keep an incomplete frame 100 ms, which at the line rate
// holds more lines behind it than the queue has buffers.
void StreamEngine::apply_timing(ArvStream* stream) const
{
    if (!stream || !ARV_IS_GV_STREAM(stream))
        return;
    g_object_set(stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_ALWAYS, "packet-timeout",
                 guint(timing_.packet_timeout_us), "frame-retention", guint(timing_.frame_retention_us),
                 "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_AUTO, nullptr);
}

ArvStream* StreamEngine::hold_stream()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_ ? ARV_STREAM(g_object_ref(stream_)) : nullptr;
}

void StreamEngine::report_counts(ArvStream* stream)
{
    const int64_t now = g_get_monotonic_time();
    if (now - said_at_us_ < 1000000)
        return;
    guint64 completed = 0, failures = 0, underruns = 0, resent = 0, missing = 0;
    arv_stream_get_statistics(stream, &completed, &failures, &underruns);
    if (ARV_IS_GV_STREAM(stream))
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
    // A stream made anew counts from zero again.
    if (missing < said_missing_ || resent < said_resent_ || underruns < said_underruns_)
        said_missing_ = said_resent_ = said_underruns_ = 0;
    if (missing == said_missing_ && resent == said_resent_ && underruns == said_underruns_)
        return;
    said_missing_ = missing;
    said_resent_ = resent;
    said_underruns_ = underruns;
    said_at_us_ = now;
    pvarvi::console(pvarv::stream_counts_line(device_->connection_id(), missing, resent, underruns));
}

// Returns 0 when there is no usable value: not a GigE Vision device, control lost, or a failed
// read. follow_packet_size takes 0 as no change.
guint StreamEngine::device_packet_size() const
{
    if (!ARV_IS_GV_DEVICE(device_->device()) || device_->control_lost())
        return 0;
    std::lock_guard<std::mutex> lock(device_->mutex());
    GError* error = nullptr;
    const guint size = arv_gv_device_get_packet_size(ARV_GV_DEVICE(device_->device()), &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return size;
}

// Called with nothing queued. The new stream writes its own destination
// into the device, as the first one did.
void StreamEngine::follow_packet_size()
{
    const guint size = device_packet_size();
    if (size == 0 || size == packet_size_ || !stream_)
        return;
    if (!thread_running_)
        arv_stream_start_thread(stream_);
    g_object_unref(stream_);
    stream_ = nullptr;
    thread_running_ = true;
    GError* error = nullptr;
    {
        std::lock_guard<std::mutex> lock(device_->mutex());
        stream_ = arv_device_create_stream(device_->device(), nullptr, nullptr, &error);
    }
    apply_timing(stream_);
    if (!stream_)
        pvarvi::report(error, "open stream again for packets of", std::to_string(size) + " bytes");
    else if (error)
        g_error_free(error);
    packet_size_ = size;
}

StreamEngine::~StreamEngine()
{
    close();
}

// Runs when Aravis destroys a wrapper. The mutex must be recursive because drop_wrapper holds it
// while its own unref leads here. With releasing set, the engine has already dealt with the slot;
// otherwise a buffer that was still with Aravis goes to the aborted list.
void StreamEngine::on_wrapper_gone(gpointer data)
{
    auto* slot = static_cast<Slot*>(data);
    StreamEngine* engine = slot->engine;
    std::lock_guard<std::recursive_mutex> lock(engine->mutex_);
    if (slot->releasing)
        return;
    // The wrapper is on its way out, so the pointer must not be kept; the next queue makes a new
    // one.
    slot->arv = nullptr;
    if (slot->with_aravis) {
        slot->with_aravis = false;
        slot->buffer->operation_result_ = PvResult::ABORTED;
        slot->buffer->acquired_size_ = 0;
        engine->aborted_.push_back(slot->buffer);
    }
}

// Releases a wrapper only while the engine holds its reference. During with_aravis the reference
// belongs to Aravis, handed over by the push.
void StreamEngine::drop_wrapper(Slot& slot)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!slot.arv || slot.with_aravis)
        return;
    slot.releasing = true;
    g_object_unref(slot.arv);
    slot.arv = nullptr;
    slot.releasing = false;
}

// Stopping the thread with deletion releases every buffer Aravis holds;
// their release callbacks put them on the aborted list.
void StreamEngine::stop_thread_and_abort()
{
    {
        // The flags change under the lock, but the stop happens outside it: stopping waits for the
        // receive thread, and release callbacks need the mutex. A second abort finds
        // thread_running_ false and returns.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!stream_ || !thread_running_)
            return;
        thread_running_ = false;
        check_packet_size_ = true;
    }
    arv_stream_stop_thread(stream_, TRUE);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        Slot& slot = *it->second;
        if (!slot.with_aravis) {
            ++it;
            continue;
        }
        // Not released: keep the slot alive for a late callback, give the
        // buffer back all the same.
        slot.with_aravis = false;
        // Makes a late callback return at once, so the buffer cannot reach the aborted list twice.
        slot.releasing = true;
        slot.buffer->operation_result_ = PvResult::ABORTED;
        aborted_.push_back(slot.buffer);
        orphans_.push_back(std::move(it->second));
        it = slots_.erase(it);
    }
}

// Closing twice is harmless, since the second call finds no stream. The unref comes before the
// walk over the slots, so the callbacks have by then marked what Aravis released.
void StreamEngine::close()
{
    ArvStream* stream = nullptr;
    bool restart = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        stream = stream_;
        restart = !thread_running_;
        thread_running_ = true;
    }
    if (!stream)
        return;
    // Aravis stops the thread itself when the stream goes, and complains
    // when it is not running; the buffers it holds are released then.
    if (restart)
        arv_stream_start_thread(stream);
    g_object_unref(stream);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stream_ = nullptr;
    for (auto& [buffer, slot] : slots_) {
        if (slot->with_aravis) {
            slot->with_aravis = false;
            slot->releasing = true;
            orphans_.push_back(std::move(slot));
        } else {
            drop_wrapper(*slot);
        }
        // The buffers may outlive the engine; without an owner their destructor does not call into
        // it.
        buffer->owner_ = nullptr;
    }
    for (auto& slot : orphans_)
        slot->buffer->owner_ = nullptr;
    slots_.clear();
    // Aborted buffers are not handed out after closing; retrieve then answers NOT_CONNECTED.
    aborted_.clear();
}

PvResult StreamEngine::queue(PvBuffer* buffer)
{
    if (!buffer || !buffer->data_ || buffer->size_ == 0)
        return PvResult::INVALID_PARAMETER;
    ArvBuffer* push = nullptr;
    ArvStream* stream = nullptr;
    bool start = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (check_packet_size_ && held() == 0)
            follow_packet_size();
        check_packet_size_ = false;
        if (!stream_)
            return PvResult::NOT_CONNECTED;
        if (slots_.size() >= timing_.buffers && !slots_.count(buffer))
            return PvResult::BUSY;
        std::unique_ptr<Slot>& slot = slots_[buffer];
        if (!slot)
            slot.reset(new Slot{this, buffer});
        if (slot->with_aravis)
            return PvResult::BUSY;
        for (auto it = aborted_.begin(); it != aborted_.end(); ++it)
            if (*it == buffer) {
                aborted_.erase(it);
                break;
            }
        // Aravis's own size of a filled buffer is what it received, not
        // what the wrapper was made for.
        if (slot->arv && (slot->wrapped != buffer->data_ || slot->wrapped_size != buffer->size_))
            drop_wrapper(*slot);
        // Aravis fills the program's own memory.
        if (!slot->arv) {
            slot->arv = arv_buffer_new_full(buffer->size_, buffer->data_, slot.get(), on_wrapper_gone);
            wrappers.fetch_add(1);
            slot->wrapped = buffer->data_;
            slot->wrapped_size = buffer->size_;
        }
        slot->with_aravis = true;
        buffer->owner_ = this;
        push = slot->arv;
        start = !thread_running_;
        thread_running_ = true;
        stream = ARV_STREAM(g_object_ref(stream_));
    }
    arv_stream_push_buffer(stream, push);
    if (start)
        arv_stream_start_thread(stream);
    g_object_unref(stream);
    return PvResult::OK;
}

PvResult StreamEngine::retrieve(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!aborted_.empty()) {
            PvBuffer* b = aborted_.front();
            aborted_.pop_front();
            b->operation_result_ = PvResult::ABORTED;
            b->reception_time_ = 0;
            if (buffer)
                *buffer = b;
            if (operation_result)
                *operation_result = PvResult::ABORTED;
            return PvResult::OK;
        }
    }
    ArvStream* stream = hold_stream();
    if (!stream)
        return PvResult::NOT_CONNECTED;
    ArvBuffer* arv = arv_stream_timeout_pop_buffer(stream, guint64(timeout_ms) * 1000);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    report_counts(stream);
    g_object_unref(stream);
    if (!arv)
        return PvResult::TIMEOUT;
    auto* slot = static_cast<Slot*>(const_cast<void*>(arv_buffer_get_user_data(arv)));
    slot->with_aravis = false;
    PvBuffer* b = slot->buffer;
    size_t received = 0;
    arv_buffer_get_data(arv, &received);
    const ArvBufferStatus status = arv_buffer_get_status(arv);
    b->operation_result_ = operation_code(status);
    b->acquired_size_ = status == ARV_BUFFER_STATUS_SUCCESS ? uint32_t(received) : 0;
    b->block_id_ = arv_buffer_get_frame_id(arv);
    b->reception_time_ = reception_time(arv_buffer_get_system_timestamp(arv));
    if (buffer)
        *buffer = b;
    if (operation_result)
        *operation_result = b->operation_result_;
    return PvResult::OK;
}

void StreamEngine::abort() { stop_thread_and_abort(); }

// Counts what the program has yet to get back: 3 with Aravis and 2 aborted make 5. Nothing counts
// twice, because with_aravis is cleared when a buffer joins the aborted list.
uint32_t StreamEngine::held()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint32_t n = uint32_t(aborted_.size());
    for (const auto& [buffer, slot] : slots_)
        if (slot->with_aravis)
            ++n;
    return n;
}

// Forgetting a buffer that is still queued aborts the whole stream: the other queued buffers come
// back as ABORTED too, and the thread rests until the next queue.
void StreamEngine::forget(PvBuffer* buffer)
{
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = slots_.find(buffer);
        queued = it != slots_.end() && it->second->with_aravis;
    }
    // Aravis must not write into memory that is going away.
    if (queued)
        stop_thread_and_abort();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The abort above may have just listed this buffer, and retrieve must not return a pointer to
    // a destroyed one.
    for (auto it = aborted_.begin(); it != aborted_.end();)
        it = *it == buffer ? aborted_.erase(it) : it + 1;
    auto it = slots_.find(buffer);
    if (it != slots_.end()) {
        drop_wrapper(*it->second);
        slots_.erase(it);
    }
    buffer->owner_ = nullptr;
}

uint16_t StreamEngine::local_port() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_ && ARV_IS_GV_STREAM(stream_) ? arv_gv_stream_get_port(ARV_GV_STREAM(stream_)) : 0;
}

std::string StreamEngine::local_address() const
{
    if (!ARV_IS_GV_DEVICE(device_->device()))
        return {};
    GSocketAddress* address = arv_gv_device_get_interface_address(ARV_GV_DEVICE(device_->device()));
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
        return {};
    GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
    gchar* text = g_inet_address_to_string(inet);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

}  // namespace pvsim

// ---- stream ----------------------------------------------------------------

PvStream::PvStream(pvsim::StreamEngine* engine) : engine_(engine) {}

PvStream::~PvStream() { delete engine_; }

PvStream* PvStream::CreateAndOpen(const PvString& connection_id, PvResult* result)
{
    auto set = [&](PvResult::Code code) {
        if (result)
            *result = code;
    };
    std::shared_ptr<pvsim::SimDevice> device = pvsim::SimDevice::find(connection_id.str());
    if (!device || device->control_lost()) {
        set(PvResult::NOT_FOUND);
        return nullptr;
    }
    GError* error = nullptr;
    ArvStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        stream = arv_device_create_stream(device->device(), nullptr, nullptr, &error);
    }
    if (!stream) {
        set(error ? pvarvi::report(error, "open stream of", connection_id.str()) : PvResult::GENERIC_ERROR);
        return nullptr;
    }
    set(PvResult::OK);
    // The engine shares ownership of the device, so the device stays alive as long as the stream
    // does.
    auto* engine = new pvsim::StreamEngine(device, stream);
    if (ARV_IS_GV_STREAM(stream))
        return new PvStreamGEV(engine);
    return new PvStreamU3V(engine);
}

void PvStream::Free(PvStream* stream) { delete stream; }

bool PvStream::IsOpen() const { return engine_->open(); }

PvResult PvStream::Close()
{
    if (!engine_->open())
        return PvResult::NOT_CONNECTED;
    engine_->close();
    return PvResult::OK;
}

uint32_t PvStream::GetQueuedBufferMaximum() { return engine_->maximum(); }

PvResult PvStream::QueueBuffer(PvBuffer* buffer) { return engine_->queue(buffer); }

PvResult PvStream::RetrieveBuffer(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms)
{
    return engine_->retrieve(buffer, operation_result, timeout_ms);
}

PvResult PvStream::AbortQueuedBuffers()
{
    if (!engine_->open())
        return PvResult::NOT_CONNECTED;
    engine_->abort();
    return PvResult::OK;
}

uint32_t PvStream::GetQueuedBufferCount() { return engine_->held(); }

PvString PvStreamGEV::GetLocalIPAddress() { return PvString(engine().local_address()); }

uint16_t PvStreamGEV::GetLocalPort() { return engine().local_port(); }
