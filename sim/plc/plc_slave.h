#pragma once
// A Modbus RTU slave on a pseudo-terminal, built on libmodbus's own server
// side: the program opens device_path() as its serial device. It serves on a
// thread of its own, because the master blocks in every write.

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PlcSlave {
public:
    enum class Mode {
        normal,   // answers like the real PLC
        silent,   // unplugged: whatever arrives is lost, nothing is answered
        corrupt,  // executes the write but the reply's CRC is wrong
    };

    struct CoilWrite {
        int coil;
        int value;  // 0 or 1
        std::chrono::steady_clock::time_point time;  // when the request was complete
        Mode mode;  // how it was answered
    };

    explicit PlcSlave(int slave_address = 16);
    ~PlcSlave();
    PlcSlave(const PlcSlave&) = delete;
    PlcSlave& operator=(const PlcSlave&) = delete;

    // Called on the serving thread for every recorded write; set before start().
    void set_write_observer(std::function<void(const CoilWrite&)> observer);

    // Creates the pty pair and starts serving. 0 on success, -1 on failure.
    int start();
    // Idempotent; returns once the serving thread has ended.
    void stop();

    const std::string& device_path() const { return device_path_; }

    void set_mode(Mode mode) { mode_.store(mode); }
    Mode mode() const { return mode_.load(); }

    std::vector<CoilWrite> writes() const;
    void clear_writes();

private:
    modbus_t* new_context() const;
    void serve();
    void drop_input();
    void answer(const uint8_t* request, int length);
    void record(const uint8_t* request, int length, Mode mode);
    void release();

    const int slave_address_;
    std::function<void(const CoilWrite&)> observer_;
    std::string device_path_;
    int line_fd_ = -1;      // pty master: our end of the serial line
    int terminal_fd_ = -1;  // pty slave, held open so the line never hangs up
    int wake_fds_[2] = {-1, -1};
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::thread thread_;
    std::atomic<Mode> mode_{Mode::normal};
    mutable std::mutex writes_mutex_;
    std::vector<CoilWrite> writes_;
};
