#pragma once
// Console log: one line on standard output per message, flushed at once, so
// lines from several threads never interleave mid-line and survive a crash.
// Everything the program prints goes through console_line; anything else
// that must write to standard output holds console_mutex() while it does.

#include <mutex>
#include <string>

void console_line(const std::string& text);
std::mutex& console_mutex();
