// The device kernel's own call, made around writes of hand-over state and
// before the reboots of the rootfs mirror handshake.
#ifndef LUM_FOTA_KERNEL_HOOK_H
#define LUM_FOTA_KERNEL_HOOK_H

// Modes 0, 1 and 2 make the call and return 0 whatever the kernel answers;
// any other mode returns -1 without a call.
int fota_kernel_call(unsigned int i_mode);

#endif
