#pragma once
// The launcher's console lines, flushed one by one between the program's own:
// "plant: ..." for progress, "*** plant: ... ***" for what went wrong.

#include <string>

void plant_say(const std::string& text);
void plant_complain(const std::string& text);
