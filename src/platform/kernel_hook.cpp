/*
 * Gates the device layer's kernel call by mode, dropping any result.
 */
#include "kernel_hook.h"

#include "device.h"

int fota_kernel_call(unsigned int i_mode) {
  if (i_mode > 2) return -1;
  device_kernel_call(i_mode);
  return 0;
}
