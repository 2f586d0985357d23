#include "PvAravis.h"
#include "PvDevice.h"
#include "PvGenParameter.h"
#include "arv_backend.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace pvarvi {

// A function-local static is built on first use, so code that runs during static initialization of
// another file can already lock it.
std::mutex& list_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<bool>& list_stale()
{
    static std::atomic<bool> stale{false};
    return stale;
}

uint32_t interface_mtu(ArvGvDevice* device)
{
    GSocketAddress* local = arv_gv_device_get_interface_address(device);
    if (!local || !G_IS_INET_SOCKET_ADDRESS(local))
        return 0;
    GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local));
    if (g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4)
        return 0;
    in_addr address{};
    std::memcpy(&address, g_inet_address_to_bytes(inet), sizeof address);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    std::string name;
    for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr)
            name = i->ifa_name;
    ::freeifaddrs(list);
    if (name.empty() || name.size() >= IFNAMSIZ)
        return 0;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = s >= 0 && ::ioctl(s, SIOCGIFMTU, &request) == 0;
    if (s >= 0)
        ::close(s);
    return ok && request.ifr_mtu > 0 ? uint32_t(request.ifr_mtu) : 0;
}

void console(const std::string& line)
{
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

namespace {

bool effective_net_raw()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> 13) & 1;   // CAP_NET_RAW
    return false;
}

uint64_t rmem_max()
{
    std::ifstream in("/proc/sys/net/core/rmem_max");
    uint64_t value = 0;
    in >> value;
    return value;
}

}  // namespace

void say_stream_path(uint64_t payload)
{
    static std::once_flag once;
    static bool net_raw = false;
    static uint64_t limit = 0;
    std::call_once(once, [] {
        net_raw = effective_net_raw();
        limit = rmem_max();
        console(pvarv::stream_path_line(net_raw, limit, 0));
    });
    // A camera whose frame does not fit the receive buffer is named.
    if (!net_raw && payload > limit)
        console(pvarv::stream_path_line(net_raw, limit, payload));
}

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null error
// means success, which lets callers pass on whatever the Aravis call left behind.
PvResult::Code report(GError* error, const char* what, const std::string& name)
{
    if (!error)
        return PvResult::OK;
    const std::string line = std::string("*** aravis: ") + what + " " + name + ": " +
                             (error->message ? error->message : "") + " ***\n";
    // The line is put together first and written in one call, so that messages from several
    // threads do not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Error codes are unique only within their domain, so both are compared, and this has to
    // happen before the error is freed.
    const bool missing = error->domain == arv_device_error_quark() &&
                         error->code == ARV_DEVICE_ERROR_FEATURE_NOT_FOUND;
    g_error_free(error);
    return missing ? PvResult::NOT_FOUND : PvResult::GENERIC_ERROR;
}

}  // namespace pvarvi

namespace pvsim {

namespace {

std::mutex registry_mutex;
// Weak references: the registry finds open devices but does not keep them open. Guarded by
// registry_mutex.
std::vector<std::weak_ptr<SimDevice>> registry;

}  // namespace

// Takes over the caller's reference to the device. The signal handler gets a bare pointer to this
// object, which is why copying is ruled out and the destructor has to disconnect it.
SimDevice::SimDevice(ArvDevice* device, std::string connection_id)
    : device_(device), connection_id_(std::move(connection_id))
{
    handler_ = g_signal_connect(device_, "control-lost", G_CALLBACK(on_control_lost), this);
}

SimDevice::~SimDevice()
{
    // Disconnected before the reference is dropped: someone else may still hold the Aravis device,
    // and a later signal would reach a destroyed object.
    g_signal_handler_disconnect(device_, handler_);
    g_object_unref(device_);
}

void SimDevice::on_control_lost(ArvDevice*, gpointer self) { static_cast<SimDevice*>(self)->mark_lost(); }

void SimDevice::mark_lost()
{
    if (!lost_.exchange(true))
        pvarvi::console("*** aravis: control of " + connection_id_ + " lost ***");
}

std::shared_ptr<SimDevice> SimDevice::find(const std::string& connection_id)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (const auto& weak : registry)
        if (auto device = weak.lock())
            if (pvarv::same_mac(device->connection_id(), connection_id) || device->connection_id() == connection_id)
                return device;
    return nullptr;
}

