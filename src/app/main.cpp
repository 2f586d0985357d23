#include "endpoints_file.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The installed machine's own addresses, before anything uses them.
    load_endpoints_file(endpoints_path, plant);
    Widget w;
    w.show();
    return app.exec();
}
