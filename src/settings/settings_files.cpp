#include "settings_files.h"

#include "atomic_file.h"
#include "threads/console.h"
#include "path_parts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sys/stat.h>

const char* const parameter_path = "./parameter";
const char* const sys_parameter_path = "./sys_parameter";
const char* const unreadable_suffix = ".unreadable-";

namespace {

struct ReadLines {
    std::vector<std::string> lines;
    bool found = false;   // read, as far as it goes
    bool exists = false;  // there, readable or not
    bool cut = false;     // the limit stopped the read
    std::string problem;  // what stopped or cut the read
};

ReadLines read_lines(const std::string& path)
{
    ReadLines read;
    std::string content;
    bool truncated = false;
    FileResult r = read_file_head(path, content, settings_file_limit, &truncated);
    if (!r.ok) {
        read.exists = r.error_number != ENOENT;
        if (read.exists)
            read.problem = "cannot be read (" + r.error + ")";
        return read;
    }
    read.found = read.exists = true;
    read.cut = truncated;
    if (truncated)
        read.problem = "larger than " + std::to_string(settings_file_limit) + " bytes, only its first " +
                       std::to_string(settings_file_limit) + " read";
    read.lines = split_lines(content);
    // A line the limit cut off was not read whole: it counts as missing.
    if (truncated && !content.empty() && content.back() != '\n' && !read.lines.empty())
        read.lines.pop_back();
    return read;
}

std::string joined(const std::string& a, const std::string& b)
{
    return a.empty() ? b : b.empty() ? a : a + ", " + b;
}

// Files that were there but not read whole: kept aside before their first
// rewrite.
std::mutex keep_mutex;
std::set<std::string> files_to_keep;

// The same file whatever path or link names it.
std::string file_key(const std::string& path)
{
    std::string target = resolve_links(path);
    if (target.empty())
        target = path;
    char* real = ::realpath(directory_of(target).c_str(), nullptr);
    if (!real)
        return target;
    std::string key = std::string(real) + "/" + base_name_of(target);
    std::free(real);
    return key;
}

// Each load sets or clears the mark, so a clean reload withdraws the one an earlier bad load left.
void mark_to_keep(const std::string& path, bool keep)
{
    const std::string key = file_key(path);
    std::lock_guard<std::mutex> lock(keep_mutex);
    if (keep)
        files_to_keep.insert(key);
    else
        files_to_keep.erase(key);
}

std::string time_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

struct Kept {
    bool ok = true;        // false: not kept, so not to be rewritten
    std::string moved_to;  // set when the file itself was moved aside
};

// `ok` false when the old file had to be kept and could not be: then it is
// not rewritten.
Kept keep_if_marked(const std::string& path)
{
    {
        const std::string key = file_key(path);
        std::lock_guard<std::mutex> lock(keep_mutex);
        if (files_to_keep.erase(key) == 0)
            return {};
    }
    struct stat st {};
    const std::string target = resolve_links(path);
    // A directory is never replaced anyway. An empty file is kept too: it
    // tells when the machine lost its content.
    if (target.empty() || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::string kept_as;
    bool moved = false;
    FileResult r = keep_file_aside(path, unreadable_suffix + time_stamp(), kept_as, &moved);
    if (!r.ok) {
        mark_to_keep(path, true);
        console_line("*** cannot keep " + path + " aside (" + r.error + "), so it is not rewritten ***");
        return {false, {}};
    }
    console_line("*** " + path + " was not read whole; its old content is kept as " + kept_as + " ***");
    return {true, moved ? kept_as : std::string()};
}

bool save_lines(const std::string& path, const std::vector<std::string>& lines, mode_t new_file_mode)
{
    const Kept kept = keep_if_marked(path);
    if (!kept.ok)
        return false;
    FileResult r = replace_file(path, join_lines(lines), new_file_mode);
    if (!r.ok && !kept.moved_to.empty()) {
        // The file was moved aside for the rewrite that failed: it goes back
        // under its own name, and is kept aside again before the next one.
        const std::string target = resolve_links(path);
        if (::rename(kept.moved_to.c_str(), target.c_str()) == 0) {
            mark_to_keep(path, true);
            console_line("*** cannot write " + path + " (" + r.error + "), it keeps its old content ***");
        } else {
            console_line("*** cannot write " + path + " (" + r.error + "), and its old content stays as " +
                         kept.moved_to + " ***");
        }
        return false;
    }
    if (!r.ok)
        console_line("*** cannot write " + path + " (" + r.error + "), " +
                     (r.old_content_kept ? "it keeps its old content ***" : "it may be incomplete now ***"));
    else if (!r.warning.empty())
        console_line("*** " + path + " " + r.warning + " ***");
    return r.ok;
}

}  // namespace

ParameterRecord load_parameter_file(const std::string& path)
{
    ReadLines read = read_lines(path);
    ParameterParse parse = parse_parameter_lines(read.lines, read.found);
    // For a file that exists but could not be read, the parser would say "missing", so only the
    // read error is reported. An absent file has no read error and gets the parser's "missing"; a
    // truncated one can show both problems.
    std::string problem = read.exists && !read.found ? read.problem : joined(read.problem, parse.problem);
    // An absent file is not marked, as there is nothing to keep. One with 12 of its 13 lines is,
    // because the next save would write a default over the gap.
    mark_to_keep(path, read.exists && !problem.empty());
    if (!problem.empty())
        console_line("*** " + path + ": " + problem + "; safe values used for what is missing ***");
    return parse.record;
}

bool save_parameter_file(const std::string& path, const ParameterRecord& record)
{
    return save_lines(path, format_parameter_lines(record), 0666);
}

SystemFile load_system_file(const std::string& path, bool* password_known)
{
    ReadLines read = read_lines(path);
    SystemParse parse = parse_system_lines(read.lines, read.found);
    const bool unreadable = read.exists && !read.found;
    // Line 2 is unknown when it was there but not read; a file that ends
    // before it has an empty one.
    const bool password_unread = unreadable || (read.cut && read.lines.size() < 2);
    std::string problem = unreadable ? read.problem : joined(read.problem, parse.problem);
    mark_to_keep(path, read.exists && !problem.empty());
    if (!problem.empty())
        console_line("*** " + path + ": " + problem + "; 0 used for a missing counter" +
                     (password_unread ? ", the settings page stays locked for this run" : "") + " ***");
    if (password_unread)
        console_line("*** to open the settings page again: make " + path +
                     " readable, or remove it (a missing file opens the page on an empty entry); "
                     "the next stop or lamp reset writes it anew with an empty password line ***");
    if (password_known)
        *password_known = !password_unread;
    return parse.file;
}

bool save_system_file(const std::string& path, const SystemFile& file)
{
    return save_lines(path, format_system_lines(file), 0600);
}

void remove_stale_settings_temporaries(const std::string& path)
{
    int removed = remove_stale_temporaries(path);
    if (removed > 0)
        console_line(">>> removed " + std::to_string(removed) + " unfinished temporary file" +
                     (removed > 1 ? "s" : "") + " of " + path + " >>>");
}
