// How many processors this process may run on.
#ifndef LUM_FOTA_CPU_COUNT_H
#define LUM_FOTA_CPU_COUNT_H

// The processors in this process's affinity mask (what `taskset` and
// container limits leave it), at least 1. Worker pools are sized from this,
// not from the processors the machine has: a process confined to one core
// gains nothing from a second thread.
unsigned usable_cpu_count();

#endif