void SimDevice::add(const std::shared_ptr<SimDevice>& device)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Expired entries are left out on each add, so repeated reconnects do not make the list grow.
    std::vector<std::weak_ptr<SimDevice>> live;
    for (const auto& weak : registry)
        if (!weak.expired())
            live.push_back(weak);
    live.push_back(device);
    registry.swap(live);
}

}  // namespace pvsim

namespace {

void set(PvResult* result, PvResult::Code code)
{
    if (result)
        *result = code;
}

enum class Kind { none, integer, real, enumeration, boolean, command };

// The order matters: Aravis enumeration nodes also implement the integer interface and would pass
// for integers if that test came first. Nodes of other types, such as strings, count as none and
// are reported as not found.
Kind kind_of(ArvGcNode* node)
{
    if (!node)
        return Kind::none;
    if (ARV_IS_GC_ENUMERATION(node))
        return Kind::enumeration;
    if (ARV_IS_GC_COMMAND(node))
        return Kind::command;
    if (ARV_IS_GC_BOOLEAN(node))
        return Kind::boolean;
    if (ARV_IS_GC_FLOAT(node))
        return Kind::real;
    if (ARV_IS_GC_INTEGER(node))
        return Kind::integer;
    return Kind::none;
}

// Runs `access` on the device's GenICam under its lock, once the feature is
// known to be of the kind asked for.
template <typename Access>
PvResult feature(PvDevice* device, const std::string& name, Kind kind, const char* what, Access access)
{
    if (!device->IsConnected())
        return PvResult::NOT_CONNECTED;
    pvsim::SimDevice& sim = device->sim();
    // Each call to a camera that is gone would wait out Aravis's retries.
    if (sim.control_lost())
        return PvResult::NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(sim.mutex());
    const Kind found = kind_of(arv_device_get_feature(sim.device(), name.c_str()));
    if (found == Kind::none)
        return PvResult::NOT_FOUND;
    if (found != kind)
        return PvResult::INVALID_PARAMETER;
    GError* error = nullptr;
    access(sim.device(), name.c_str(), &error);
    const bool timed_out = error && error->domain == arv_device_error_quark() && error->code == ARV_DEVICE_ERROR_TIMEOUT;
    const PvResult::Code code = pvarvi::report(error, what, name);
    if (timed_out) {
        sim.mark_lost();
        return PvResult::NOT_CONNECTED;
    }
    return code;
}

// Leaves `value` as it was unless the camera answered.
template <typename Value, typename Get>
PvResult read_feature(PvDevice* device, const std::string& name, Kind kind, Value& value, Get get)
{
    return feature(device, name, kind, "read", [&](ArvDevice* d, const char* n, GError** e) {
        // The value goes through a local because Aravis returns something even on failure; the
        // error pointer alone tells whether it counts. The assignment also converts, as from
        // gboolean to bool.
        const auto v = get(d, n, e);
        if (!*e)
            value = v;
    });
}

template <typename Value, typename Set>
PvResult write_feature(PvDevice* device, const std::string& name, Kind kind, Value value, Set set)
{
    return feature(device, name, kind, "write", [&](ArvDevice* d, const char* n, GError** e) { set(d, n, value, e); });
}

}  // namespace

// ---- device ----------------------------------------------------------------

PvDevice::PvDevice(std::shared_ptr<pvsim::SimDevice> sim) : sim_(std::move(sim)) { connected_ = true; }

PvDevice::~PvDevice() = default;

bool PvDevice::LinkLost() const { return sim_ && sim_->control_lost(); }

