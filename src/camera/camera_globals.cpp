/*
 * Holds the shared camera pointers, which must be set before either capture loop starts.
 */
#include "camera.h"
#include "rgb_camera.h"

Camera* camera = nullptr;
RGB_Camera* rgb_camera = nullptr;
