#include "plant_driver.h"

#include "camera/camera.h"
#include "memory_trend.h"
#include "monitor_lines.h"
#include "plant_console.h"
#include "peer_process.h"
#include "pipeline/frame_handoff.h"
#include "pipeline/frame_ring.h"
#include "pipeline/send_thread.h"
#include "pipeline/spectral_frames.h"
#include "plant_peers.h"
#include "screenshots.h"
#include "valve_map_file.h"
#include "widget.h"

#include "ui_widget.h"

#include "lamp_styles.h"

#include <PvSim.h>

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int start_timeout_ms = 60000;   // the PLC's automatic start alone takes 5 s
constexpr int stop_timeout_ms = 60000;
constexpr int step_timeout_ms = 30000;

int acquisition_starts(const std::string& mac)
{
    int n = 0;
    for (const pvsim::Event& e : pvsim::record(mac).of(pvsim::EventKind::Command))
        n += e.ok && e.name == "AcquisitionStart";
    return n;
}

}  // namespace

PlantDriver::PlantDriver(Widget& widget, PeerProcess& monitor, PlantOptions options, std::string maps_path)
    : widget_(widget), monitor_(monitor), options_(std::move(options)), maps_path_(std::move(maps_path))
{
}

PlantDriver::~PlantDriver()
{
    // Must precede join(): the operator's session has no time limit and would otherwise keep the
    // thread, and this destructor, waiting.
    ended_ = true;
    join();
}

void PlantDriver::use_peers(PlantPeers& peers)
{
    faults_.reset(new FaultContext{peers, [this](std::function<bool(Widget&)> call) { return gui_check(call, 60000); }});
}

void PlantDriver::start()
{
    thread_ = std::thread([this] { run(); });
}

void PlantDriver::join()
{
    if (thread_.joinable())
        thread_.join();
}

void PlantDriver::run()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // signalfd receives only blocked signals, so SIGINT and SIGTERM have to be blocked in the
    // program's threads beforehand; otherwise their default action ends the process.
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    bool ok = prepare();
    if (ok && options_.stay)
        stay_with_operator();
    else if (ok)
        ok = sort_for(options_.seconds);
    // finish() stands on the left so that it runs even when preparation or sorting failed.
    ok = finish() && ok;
    ok_ = ok;
    if (signal_fd_ >= 0)
        ::close(signal_fd_);
}

void PlantDriver::pump(int timeout_ms)
{
    pollfd fds[3] = {{monitor_.output_fd(), POLLIN, 0}, {signal_fd_, POLLIN, 0}, {operator_input_ ? 0 : -1, POLLIN, 0}};
    ::poll(fds, 3, timeout_ms);
    if (fds[2].revents)
        read_operator_input();
    signalfd_siginfo info;
    if (signal_fd_ >= 0 && ::read(signal_fd_, &info, sizeof info) == ssize_t(sizeof info) && !interrupted_) {
        interrupted_ = true;
        plant_say("interrupted: ending the run");
    }
    monitor_.read_available();
    while (auto line = monitor_.next_line())
        on_monitor_line(*line);
    run_due_faults();
}

void PlantDriver::run_due_faults()
{
    if (!first_start_ || !faults_ || finishing_)
        return;
    const double since = std::chrono::duration<double>(Clock::now() - *first_start_).count();
    while (next_fault_ < options_.faults.size() && options_.faults[next_fault_].at_seconds <= since)
        run_fault(options_.faults[next_fault_++]);
}

void PlantDriver::run_fault(const FaultStep& step)
{
    const PlantFault* fault = find_plant_fault(step.name);
    const std::string problem = fault_step_problem(step);
    if (!fault || !problem.empty() || !faults_) {
        plant_complain(faults_ ? problem : "no peers for the fault " + step.name);
        return;
    }
    ++faults_run_;
    plant_say("fault " + fault_step_text(step) + ": " + fault->shows);
    std::string error;
    if (!fault->act(step.argument, *faults_, &error))
        plant_complain("fault " + fault_step_text(step) + " not done: " + error);
}

