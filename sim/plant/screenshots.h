#pragma once
// PNGs of the program's five pages, the current one first, so the sorting
// page is taken as it stands while sorting runs. GUI thread only.

#include <QString>

class QWidget;
class Widget;

// Returns how many pages were saved as DIR/page-N.png.
int save_screenshots(Widget& widget, const QString& dir);

// One part of a page (the sorting label, the lamps), its page shown for the
// moment so it is drawn as the operator sees it.
bool save_part(Widget& widget, int page, QWidget* part, const QString& path);
