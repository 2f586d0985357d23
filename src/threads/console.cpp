#include "threads/console.h"

#include <cstdio>
#include <mutex>

std::mutex& console_mutex()
{
    static std::mutex mutex;
    return mutex;
}

void console_line(const std::string& text)
{
    std::string line = text;
    line += '\n';
    std::lock_guard<std::mutex> lock(console_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
