#include "settings_files.h"

#include "atomic_file.h"
#include "console.h"

#include <cerrno>

const char* const parameter_path = "./parameter";
const char* const sys_parameter_path = "./sys_parameter";

// Far beyond any real settings file; a larger one is not read at all.
static constexpr size_t settings_file_limit = 1 << 20;

// The file's lines; false when it is missing or unusable, and then
// `unusable` says why unless it is simply missing.
static bool read_lines(const std::string& path, std::vector<std::string>& lines, std::string& unusable)
{
    std::string content;
    FileResult r = read_whole_file(path, content, settings_file_limit);
    if (!r.ok && r.error_number != ENOENT)
        unusable = "cannot be read (" + r.error + ")";
    else if (r.ok && !is_settings_text(content))
        unusable = "not a text file";
    if (!r.ok || !unusable.empty()) {
        lines.clear();
        return false;
    }
    lines = split_lines(content);
    return true;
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
    std::string unusable;
    bool found = read_lines(path, lines, unusable);
    ParameterParse parse = parse_parameter_lines(lines, found);
    if (!unusable.empty())
        parse.problem = unusable;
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
    std::string unusable;
    bool found = read_lines(path, lines, unusable);
    SystemParse parse = parse_system_lines(lines, found);
    if (!unusable.empty())
        parse.problem = unusable;
    if (!parse.problem.empty())
        console_line("*** " + path + ": " + parse.problem + "; 0 used for a missing counter ***");
    return parse.file;
}

bool save_system_file(const std::string& path, const SystemFile& file)
{
    return save_lines(path, format_system_lines(file));
}