void PlantDriver::mend_faults()
{
    finishing_ = true;
    for (size_t i = next_fault_; i < options_.faults.size(); ++i)
        plant_say("fault " + fault_step_text(options_.faults[i]) + " at " +
                  std::to_string(int(options_.faults[i].at_seconds)) + " s not run: the run ended first");
    if (!faults_)
        return;
    const auto mend = [this](const char* name, const char* argument = "") {
        plant_say(std::string("mended for the end of the run: ") + name + (*argument ? "=" : "") + argument);
        std::string error;
        if (!find_plant_fault(name)->act(argument, *faults_, &error))
            plant_complain(std::string(name) + " not done: " + error);
    };
    if (faults_->lower_gone || faults_->lower_late)
        mend("lower-back");
    if (faults_->classifier_stopped)
        mend("classifier-continued");
    for (const char* camera : {"rgb", "spectral"})
        if (pvsim::faults(camera[0] == 'r' ? pvsim::rgb_mac : pvsim::spectral_mac).link_lost)
            mend("camera-back", camera);
    if (faults_->monitor_gone) {
        mend("monitor-back");
        connected_ = false;
        if (wait_until([this] { return connected_; }, step_timeout_ms, false) != Outcome::done)
            plant_complain("the program did not connect to the new monitor");
    }
}

void PlantDriver::read_operator_input()
{
    char bytes[256];
    const ssize_t n = ::read(0, bytes, sizeof bytes);
    if (n <= 0) {
        operator_input_ = false;   // no terminal, or it closed
        return;
    }
    typed_.append(bytes, size_t(n));
    for (size_t end; (end = typed_.find('\n')) != std::string::npos;) {
        std::string line = typed_.substr(0, end);
        typed_.erase(0, end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.size() == 1 && line[0] >= '1' && line[0] <= '9') {
            plant_say(std::string("monitor: '") + line + "' from the operator");
            command(line[0]);
        } else if (!line.empty()) {
            const FaultStep step = parse_fault_command(line);
            if (find_plant_fault(step.name) && fault_step_problem(step).empty()) {
                run_fault(step);
                continue;
            }
            if (find_plant_fault(step.name))
                plant_say(fault_step_problem(step));
            std::string names;
            for (const PlantFault& f : plant_faults())
                names += " " + f.name + (f.argument.empty() ? "" : "=" + f.argument);
            plant_say("type a monitor command and Enter: 1 start sorting, 2 stop, 3 lamp time, 4 power off; or a "
                      "fault (sorter_plant --help says what each shows):" + names);
        }
    }
}

void PlantDriver::on_monitor_line(const std::string& line)
{
    const MonitorLine m = parse_monitor_line(line);
    if (m.kind == MonitorLine::Lamp) {
        lamp_ = m.lamp_seconds;
        plant_say("monitor: lamp time " + std::to_string(m.lamp_seconds) + " s");
        return;
    }
    if (m.kind == MonitorLine::Connected)
        connected_ = true;
    if (m.kind != MonitorLine::Message)
        return;
    switch (m.code) {
    case '1':
        if (!first_start_)
            first_start_ = Clock::now();
        lost_at_start_ = cameras_lost_lines();
        sorting_ = true;
        started_at_ = m.seconds;
        ++starts_;
        plant_say("monitor: sorting started");
        break;
    case '2':
        if (sorting_) {
            belt_seconds_ += m.seconds - started_at_;
            lost_ = lost_while_sorting();
            stop_ns_.push_back(int64_t(m.seconds * 1e9));
        }
        sorting_ = false;
        ++stops_;
        plant_say("monitor: sorting stopped");
        break;
    case '4':
        going_down_ = true;
        plant_say("monitor: the machine is going down");
        break;
    default:
        break;
    }
}

PlantDriver::LostLines PlantDriver::cameras_lost_lines()
{
    return {pvsim::record(pvsim::spectral_mac).lines_lost, pvsim::record(pvsim::rgb_mac).lines_lost};
}

