#pragma once
// The spectral camera. Bring-up comes with the camera library; until then it
// reports the camera as absent.

#include <QObject>
#include <cstdint>

class Camera : public QObject {
    Q_OBJECT
public:
    explicit Camera(QObject* parent = nullptr) : QObject(parent) {}
    int init_camera() { return -1; }
    int init_calibration_load() { return 0; }
    void start_acquisition() {}
    void stop_acquisition() {}

signals:
    void send_calibration_finished_message();
    void send_data_to_ui(uint8_t* data);

public slots:
    void load_calibration() {}
};

extern Camera* camera;
