#pragma once
// The colour camera. Bring-up comes with the camera library; until then it
// reports the camera as absent.

#include <QObject>
#include <cstdint>

class RGB_Camera : public QObject {
    Q_OBJECT
public:
    explicit RGB_Camera(QObject* parent = nullptr) : QObject(parent) {}
    int init_camera() { return -1; }
    void start_acquisition() {}
    void stop_acquisition() {}

signals:
    void send_rgbdata_to_ui(uint8_t* data);
};

extern RGB_Camera* rgb_camera;
