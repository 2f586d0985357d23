/*
 * Defines the process-wide record; its default runner blocks until the shell ends.
 */
#include "plant.h"

#include <cstdlib>

PlantEndpoints plant;

int PlantEndpoints::default_shell_runner(const std::string& command)
{
    return std::system(command.c_str());
}
