/*
 * Writes through stdio; unflushed, lines to a pipe or file would be held back.
 */
#include "plant_console.h"

#include <cstdio>

void plant_say(const std::string& text)
{
    std::printf("plant: %s\n", text.c_str());
    std::fflush(stdout);
}

void plant_complain(const std::string& text)
{
    std::printf("*** plant: %s ***\n", text.c_str());
    std::fflush(stdout);
}