PvDevice* PvDevice::CreateAndConnect(const PvDeviceInfo* info, PvResult* result)
{
    if (!info) {
        set(result, PvResult::INVALID_PARAMETER);
        return nullptr;
    }
    const std::string id = info->GetConnectionID().str();
    GError* error = nullptr;
    ArvDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(pvarvi::list_mutex());
        // Aravis opens a device at the address its list holds.
        if (pvarvi::list_stale().exchange(false))
            arv_update_device_list();
        device = arv_open_device(id.c_str(), &error);
    }
    if (!device) {
        set(result, error ? pvarvi::report(error, "connect to", id) == PvResult::NOT_FOUND ? PvResult::NOT_FOUND
                                                                                        : PvResult::NOT_CONNECTED
                          : PvResult::NOT_CONNECTED);
        return nullptr;
    }
    // Aravis opens a camera that another program controls all the same, and
    // every write then times out: give it up at once and say who holds it.
    if (ARV_IS_GV_DEVICE(device) && !arv_gv_device_is_controller(ARV_GV_DEVICE(device))) {
        guint32 ip = 0, port = 0;
        arv_device_read_register(device, pvarv::primary_application_ip_register, &ip, nullptr);
        arv_device_read_register(device, pvarv::primary_application_port_register, &port, nullptr);
        pvarvi::console(pvarv::held_line(id, ip, port));
        g_object_unref(device);
        set(result, PvResult::ACCESS_DENIED);
        return nullptr;
    }
    auto sim = std::make_shared<pvsim::SimDevice>(device, id);
    pvsim::SimDevice::add(sim);
    set(result, PvResult::OK);
    if (ARV_IS_GV_DEVICE(device))
        return new PvDeviceGEV(sim);
    return new PvDeviceU3V(sim);
}

void PvDevice::Free(PvDevice* device) { delete device; }

// Returns 0 when the feature cannot be read, so callers should take 0 as "unknown".
int64_t PvDevice::GetPayloadSize()
{
    int64_t size = 0;
    if (!parameters_.GetIntegerValue("PayloadSize", size).IsOK())
        return 0;
    return size;
}

// The stream channel itself is opened with the stream; these lock and
// unlock the transport parameters where the camera has them.
PvResult PvDevice::StreamEnable(uint32_t)
{
    if (!connected_)
        return PvResult::NOT_CONNECTED;
    // A camera without the feature still gives OK. A write the camera refuses shows only as
    // report()'s console line, not in the result.
    if (parameters_.GetInteger("TLParamsLocked"))
        parameters_.SetIntegerValue("TLParamsLocked", 1);
    return PvResult::OK;
}

PvResult PvDevice::StreamDisable(uint32_t)
{
    if (!connected_)
        return PvResult::NOT_CONNECTED;
    if (parameters_.GetInteger("TLParamsLocked"))
        parameters_.SetIntegerValue("TLParamsLocked", 0);
    return PvResult::OK;
}

// Only the flag changes: feature calls are refused from here on, while the Aravis device stays
// open. A second call returns NOT_CONNECTED.
PvResult PvDevice::Disconnect()
{
    // Control is given up when the last handle on the Aravis device goes.
    return connected_.exchange(false) ? PvResult::OK : PvResult::NOT_CONNECTED;
}

PvResult PvDeviceGEV::SetIPConfiguration(const PvString& mac, const PvString& ip, const PvString& mask,
                                         const PvString& gateway)
{
    const PvResult::Code code = pvarvi::force_ip(mac.str(), ip.str(), mask.str(), gateway.str());
    // Set only after success; the next CreateAndConnect then looks for the camera at its new
    // address.
    if (code == PvResult::OK)
        pvarvi::list_stale() = true;
    return code;
}

