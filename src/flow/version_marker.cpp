// The agent's version, readable without running it: its command words are
// fixed, so it has none that prints a version. The marker is one string in the
// executable, "LUM_FOTA_VERSION=" and the version up to a NUL (as `strings`
// shows it); lum_fota_sim status reads it from the installed agent.
#include "lum_fota_version.h"

extern const char lum_fota_version_marker[];
[[gnu::used]] const char lum_fota_version_marker[] = "LUM_FOTA_VERSION=" LUM_FOTA_VERSION_FULL;
