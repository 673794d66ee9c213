// A progress bar for long work, on standard error, drawn only when standard
// error is a terminal: a log file or a pipe gets nothing from it.
#ifndef LUM_FOTA_PACK_PROGRESS_H
#define LUM_FOTA_PACK_PROGRESS_H

#include <string>

struct progress_bar {
  bool enabled = false;
  bool drawn = false;  // a line is on the screen and needs ending
  std::string last;    // what was drawn last, so that unchanged lines are not redrawn
};

// A bar that draws only when |want| is set and standard error is a terminal.
progress_bar progress_open(bool want);
// Shows |fraction| (0..1) of |phase| of the work on |item|.
void progress_show(progress_bar* bar, const std::string& item, const char* phase, double fraction);
// Clears the bar's line, so that the next message takes its place.
void progress_end(progress_bar* bar);

#endif
