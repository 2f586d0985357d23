#pragma once
// Console log: one line on standard output per message, flushed at once, so
// lines from several threads never interleave mid-line and survive a crash.

#include <string>

void console_line(const std::string& text);
