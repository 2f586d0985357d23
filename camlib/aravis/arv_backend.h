#pragma once
// Inside the Aravis backend. The library headers name the objects behind a
// device handle and a stream handle pvsim::SimDevice and pvsim::StreamEngine;
// here they hold an Aravis device and an Aravis stream.

#include <arv.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PvAravis.h"
#include "PvBuffer.h"
#include "PvResult.h"

namespace pvarvi {

// Aravis's device list is process-wide and not safe to update and read
// from two threads at once.
std::mutex& list_mutex();
// Set when a device took a new address: Aravis's list still has the old one.
std::atomic<bool>& list_stale();

PvResult::Code force_ip(const std::string& mac, const std::string& ip, const std::string& mask,
                        const std::string& gateway);

// Every failed call is one console line, so what Aravis said is not lost.
PvResult::Code report(GError* error, const char* what, const std::string& name);

// One console line, written whole.
void console(const std::string& line);

// The MTU of the interface the device is reached through; 0 when unknown.
uint32_t interface_mtu(ArvGvDevice* device);

// Says once per process, at the first discovery or stream, which way streams
// come in (see stream_path_line); a stream's frame that does not fit the UDP
// receive buffer is said at its stream.
void say_stream_path(uint64_t payload);

}  // namespace pvarvi

namespace pvsim {

class SimDevice {
public:
    SimDevice(ArvDevice* device, std::string connection_id);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    ArvDevice* device() const { return device_; }
    const std::string& connection_id() const { return connection_id_; }
    // Every GenICam access goes through this lock: the GUI thread and the
    // capture threads both reach the device.
    std::mutex& mutex() { return mutex_; }
    bool control_lost() const { return lost_.load(); }
    // A camera that let an access time out is taken as lost at once: every
    // later access would wait out Aravis's retries again.
    void mark_lost();

    // The open device whose connection ID (its MAC) matches, if any.
    static std::shared_ptr<SimDevice> find(const std::string& connection_id);
    static void add(const std::shared_ptr<SimDevice>& device);

private:
    static void on_control_lost(ArvDevice*, gpointer self);

    ArvDevice* device_;
    std::string connection_id_;
    std::mutex mutex_;
    std::atomic<bool> lost_{false};
    gulong handler_ = 0;
};

// The host end of one stream: Aravis's input and output queues, plus the
// buffers given back as aborted (Aravis keeps queued buffers when its
// stream thread stops, so the backend hands them back itself).
class StreamEngine {
public:
    StreamEngine(std::shared_ptr<SimDevice> device, ArvStream* stream);
    ~StreamEngine();

    bool open() const { return stream_ != nullptr; }
    void close();
    PvResult queue(PvBuffer* buffer);
    PvResult retrieve(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms);
    void abort();
    uint32_t held();
    void forget(PvBuffer* buffer);
    uint16_t local_port() const;
    std::string local_address() const;
    uint32_t maximum() const { return timing_.buffers; }

private:
    struct Slot {
        StreamEngine* engine;
        PvBuffer* buffer;
        ArvBuffer* arv = nullptr;      // the wrapper over the buffer's memory
        const void* wrapped = nullptr; // the memory and size it was made for
        size_t wrapped_size = 0;
        bool with_aravis = false;      // queued, being filled or filled
        bool releasing = false;        // the backend itself drops the wrapper
    };
    static void on_wrapper_gone(gpointer slot);
    void stop_thread_and_abort();
    guint device_packet_size() const;
    void follow_packet_size();
    void drop_wrapper(Slot& slot);
    void apply_timing(ArvStream* stream) const;
    // The stream, held, so a packet-size change that replaces it meanwhile
    // does not free it under the caller; release with g_object_unref.
    ArvStream* hold_stream();
    void report_counts(ArvStream* stream);

    std::shared_ptr<SimDevice> device_;
    ArvStream* stream_;
    // Recursive: dropping a wrapper runs its release callback at once.
    mutable std::recursive_mutex mutex_;
    std::map<PvBuffer*, std::unique_ptr<Slot>> slots_;
    // Wrappers Aravis did not give back: their slots live as long as the stream.
    std::vector<std::unique_ptr<Slot>> orphans_;
    std::deque<PvBuffer*> aborted_;
    bool thread_running_ = true;
    // Aravis lays a frame's packets out by the packet size the stream was
    // made with; a stream made before the size was negotiated is made anew.
    guint packet_size_ = 0;
    bool check_packet_size_ = true;   // at the first buffer of each start
    pvarv::StreamTiming timing_;
    // Aravis's counts as last said on the console, and when.
    uint64_t said_missing_ = 0, said_resent_ = 0, said_underruns_ = 0;
    int64_t said_at_us_ = 0;
};

}  // namespace pvsim
