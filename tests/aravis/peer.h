#pragma once
// One test peer process (arv_peer): a GigE Vision camera on a loopback
// address of the test's namespace, or the responder to the IP configuration
// command. Its answers come back line by line.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>

struct PeerCamera {
    QString address;
    QString xml;          // file name under the tests' directory
    QString mac;
    int width = 1024;
    int height = 224;
    QString format = "Mono12";
    double rate = 0;      // line pulses per second
    int pulses_per_frame = 1;
};

// The machine's two cameras as peers: spectral 1024 x 224 Mono12 lines at
// 127.0.0.2, RGB 4096 x 1024 RGB8 frames of 1024 line pulses at 127.0.0.3.
PeerCamera spectral_peer(double rate = 0);
PeerCamera rgb_peer(double rate = 0);

class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts and waits for "ready"; false (with the peer's output) on failure.
    bool start(const PeerCamera& camera);
    bool start_force_ip_responder(const QString& address);
    // Another program that holds control of the camera at `address`.
    bool start_holder(const QString& address);
    // What the peer's own registers say the feature holds, as text.
    QString get(const QString& name);
    QString get(const QString& name, const QString& selector, int index);
    void set_rate(double pulses_per_second);
    // The frames it sends from now on have this many rows.
    void set_height(int rows);
    uint64_t fills();
    void kill();
    // A hang: the peer stops answering anything, then goes on.
    void pause();
    void resume();
    // Every line the peer printed so far (for the responder: its datagrams).
    QStringList output();
    QString failure() const { return failure_; }

private:
    bool launch(const QStringList& arguments);
    QString ask(const QString& command, const QString& answer_prefix);

    QProcess process_;
    QStringList lines_;
    QString pending_;
    QString failure_;
};
