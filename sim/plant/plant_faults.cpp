#include "plant_faults.h"

#include "camera_faults.h"
#include "plant_peers.h"
#include "widget.h"

#include "ui_widget.h"

#include <PvSim.h>

#include <csignal>

namespace {

std::string camera_problem(const std::string& argument)
{
    return argument == "rgb" || argument == "spectral" ? std::string() : "takes rgb or spectral, not \"" + argument + "\"";
}

void set_link_lost(const std::string& camera, bool lost)
{
    const std::string mac = camera == "rgb" ? pvsim::rgb_mac : pvsim::spectral_mac;
    pvsim::Faults f = pvsim::faults(mac);
    f.link_lost = lost;
    pvsim::set_faults(mac, f);
}

bool tell(PeerProcess& peer, const std::string& line, std::string* error)
{
    if (peer.send_line(line))
        return true;
    *error = "the " + peer.name() + " does not take \"" + line + "\" (it has ended)";
    return false;
}

bool signal_peer(PeerProcess& peer, int sig, std::string* error)
{
    if (peer.signal(sig))
        return true;
    *error = "the " + peer.name() + " is not running";
    return false;
}

std::vector<PlantFault> make_table()
{
    using Context = FaultContext;
    return {
        {"lower-gone", "",
         "the lower machine closes its link and stays away: console \"*** lower machine connect failed! ***\", "
         "下位机 lamp yellow, label 下位机已断开：检查下位机电源和网线，连上后自动恢复 (yellow); the cameras run on and its "
         "maps are dropped until it is back",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.lower_gone = tell(p.peers.lower_machine(), "disconnect", error);
             return p.lower_gone;
         }},
        {"lower-late", "",
         "the lower machine stops reading: once its oldest map has waited 2 s, 下位机 lamp yellow, label "
         "下位机跟不上：检查下位机和网线，它重连后自动恢复 (yellow), and the link is let go",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.lower_late = tell(p.peers.lower_machine(), "stall", error);
             return p.lower_late;
         }},
        {"lower-back", "",
         "the lower machine reads again, or connects again: brought into the run, 下位机 lamp green, label 开始",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             if (!p.lower_late && !p.lower_gone) {
                 *error = "the lower machine is neither gone nor late";
                 return false;
             }
             if (p.lower_late && !tell(p.peers.lower_machine(), "resume", error))
                 return false;
             if (p.lower_gone && !tell(p.peers.lower_machine(), "reconnect", error))
                 return false;
             p.lower_late = p.lower_gone = false;
             return true;
         }},
        {"classifier-killed", "",
         "console \"*** classifier link lost: ...\", label 未分类:分类器已断开：重新启动分类器程序 (yellow)",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.classifier_stopped = false;
             return signal_peer(p.peers.classifier(), SIGKILL, error);
         }},
        {"classifier-stopped", "",
         "the classifier is held (SIGSTOP) with a pair: label 分类器无应答：检查分类器程序 (yellow) while "
         "no map comes for a second (console \"*** no valve map for a second: the classifier has not answered "
         "its pair ***\"), then, its pair given up, 未分类:分类器跟不上：检查分类器电脑的负载 (yellow)",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.classifier_stopped = signal_peer(p.peers.classifier(), SIGSTOP, error);
             return p.classifier_stopped;
         }},
        {"classifier-continued", "",
         "the held classifier goes on (SIGCONT): label 开始 once maps are classified again",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.classifier_stopped = false;
             return signal_peer(p.peers.classifier(), SIGCONT, error);
         }},
        {"classifier-restarted", "",
         "a new classifier process (the old one ended first): label 未分类:分类器已断开 while none is "
         "there, then 开始",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.classifier_stopped = false;
             std::string why;
             const bool ok = p.on_main([&p, &why](Widget&) { return p.peers.restart_classifier(&why); });
             if (!ok)
                 *error = why.empty() ? "the classifier could not be restarted" : why;
             return ok;
         }},
        {"monitor-gone", "",
         "the monitor's process ends: 上位机 lamp yellow, console \"*** the monitor is gone: ...\"; the "
         "launcher's monitor commands fail until monitor-back (the end of the run brings one back)",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             p.monitor_gone = signal_peer(p.peers.monitor(), SIGKILL, error);
             return p.monitor_gone;
         }},
        {"monitor-back", "",
         "a new monitor on the same port, and the launcher presses 重新连接 as the operator would: 上位机 "
         "lamp green",
         nullptr,
         [](const std::string&, Context& p, std::string* error) {
             std::string why;
             const bool ok = p.on_main([&p, &why](Widget& w) {
                 if (!p.peers.restart_monitor(&why))
                     return false;
                 w.ui->btn_0to3_2->click();
                 return true;
             });
             if (ok)
                 p.monitor_gone = false;
             else
                 *error = why.empty() ? "the monitor could not be restarted" : why;
             return ok;
         }},
        {"plc-lost", "",
         "the PLC's process ends and its serial port goes away: at the next PLC write (start, stop, the PLC "
         "buttons) PLC lamp yellow and a *** line on the console",
         nullptr,
         [](const std::string&, Context& p, std::string* error) { return signal_peer(p.peers.plc(), SIGKILL, error); }},
        {"plc-silent", "",
         "the PLC stops answering on its port: at the next PLC write PLC lamp yellow and a *** line on the console",
         nullptr,
         [](const std::string&, Context& p, std::string* error) { return tell(p.peers.plc(), "silent", error); }},
        {"plc-answers", "", "the PLC answers again: PLC lamp green at the next PLC write that succeeds", nullptr,
         [](const std::string&, Context& p, std::string* error) { return tell(p.peers.plc(), "normal", error); }},
        {"camera-lost", "rgb|spectral",
         "the camera stops answering: console \"*** the RGB camera is lost: its lamp is yellow ***\" (or "
         "the spectral), its lamp (彩色相机 or 光谱相机) yellow, label 彩色相机已断开 or 光谱相机已断开："
         "停止分选，检查相机电源和网线 (yellow)",
         camera_problem,
         [](const std::string& camera, Context&, std::string*) {
             set_link_lost(camera, true);
             return true;
         }},
        {"camera-back", "rgb|spectral",
         "the camera answers again: the program brings it up once sorting is stopped, its lamp green",
         camera_problem,
         [](const std::string& camera, Context&, std::string*) {
             set_link_lost(camera, false);
             return true;
         }},
    };
}

}  // namespace