PlantDriver::LostLines PlantDriver::lost_while_sorting() const
{
    if (!sorting_)
        return lost_;
    const LostLines now = cameras_lost_lines();
    // With 3 lines lost in earlier sorts, a baseline of 10 and a counter now at 14, the result is
    // 3 + 14 - 10 = 7.
    return {lost_.spectral + now.spectral - lost_at_start_.spectral, lost_.rgb + now.rgb - lost_at_start_.rgb};
}

// The condition is tested first, so it wins over an end, an interrupt or a time-out that happens
// at the same moment, and it is tested once even with a zero time-out. A negative timeout_ms means
// no deadline.
PlantDriver::Outcome PlantDriver::wait_until(const std::function<bool()>& done, int timeout_ms, bool interruptible)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return Outcome::done;
        if (ended_)
            return Outcome::ended;
        if (interruptible && interrupted_)
            return Outcome::interrupted;
        // Setting ended_ does not wake the poll, so no single wait is longer than 100 ms. A quiet
        // 250 ms wait polls for about 100, 100 and 50 ms.
        int slice = 100;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Outcome::timed_out;
            slice = int(std::min<int64_t>(left, slice));
        }
        pump(slice);
    }
}

// True means only that the line was written to the monitor process; callers wait for the effect
// separately.
bool PlantDriver::command(char digit)
{
    const std::string line = std::string("send ") + digit;
    if (!monitor_.send_line(line)) {
        plant_complain("the monitor does not take commands any more");
        return false;
    }
    return true;
}

// Runs check on the GUI thread and waits for its answer; should the program
// end first, the call is dropped unrun.
bool PlantDriver::gui_check(const std::function<bool(Widget&)>& check, int timeout_ms)
{
    struct Reply {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> value;
    };
    // Shared ownership, because after a time-out the posted call may still run and write its
    // answer when this function has returned. For the same reason, a check must not capture the
    // caller's locals by reference.
    auto reply = std::make_shared<Reply>();
    Widget* w = &widget_;
    gui_.post([w, check, reply] {
        // Runs outside the lock, so the waiting thread can still wake up and notice ended_ or the
        // deadline during a slow check.
        const bool value = check(*w);
        std::lock_guard<std::mutex> lock(reply->mutex);
        reply->value = value;
        reply->done.notify_all();
    });
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(reply->mutex);
    // Nothing notifies the condition variable when ended_ is set, hence the short waits.
    while (!reply->value && !ended_ && Clock::now() < deadline)
        reply->done.wait_for(lock, std::chrono::milliseconds(50));
    // A time-out or an end of the program reads the same as a check that answered false.
    return reply->value.value_or(false);
}

bool PlantDriver::prepare()
{
    plant_say("waiting for the classifier and the lower machine");
    bool gone = false;
    const auto linked = [this, &gone] {
        gone = classifier_ended_ && classifier_ended_();
        return gone || widget_.send_thread->classifier_connected();
    };
    if (wait_until(linked, options_.classifier_timeout * 1000) != Outcome::done || gone) {
        plant_complain(gone ? "the classifier ended before it linked (its complaint is above)"
                            : "the classifier did not link within " + std::to_string(options_.classifier_timeout) +
                                  " s (--classifier-timeout)");
        return false;
    }
    if (wait_until([this] { return gui_check([](Widget& w) { return w.lower_socket != nullptr; }, 1000); },
                   step_timeout_ms) != Outcome::done) {
        plant_complain("the lower machine did not connect");
        return false;
    }
    const bool references = take_reference(true) && take_reference(false);
    pvsim::set_view(belt::View::Belt);
    if (references)
        plant_say("references taken; the belt is under the cameras");
    return references;
}

bool PlantDriver::take_reference(bool black)
{
    // The view has to change before the click, or the capture would begin on the previous scene.
    pvsim::set_view(black ? belt::View::Dark : belt::View::WhiteTile);
    plant_say(black ? "black reference: the dark view, btn_black" : "white reference: the white tile, btn_white");
    const bool started = gui_check([black](Widget& w) {
        (black ? w.ui->btn_black : w.ui->btn_white)->click();
        return camera && camera->acquiring();
    });
    if (!started) {
        plant_complain(std::string("the ") + (black ? "black" : "white") + " reference capture did not start");
        return false;
    }
    // The capture ends itself after 36 lines at 100 lines a second.
    const auto finished = [this] {
        return gui_check([](Widget&) {
            return !camera->acquiring() && !camera->black_requested && !camera->white_requested;
        });
    };
    // Not interruptible: after Ctrl-C a running capture is still waited for, and the interrupt
    // takes effect at a later wait.
    if (wait_until(finished, step_timeout_ms, false) != Outcome::done) {
        plant_complain(std::string("the ") + (black ? "black" : "white") + " reference capture did not end");
        return false;
    }
    return true;
}

