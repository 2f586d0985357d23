#include "system_record.h"

bool password_matches(const SystemRecord& record, const std::string& entry)
{
    return record.password_known && entry == record.system_lines[1];
}

void start_counting(SystemRecord& record)
{
    record.lamp_timer.start();
    record.run_timer.start();
    record.counting = true;
}

void end_counting(SystemRecord& record)
{
    if (!record.counting)
        return;
    // Cleared first, so a second stop books nothing. Each run adds whole seconds: 1999 ms count as
    // 1.
    record.counting = false;
    int64_t lamp_ms = record.lamp_timer.elapsed();
    int64_t run_ms = record.run_timer.elapsed();
    record.run_seconds += static_cast<uint32_t>(run_ms / 1000);
    record.lamp_seconds += static_cast<uint32_t>(lamp_ms / 1000);
}

SystemFile system_file_of(SystemRecord& record)
{
    SystemFile file;
    file.lamp_seconds = record.lamp_seconds;
    file.password = record.password_known ? record.system_lines[1] : std::string();
    file.run_seconds = record.run_seconds;
    std::vector<std::string> lines = format_system_lines(file);
    record.system_lines = {lines[0], lines[1], lines[2]};
    return file;
}

void take_system_file(SystemRecord& record, const SystemFile& file, bool password_known)
{
    record.password_known = password_known;
    std::vector<std::string> lines = format_system_lines(file);
    record.system_lines = {lines[0], lines[1], lines[2]};
    record.lamp_seconds = file.lamp_seconds;
    record.run_seconds = file.run_seconds;
}

uint32_t whole_hours(uint32_t seconds)
{
    return seconds / 3600;
}
