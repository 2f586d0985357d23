#include "settings_files.h"

#include "atomic_file.h"
#include "console.h"

const char* const parameter_path = "./parameter";
const char* const sys_parameter_path = "./sys_parameter";

static bool read_lines(const std::string& path, std::vector<std::string>& lines)
{
    std::string content;
    FileResult r = read_whole_file(path, content);
    lines = split_lines(content);
    return r.ok;
}

static bool save_lines(const std::string& path, const std::vector<std::string>& lines)
{
    FileResult r = replace_file(path, join_lines(lines));
    if (!r.ok)
        console_line("*** cannot write " + path + " (" + r.error + "), it keeps its old content ***");
    return r.ok;
}

ParameterRecord load_parameter_file(const std::string& path)
{
    std::vector<std::string> lines;
    bool found = read_lines(path, lines);
    ParameterParse parse = parse_parameter_lines(lines, found);
    if (!parse.problem.empty())
        console_line("*** " + path + ": " + parse.problem + "; safe values used for what is missing ***");
    return parse.record;
}

bool save_parameter_file(const std::string& path, const ParameterRecord& record)
{
    return save_lines(path, format_parameter_lines(record));
}

SystemFile load_system_file(const std::string& path)
{
    std::vector<std::string> lines;
    bool found = read_lines(path, lines);
    SystemParse parse = parse_system_lines(lines, found);
    if (!parse.problem.empty())
        console_line("*** " + path + ": " + parse.problem + "; 0 used for a missing counter ***");
    return parse.file;
}

bool save_system_file(const std::string& path, const SystemFile& file)
{
    return save_lines(path, format_system_lines(file));
}
