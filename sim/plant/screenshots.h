#pragma once
// PNGs of the program's five pages, the current one first, so the sorting
// page is taken as it stands while sorting runs. GUI thread only.

#include <QString>

class Widget;

// Returns how many pages were saved as DIR/page-N.png.
int save_screenshots(Widget& widget, const QString& dir);
