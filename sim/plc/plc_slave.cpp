#include "plc_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

static int make_raw(int fd)
{
    termios tios;
    if (tcgetattr(fd, &tios) == -1)
        return -1;
    cfmakeraw(&tios);
    tios.c_lflag &= ~(ECHO | ECHONL);
    return tcsetattr(fd, TCSANOW, &tios);
}

static int set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags == -1 ? -1 : fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

PlcSlave::PlcSlave(int slave_address) : slave_address_(slave_address) {}

PlcSlave::~PlcSlave()
{
    stop();
}

void PlcSlave::set_write_observer(std::function<void(const CoilWrite&)> observer)
{
    observer_ = std::move(observer);
}

int PlcSlave::start()
{
    if (thread_.joinable())
        return -1;
    if (openpty(&line_fd_, &terminal_fd_, nullptr, nullptr, nullptr) == -1) {
        line_fd_ = terminal_fd_ = -1;
        return -1;
    }
    char name[PATH_MAX];
    // Echo would hand our own replies back to us as requests: raw on both
    // ends before the path is given out.
    if (set_cloexec(line_fd_) == -1 || set_cloexec(terminal_fd_) == -1
        || make_raw(terminal_fd_) == -1 || make_raw(line_fd_) == -1
        || ptsname_r(line_fd_, name, sizeof name) != 0 || pipe2(wake_fds_, O_CLOEXEC) == -1) {
        release();
        return -1;
    }
    device_path_ = name;

    ctx_ = new_context();
    mapping_ = modbus_mapping_new(0x10000, 0, 0, 0);
    if (ctx_ == nullptr || mapping_ == nullptr) {
        release();
        return -1;
    }
    thread_ = std::thread(&PlcSlave::serve, this);
    return 0;
}

// Never connected: the context only borrows our end of the line.
modbus_t* PlcSlave::new_context() const
{
    modbus_t* ctx = modbus_new_rtu(device_path_.c_str(), 9600, 'N', 8, 1);
    if (ctx != nullptr
        && (modbus_set_slave(ctx, slave_address_) == -1 || modbus_set_socket(ctx, line_fd_) == -1)) {
        modbus_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

void PlcSlave::stop()
{
    if (thread_.joinable()) {
        const char wake = 'q';
        while (write(wake_fds_[1], &wake, 1) == -1 && errno == EINTR) {
        }
        thread_.join();
    }
    release();
}

void PlcSlave::release()
{
    if (ctx_ != nullptr)
        modbus_free(ctx_);  // not modbus_close: the descriptor is ours
    ctx_ = nullptr;
    if (mapping_ != nullptr)
        modbus_mapping_free(mapping_);
    mapping_ = nullptr;
    for (int* fd : {&line_fd_, &terminal_fd_, &wake_fds_[0], &wake_fds_[1]}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

std::vector<PlcSlave::CoilWrite> PlcSlave::writes() const
{
    std::lock_guard<std::mutex> lock(writes_mutex_);
    return writes_;
}

void PlcSlave::clear_writes()
{
    std::lock_guard<std::mutex> lock(writes_mutex_);
    writes_.clear();
}

void PlcSlave::serve()
{
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        pollfd fds[2] = {{line_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0) {
            // Hang-up or error without data: wait for the stop request a while
            // instead of spinning.
            poll(&fds[1], 1, 50);
            continue;
        }
        if (mode() == Mode::silent) {
            drop_input();
            continue;
        }
        // 0 for a frame to another slave, -1 for a broken one: neither is answered.
        const int length = modbus_receive(ctx_, request);
        if (length > 0) {
            answer(request, length);
        } else if (length == 0) {
            // After a frame to another slave libmodbus drops the next frame
            // as that slave's reply. On our point-to-point line the next
            // frame is the master's again, so start afresh.
            if (modbus_t* fresh = new_context()) {
                modbus_free(ctx_);
                ctx_ = fresh;
            }
        }
    }
}

void PlcSlave::drop_input()
{
    uint8_t bytes[256];
    while (read(line_fd_, bytes, sizeof bytes) == -1 && errno == EINTR) {
    }
}

void PlcSlave::answer(const uint8_t* request, int length)
{
    const Mode mode = this->mode();
    record(request, length, mode);
    if (mode == Mode::normal) {
        modbus_reply(ctx_, request, length, mapping_);
        return;
    }
    // Corrupt: a single-coil reply echoes the request, so that echo with a
    // damaged CRC is what the line carries back. Broadcasts get no reply.
    if (request[0] == MODBUS_BROADCAST_ADDRESS || length < 4 || length > MODBUS_RTU_MAX_ADU_LENGTH)
        return;
    if (length >= 8 && request[1] == MODBUS_FC_WRITE_SINGLE_COIL) {
        const int coil = (request[2] << 8) | request[3];
        const int raw = (request[4] << 8) | request[5];
        if (raw == 0xFF00 || raw == 0x0000)
            mapping_->tab_bits[coil] = raw == 0xFF00 ? 1 : 0;
    }
    uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
    std::copy(request, request + length, reply);
    reply[length - 1] ^= 0xFF;
    const uint8_t* next = reply;
    int left = length;
    while (left > 0) {
        const ssize_t n = write(line_fd_, next, left);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        next += n;
        left -= n;
    }
}

void PlcSlave::record(const uint8_t* request, int length, Mode mode)
{
    if (length < 8 || request[1] != MODBUS_FC_WRITE_SINGLE_COIL)
        return;
    const int raw = (request[4] << 8) | request[5];
    if (raw != 0xFF00 && raw != 0x0000)
        return;  // libmodbus answers these with an exception
    const CoilWrite write{(request[2] << 8) | request[3], raw == 0xFF00 ? 1 : 0,
                          std::chrono::steady_clock::now(), mode};
    {
        std::lock_guard<std::mutex> lock(writes_mutex_);
        writes_.push_back(write);
    }
    if (observer_)
        observer_(write);
}
