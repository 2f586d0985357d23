#include "settings/plant.h"

#include <cstdlib>

PlantEndpoints plant;

int PlantEndpoints::default_shell_runner(const std::string& command)
{
    return std::system(command.c_str());
}

void PlantEndpoints::put_pipes_in(const std::string& directory)
{
    const std::string dir = directory.size() > 1 && directory.back() == '/' ? directory.substr(0, directory.size() - 1)
                                                                              : directory;
    img_fifo = dir + "/tqimg.fifo";
    rgb_fifo = dir + "/tqrgb.fifo";
    mask_fifo = dir + "/tqmask.fifo";
    mask_rgb_fifo = dir + "/tqmask_rgb.fifo";
}