PvResult PvDeviceGEV::NegotiatePacketSize(uint32_t, uint32_t default_size)
{
    if (!IsConnected())
        return PvResult::NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(sim().mutex());
    GError* error = nullptr;
    ArvGvDevice* gv = ARV_GV_DEVICE(sim().device());
    const guint tested = arv_gv_device_auto_packet_size(gv, &error);
    if (!error) {
        const uint32_t mtu = pvarvi::interface_mtu(gv);
        GError* ignored = nullptr;
        const gint64 increment = arv_device_get_integer_feature_increment(sim().device(), "GevSCPSPacketSize", &ignored);
        g_clear_error(&ignored);
        const uint32_t size = pvarv::packet_size_within(tested, mtu, increment > 0 ? uint32_t(increment) : 0);
        if (size != tested) {
            arv_gv_device_set_packet_size(gv, gint(size), &error);
            if (error)
                return pvarvi::report(error, "set packet size of", sim().connection_id());
        }
        pvarvi::console(pvarv::packet_size_line(sim().connection_id(), size, mtu));
        return PvResult::OK;
    }
    const PvResult::Code code = pvarvi::report(error, "negotiate packet size of", sim().connection_id());
    if (default_size > 0) {
        GError* fallback = nullptr;
        arv_gv_device_set_packet_size(ARV_GV_DEVICE(sim().device()), gint(default_size), &fallback);
        return pvarvi::report(fallback, "set packet size of", sim().connection_id());
    }
    return code;
}

PvResult PvDeviceGEV::SetStreamDestination(const PvString& ip, uint16_t port, uint32_t channel)
{
    if (!IsConnected())
        return PvResult::NOT_CONNECTED;
    in_addr address;
    // inet_pton returns 1 only for a valid dotted IPv4 address; host names are refused.
    if (ip.IsNull() || inet_pton(AF_INET, ip.GetAscii(), &address) != 1)
        return PvResult::INVALID_PARAMETER;
    // Stream channel registers: host port at 0x0d00, destination at 0x0d18,
    // 0x40 apart per channel.
    std::lock_guard<std::mutex> lock(sim().mutex());
    GError* error = nullptr;
    // inet_pton stores network byte order, while the register value is passed as a host integer,
    // hence ntohl. Channel 1 uses 0x0d58 for the address and 0x0d40 for the port.
    arv_device_write_register(sim().device(), 0x0d18 + 0x40 * channel, ntohl(address.s_addr), &error);
    // Skipped after a failed address write, so the first error is the one reported. If this write
    // fails, the new address stays in place.
    if (!error)
        arv_device_write_register(sim().device(), 0x0d00 + 0x40 * channel, port, &error);
    return pvarvi::report(error, "set stream destination of", sim().connection_id());
}

// ---- features --------------------------------------------------------------

PvResult PvGenInteger::GetValue(int64_t& value) const
{
    return read_feature(device_, name_, Kind::integer, value, arv_device_get_integer_feature_value);
}

PvResult PvGenInteger::SetValue(int64_t value)
{
    return write_feature(device_, name_, Kind::integer, gint64(value), arv_device_set_integer_feature_value);
}

PvResult PvGenFloat::GetValue(double& value) const
{
    return read_feature(device_, name_, Kind::real, value, arv_device_get_float_feature_value);
}

PvResult PvGenFloat::SetValue(double value)
{
    return write_feature(device_, name_, Kind::real, value, arv_device_set_float_feature_value);
}

PvResult PvGenEnum::GetValue(PvString& value) const
{
    return read_feature(device_, name_, Kind::enumeration, value, [](ArvDevice* d, const char* n, GError** e) {
        // A null string becomes an empty one. The PvString is made inside the callback, while the
        // device lock is still held.
        const char* v = arv_device_get_string_feature_value(d, n, e);
        return PvString(v ? v : "");
    });
}

PvResult PvGenEnum::SetValue(const PvString& value)
{
    // The bare character pointer is enough because the write completes within this statement,
    // while the string is alive.
    return write_feature(device_, name_, Kind::enumeration, value.str().c_str(), arv_device_set_string_feature_value);
}

PvResult PvGenBoolean::GetValue(bool& value) const
{
    return read_feature(device_, name_, Kind::boolean, value, arv_device_get_boolean_feature_value);
}

PvResult PvGenBoolean::SetValue(bool value)
{
    return write_feature(device_, name_, Kind::boolean, gboolean(value), arv_device_set_boolean_feature_value);
}

PvResult PvGenCommand::Execute()
{
    return feature(device_, name_, Kind::command, "execute", [&](ArvDevice* d, const char* n, GError** e) {
        arv_device_execute_command(d, n, e);
    });
}

