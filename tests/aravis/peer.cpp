#include "peer.h"

#include <csignal>
#include <sys/types.h>

#include <QDeadlineTimer>

namespace {

constexpr int answer_bound_ms = 10000;

}  // namespace

PeerCamera spectral_peer(double rate)
{
    PeerCamera c;
    c.address = "127.0.0.2";
    c.xml = "spectral_camera.xml";
    c.mac = "70:f8:e7:b0:07:c4";
    c.rate = rate;
    return c;
}

PeerCamera rgb_peer(double rate)
{
    PeerCamera c;
    c.address = "127.0.0.3";
    c.xml = "rgb_camera.xml";
    c.mac = "00:26:ac:a1:00:9d";
    c.width = 4096;
    c.height = 1024;
    c.format = "RGB8";
    c.rate = rate;
    // At 1024 pulses a frame, a rate of 4096 gives four frames a second.
    c.pulses_per_frame = 1024;
    return c;
}

Peer::~Peer() { kill(); }

bool Peer::start(const PeerCamera& c)
{
    return launch({"--address", c.address, "--xml", QString(PEER_XML_DIR) + "/" + c.xml, "--mac", c.mac,
                   "--width", QString::number(c.width), "--height", QString::number(c.height), "--format",
                   c.format, "--rate", QString::number(c.rate), "--pulses-per-frame",
                   QString::number(c.pulses_per_frame)});
}

bool Peer::start_holder(const QString& address) { return launch({"--hold", address}); }

bool Peer::start_force_ip_responder(const QString& address)
{
    return launch({"--force-ip-responder", address});
}

bool Peer::launch(const QStringList& arguments)
{
    // Standard error goes straight to the test's own, so only standard output reaches the line
    // parser.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(ARV_PEER, arguments);
    if (!process_.waitForStarted(answer_bound_ms)) {
        failure_ = "arv_peer did not start";
        return false;
    }
    if (ask("", "ready").isNull()) {
        failure_ = "arv_peer did not get ready: " + lines_.join(" | ");
        return false;
    }
    return true;
}

QStringList Peer::output()
{
    process_.waitForReadyRead(0);
    pending_ += QString::fromUtf8(process_.readAllStandardOutput());
    int end;
    // Text after the last newline stays in pending_: "val" waits there until "ue Gain 2\n"
    // completes the line.
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines_ << pending_.left(end);
        pending_.remove(0, end + 1);
    }
    return lines_;
}

// Sends a command and waits for the first new line that begins with the
// prefix; a null text when none came within the bound.
QString Peer::ask(const QString& command, const QString& answer_prefix)
{
    // Counted before the command goes out, so an older answer to the same question is not taken
    // for the new one: with 5 lines logged, the search starts at all[5].
    const int seen = output().size();
    if (!command.isEmpty()) {
        process_.write((command + "\n").toUtf8());
        process_.waitForBytesWritten(answer_bound_ms);
    }
    QDeadlineTimer deadline(answer_bound_ms);
    for (;;) {
        const QStringList all = output();
        for (int i = command.isEmpty() ? 0 : seen; i < all.size(); ++i)
            if (all[i].startsWith(answer_prefix))
                return all[i];
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return QString();
        process_.waitForReadyRead(50);
    }
}

QString Peer::get(const QString& name)
{
    // The space closing the prefix keeps a longer feature name from matching; "value Gain 2" gives
    // "2".
    const QString line = ask("get " + name, "value " + name + " ");
    return line.isNull() ? QString("<no answer>") : line.mid(QString("value " + name + " ").size());
}

QString Peer::get(const QString& name, const QString& selector, int index)
{
    const QString line = ask("get " + name + " " + selector + " " + QString::number(index), "value " + name + " ");
    return line.isNull() ? QString("<no answer>") : line.mid(QString("value " + name + " ").size());
}

void Peer::set_rate(double pulses_per_second)
{
    ask("rate " + QString::number(pulses_per_second), "rate ");
}

void Peer::set_height(int rows)
{
    ask("height " + QString::number(rows), "height ");
}

uint64_t Peer::fills()
{
    const QString line = ask("counts", "counts ");
    const QStringList words = line.split(' ');
    // The second number of the answer: "counts 7 5" gives 5. A missing answer splits into fewer
    // than three words and gives 0.
    return words.size() >= 3 ? words[2].toULongLong() : 0;
}

void Peer::kill()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        // Waits for the exit, since a QProcess that is still running refuses the next start().
        process_.waitForFinished(answer_bound_ms);
    }
}

void Peer::pause()
{
    if (process_.state() != QProcess::NotRunning)
        ::kill(pid_t(process_.processId()), SIGSTOP);
}

void Peer::resume()
{
    if (process_.state() != QProcess::NotRunning)
        ::kill(pid_t(process_.processId()), SIGCONT);
}