const std::vector<PlantFault>& plant_faults()
{
    static const std::vector<PlantFault> table = [] {
        std::vector<PlantFault> t = make_table();
        for (PlantFault& f : camera_faults())
            t.push_back(std::move(f));
        return t;
    }();
    return table;
}

const PlantFault* find_plant_fault(const std::string& name)
{
    for (const PlantFault& f : plant_faults())
        if (f.name == name)
            return &f;
    return nullptr;
}

std::string fault_step_text(const FaultStep& step)
{
    return step.argument.empty() ? step.name : step.name + "=" + step.argument;
}

std::string fault_step_problem(const FaultStep& step)
{
    const PlantFault* f = find_plant_fault(step.name);
    if (!f)
        return "no fault is called \"" + step.name + "\"";
    if (f->argument.empty() && !step.argument.empty())
        return step.name + " takes no argument";
    if (!f->argument.empty() && step.argument.empty())
        return step.name + " needs =" + f->argument;
    if (f->check) {
        const std::string problem = f->check(step.argument);
        if (!problem.empty())
            return step.name + " " + problem;
    }
    return {};
}

std::string plant_faults_help()
{
    std::string text;
    for (const PlantFault& f : plant_faults()) {
        text += "  " + f.name + (f.argument.empty() ? "" : "=" + f.argument) + "\n";
        // The description wrapped at about 76 columns, indented.
        std::string line = "     ";
        size_t begin = 0;
        while (begin < f.shows.size()) {
            size_t end = f.shows.find(' ', begin);
            if (end == std::string::npos)
                end = f.shows.size();
            const std::string word = f.shows.substr(begin, end - begin);
            if (line.size() + word.size() + 1 > 78 && line.size() > 5) {
                text += line + "\n";
                line = "     ";
            }
            line += " " + word;
            begin = end + 1;
        }
        text += line + "\n";
    }
    return text;
}
