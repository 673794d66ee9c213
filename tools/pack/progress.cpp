#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kBarWidth = 30;
}

progress_bar progress_open(bool want) {
  progress_bar bar;
  bar.enabled = want && isatty(STDERR_FILENO) == 1;
  return bar;
}

void progress_show(progress_bar* bar, const std::string& item, const char* phase, double fraction) {
  if (!bar->enabled) return;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): fraction is clamped to [0, 1] above, so + 0.5 rounds correctly
  const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): fraction is clamped to [0, 1] above, so + 0.5 rounds correctly
  const int percent = static_cast<int>(fraction * 100 + 0.5);
  char line[160];
  std::snprintf(line, sizeof line, "%-16.16s %-11.11s [%.*s%*s] %3d%%", item.c_str(), phase, filled,
                "##############################", kBarWidth - filled, "", percent);
  if (bar->last == line) return;
  bar->last = line;
  // Carriage return and clear to the end of the line: the bar redraws itself.
  std::fprintf(stderr, "\r%s\33[K", line);
  std::fflush(stderr);
  bar->drawn = true;
}

void progress_end(progress_bar* bar) {
  if (!bar->enabled || !bar->drawn) return;
  std::fputs("\r\33[K", stderr);
  std::fflush(stderr);
  bar->drawn = false;
  bar->last.clear();
}
