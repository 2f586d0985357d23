#pragma once
// The run of the simulated plant, on a thread of its own. It waits for the
// classifier and the lower machine, takes the spectral references through the
// program's own buttons (dark view, then the white tile, then the belt), then
// sorts through the monitor's commands for the set time with a progress line a
// second (or leaves the machine to the operator), and ends through the
// monitor: stop, drain, lamp time, power-off. SIGINT and SIGTERM end the run
// the same way, early. Left to the operator, a digit typed at the terminal is
// sent as the monitor's command, a fault's name as that fault. The faults of
// --faults fall due by the seconds since sorting first started; what they
// leave broken is mended before the run ends. Widgets are touched on the GUI
// thread only.

#include "gui_caller.h"
#include "plant_faults.h"
#include "plant_options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class PeerProcess;
class PlantPeers;
class Widget;

class PlantDriver {
public:
    // On the GUI thread. The caller blocks SIGINT and SIGTERM in every thread
    // first; the driver takes them through a signalfd.
    PlantDriver(Widget& widget, PeerProcess& monitor, PlantOptions options, std::string maps_path);
    ~PlantDriver();

    // Asked while waiting for the classifier to link: true once it is gone.
    void watch_classifier(std::function<bool()> ended) { classifier_ended_ = std::move(ended); }
    // The peers the faults act on; without them no fault runs.
    void use_peers(PlantPeers& peers);
    void start();
    // The program's event loop has ended: every wait gives up.
    void program_ended() { ended_ = true; }
    void join();

    // After join().
    bool ok() const { return ok_; }
    double belt_seconds() const { return belt_seconds_; }
    std::optional<uint32_t> monitor_lamp_seconds() const { return lamp_; }
    // Camera lines due while no buffer was queued, counted from the monitor's
    // "started" to its "stopped" (the reference captures are not sorting).
    uint64_t spectral_lines_lost() const { return lost_.spectral; }
    uint64_t rgb_lines_lost() const { return lost_.rgb; }
    // The process's resident memory after each second of sorting.
    const std::vector<uint64_t>& resident_kib() const { return resident_kib_; }
    // When each run of sorting stopped (the monitor heard it; CLOCK_MONOTONIC).
    const std::vector<int64_t>& stop_ns() const { return stop_ns_; }

    // Where the belt stands when the launcher starts sorting (RGB lines).
    static constexpr int64_t sorting_start_line = 16384;

private:
    enum class Outcome { done, timed_out, interrupted, ended };
    struct LostLines {
        uint64_t spectral = 0, rgb = 0;
    };
    static LostLines cameras_lost_lines();
    LostLines lost_while_sorting() const;

    void run();
    bool prepare();
    bool take_reference(bool black);
    bool sort_for(int seconds);
    void start_the_belt_at_its_line();
    void stay_with_operator();
    bool finish();
    bool drain_maps();

    // Reads the monitor's lines and the signals until done() holds or the
    // time-out (-1: none) passes.
    Outcome wait_until(const std::function<bool()>& done, int timeout_ms, bool interruptible = true);
    void pump(int timeout_ms);
    void on_monitor_line(const std::string& line);
    void read_operator_input();
    void run_due_faults();
    void run_fault(const FaultStep& step);
    // What the faults left broken, mended so the run can end as usual.
    void mend_faults();
    bool command(char digit);
    bool gui_check(const std::function<bool(Widget&)>& check, int timeout_ms = 30000);
    void progress(double seconds);
    // The sorting page's label as the operator sees it, said when it changes.
    void say_label();
    uint64_t maps_received() const;

    Widget& widget_;
    PeerProcess& monitor_;
    const PlantOptions options_;
    const std::string maps_path_;
    GuiCaller gui_;
    std::function<bool()> classifier_ended_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int signal_fd_ = -1;

    // The driver thread's alone.
    bool interrupted_ = false;
    bool operator_input_ = false;    // --stay: digits typed at the terminal go to the monitor
    std::string typed_;
    bool sorting_ = false;
    int starts_ = 0;
    int stops_ = 0;
    bool going_down_ = false;
    bool connected_ = false;         // the program connected to the monitor
    double started_at_ = 0;
    double belt_seconds_ = 0;
    std::optional<uint32_t> lamp_;
    LostLines lost_;                 // over the runs that have ended
    LostLines lost_at_start_;
    std::vector<uint64_t> resident_kib_;
    std::vector<int64_t> stop_ns_;
    std::string label_said_;
    int label_shots_ = 0;
    std::unique_ptr<FaultContext> faults_;
    size_t next_fault_ = 0;
    int faults_run_ = 0;
    bool finishing_ = false;         // no fault runs once the run ends
    std::optional<std::chrono::steady_clock::time_point> first_start_;
    bool ok_ = false;
};