uint64_t PlantDriver::maps_received() const
{
    struct stat s;
    if (::stat(maps_path_.c_str(), &s) != 0)
        return 0;
    // Integer division leaves out a record that is only partly written.
    return uint64_t(s.st_size) / saved_valve_map_record_size;
}

void PlantDriver::say_label()
{
    auto label = std::make_shared<std::string>();
    const bool read = gui_check([label](Widget& w) {
        *label = w.ui->lab_info->text().replace('\n', ' ').toStdString();
        if (w.ui->lab_info->styleSheet() == lamp_yellow)
            *label += " (yellow)";
        return true;
    });
    if (!read || *label == label_said_)
        return;
    label_said_ = *label;
    plant_say("the label says " + *label);
    // A fault's run with screenshots: each state of the label, and the lamps
    // with it.
    if (faults_run_ > 0 && !options_.screenshots.empty()) {
        const QString dir = QString::fromStdString(options_.screenshots);
        const int n = ++label_shots_;
        gui_check([dir, n](Widget& w) {
            return save_part(w, 1, w.ui->lab_info, QDir(dir).filePath(QString("label-%1.png").arg(n))) &&
                   save_part(w, 0, w.ui->groupBox_8, QDir(dir).filePath(QString("lamps-%1.png").arg(n)));
        });
    }
}

void PlantDriver::progress(double seconds)
{
    const SendThread& x = *widget_.send_thread;
    const uint64_t dropped = (spectral_frames ? spectral_frames->ring().dropped_count() : 0) +
                             (rgb_frames ? rgb_frames->dropped_count() : 0);
    const LostLines lost_lines = lost_while_sorting();
    const uint64_t lost = lost_lines.spectral + lost_lines.rgb;
    resident_kib_.push_back(read_resident_kib());
    char text[260];
    std::snprintf(text, sizeof text,
                  "%3.0f s sorting: %llu frame pairs, %llu maps at the lower machine, %llu zero maps, "
                  "%llu frames dropped, %llu camera lines lost, %.1f MiB resident",
                  seconds, (unsigned long long)x.pairs_handled(), (unsigned long long)maps_received(),
                  (unsigned long long)x.zero_maps(), (unsigned long long)dropped, (unsigned long long)lost,
                  resident_kib_.back() / 1024.0);
    plant_say(text);
    say_label();
}

// The belt stands at sorting_start_line while the machine starts and runs
// once both cameras acquire, so a seed gives the same frames run after run
// however long the start took.
void PlantDriver::start_the_belt_at_its_line()
{
    const int spectral = acquisition_starts(pvsim::spectral_mac), rgb = acquisition_starts(pvsim::rgb_mac);
    const auto both = [&] {
        return acquisition_starts(pvsim::spectral_mac) > spectral && acquisition_starts(pvsim::rgb_mac) > rgb;
    };
    if (wait_until(both, start_timeout_ms) == Outcome::done)
        plant_say("the belt runs from line " + std::to_string(sorting_start_line));
    else if (!interrupted_ && !ended_)
        plant_complain("the cameras did not both start: the belt runs anyway");
    pvsim::encoder_start();
}

