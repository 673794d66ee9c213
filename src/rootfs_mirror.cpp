#include "rootfs_mirror.h"

// The mirror copies arrive with the flash access; until then there is nothing
// to honour.
void handle_rootfs_info() {}
