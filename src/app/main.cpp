#include "settings/endpoints_file.h"
#include "widget.h"

#include <QApplication>

#include <cstdlib>

namespace {

// What the installed machine's unit sets: its root-owned endpoints file and
// the pipe directory it shares with the classifier's unit. Unset, the
// working directory's ./endpoints and /tmp, as in the source tree.
std::string from_environment(const char* name, const std::string& otherwise)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : otherwise;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The installed machine's own addresses, before anything uses them.
    load_endpoints_file(from_environment("SORTER_ENDPOINTS", endpoints_path), plant);
    if (const std::string dir = from_environment("SORTER_PIPE_DIR", ""); !dir.empty())
        plant.put_pipes_in(dir);
    Widget w;
    w.show();
    return app.exec();
}
