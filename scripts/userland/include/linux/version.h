/*
 * The kernel release the run image's tools are built for, 6.6.110, as a
 * number the tools compare: major, minor and patch level in one byte each.
 */
#ifndef ZELVO_USERLAND_VERSION_H
#define ZELVO_USERLAND_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION(6, 6, 110)

#endif