// Returns null for a null name, a closed device or a feature of no supported kind. The returned
// parameter belongs to this array, so callers must not delete it.
PvGenParameter* PvGenParameterArray::Get(const PvString& name)
{
    if (name.IsNull() || !device_->IsConnected())
        return nullptr;
    const std::string& key = name.str();
    Kind kind;
    {
        // This lock is released before mutex_ is taken. The two are never nested here, so they
        // cannot deadlock against code that takes them in the other order.
        std::lock_guard<std::mutex> lock(device_->sim().mutex());
        kind = kind_of(arv_device_get_feature(device_->sim().device(), key.c_str()));
    }
    if (kind == Kind::none)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // The first request for a name inserts an empty entry, which the switch fills; later requests
    // get the same object. Kind::none has already returned, so no entry stays empty.
    std::unique_ptr<PvGenParameter>& p = parameters_[key];
    if (!p) {
        switch (kind) {
        case Kind::integer: p = std::make_unique<PvGenInteger>(device_, key); break;
        case Kind::real: p = std::make_unique<PvGenFloat>(device_, key); break;
        case Kind::enumeration: p = std::make_unique<PvGenEnum>(device_, key); break;
        case Kind::boolean: p = std::make_unique<PvGenBoolean>(device_, key); break;
        case Kind::command: p = std::make_unique<PvGenCommand>(device_, key); break;
        case Kind::none: break;
        }
    }
    return p.get();
}

// The typed getters give null both for a missing feature and for one of another kind: GetInteger
// on a float feature finds a PvGenFloat, and the cast fails.
PvGenInteger* PvGenParameterArray::GetInteger(const PvString& name) { return dynamic_cast<PvGenInteger*>(Get(name)); }
PvGenFloat* PvGenParameterArray::GetFloat(const PvString& name) { return dynamic_cast<PvGenFloat*>(Get(name)); }
PvGenEnum* PvGenParameterArray::GetEnum(const PvString& name) { return dynamic_cast<PvGenEnum*>(Get(name)); }
PvGenBoolean* PvGenParameterArray::GetBoolean(const PvString& name) { return dynamic_cast<PvGenBoolean*>(Get(name)); }
PvGenCommand* PvGenParameterArray::GetCommand(const PvString& name) { return dynamic_cast<PvGenCommand*>(Get(name)); }

// The by-name helpers answer NOT_FOUND whenever the getter gives null, so a wrong kind or a closed
// device looks the same as a missing feature. Other codes come from the access itself.
PvResult PvGenParameterArray::GetIntegerValue(const PvString& name, int64_t& value)
{
    PvGenInteger* p = GetInteger(name);
    return p ? p->GetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::GetFloatValue(const PvString& name, double& value)
{
    PvGenFloat* p = GetFloat(name);
    return p ? p->GetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::GetEnumValue(const PvString& name, PvString& value)
{
    PvGenEnum* p = GetEnum(name);
    return p ? p->GetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::GetBooleanValue(const PvString& name, bool& value)
{
    PvGenBoolean* p = GetBoolean(name);
    return p ? p->GetValue(value) : PvResult::NOT_FOUND;
}

// The connection and kind are checked again inside SetValue, so a device closed after the lookup
// yields NOT_CONNECTED.
PvResult PvGenParameterArray::SetIntegerValue(const PvString& name, int64_t value)
{
    PvGenInteger* p = GetInteger(name);
    return p ? p->SetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::SetFloatValue(const PvString& name, double value)
{
    PvGenFloat* p = GetFloat(name);
    return p ? p->SetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::SetEnumValue(const PvString& name, const PvString& value)
{
    PvGenEnum* p = GetEnum(name);
    return p ? p->SetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::SetBooleanValue(const PvString& name, bool value)
{
    PvGenBoolean* p = GetBoolean(name);
    return p ? p->SetValue(value) : PvResult::NOT_FOUND;
}

PvResult PvGenParameterArray::ExecuteCommand(const PvString& name)
{
    PvGenCommand* p = GetCommand(name);
    return p ? p->Execute() : PvResult::NOT_FOUND;
}