bool PlantDriver::sort_for(int seconds)
{
    pvsim::encoder_stop();
    pvsim::encoder_set_position(sorting_start_line);
    plant_say("monitor: start sorting ('1')");
    if (!command('1')) {
        pvsim::encoder_start();
        return false;
    }
    start_the_belt_at_its_line();
    switch (wait_until([this] { return starts_ > 0; }, start_timeout_ms)) {
    case Outcome::done:
        break;
    case Outcome::timed_out:
        plant_complain("sorting did not start");
        return false;
    default:
        return false;
    }
    const auto begin = Clock::now();
    bool shots_due = !options_.screenshots.empty();
    for (int s = 1; s <= seconds; ++s) {
        const auto at = begin + std::chrono::seconds(s);
        if (wait_until([at] { return Clock::now() >= at; }, -1) != Outcome::done)
            break;
        progress(s);
        if (shots_due && s >= (seconds + 1) / 2) {
            const QString dir = QString::fromStdString(options_.screenshots);
            gui_check([dir](Widget& w) { return save_screenshots(w, dir) == 5; });
            shots_due = false;
        }
    }
    return true;
}

void PlantDriver::stay_with_operator()
{
    plant_say("the machine is yours: sort with its buttons, or type a monitor command and Enter (1 start sorting, "
              "2 stop, 3 lamp time, 4 power off) or a fault's name (sorter_plant --help lists them); Ctrl-C or closing "
              "the window ends the run with a report");
    operator_input_ = true;
    if (!options_.screenshots.empty()) {
        const QString dir = QString::fromStdString(options_.screenshots);
        gui_check([dir](Widget& w) { return save_screenshots(w, dir) == 5; });
    }
    auto next = Clock::now() + std::chrono::seconds(1);
    double sorted = 0;
    while (wait_until([&next] { return Clock::now() >= next; }, -1) == Outcome::done) {
        next += std::chrono::seconds(1);
        if (sorting_)
            progress(++sorted);
    }
    operator_input_ = false;
}

bool PlantDriver::drain_maps()
{
    // Every pair handled reaches the lower machine, but those answered
    // after their run's stop; the handling has ended when the counts stay
    // put for a second.
    uint64_t last = ~0ull, received = ~0ull;
    auto since = Clock::now();
    const auto drained = [&] {
        const uint64_t pairs = widget_.send_thread->pairs_handled();
        const uint64_t maps = maps_received();
        if (pairs != last || maps != received) {
            last = pairs;
            received = maps;
            since = Clock::now();
        }
        // Maps given up while a fault cut the lower machine off never come.
        return (maps + widget_.maps_of_ended_runs >= pairs || faults_run_ > 0) &&
               Clock::now() - since >= std::chrono::seconds(1);
    };
    const bool settled = wait_until(drained, step_timeout_ms, false) == Outcome::done;
    const std::string shortfall =
        "the lower machine has " + std::to_string(maps_received()) + " maps of " + std::to_string(last);
    if (settled && maps_received() + widget_.maps_of_ended_runs < last)
        plant_say(shortfall + " (the rest were given up during the faults)");
    else if (!settled)
        plant_complain(shortfall);
    return settled;
}

bool PlantDriver::finish()
{
    if (ended_)
        return options_.stay;   // the window was closed: nothing left to drive
    mend_faults();
    bool ok = true;
    if (sorting_) {
        plant_say("monitor: stop sorting ('2')");
        const int stops = stops_;
        ok = command('2') && wait_until([&] { return stops_ > stops; }, stop_timeout_ms, false) == Outcome::done;
        if (!ok)
            plant_complain("sorting did not stop");
    }
    ok = drain_maps() && ok;
    plant_say("monitor: lamp time? ('3')");
    if (!command('3') || wait_until([this] { return lamp_.has_value(); }, step_timeout_ms, false) != Outcome::done) {
        plant_complain("no lamp time from the program");
        ok = false;
    }
    plant_say("monitor: power off ('4')");
    // The notice may still be on its way when the program has ended.
    if (!command('4') || wait_until([this] { return going_down_ || ended_; }, step_timeout_ms, false) != Outcome::done) {
        plant_complain("the program did not go down");
        ok = false;
    }
    // The recording runner ends the program's event loop.
    if (wait_until([] { return false; }, step_timeout_ms, false) != Outcome::ended) {
        plant_complain("the program did not end after the power-off");
        gui_.post([] { QCoreApplication::quit(); });
        ok = false;
    }
    return ok;
}
