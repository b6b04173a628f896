/*
 * The socket requests of the run image's bridge tool that the C library's
 * <sys/ioctl.h> lacks: making and removing a bridge, adding and removing
 * its ports. The numbers are the kernel's own (include/uapi/sockios.h);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_SOCKIOS_H
#define ZELVO_USERLAND_SOCKIOS_H

#define SIOCBRADDBR 0x89A0
#define SIOCBRDELBR 0x89A1
#define SIOCBRADDIF 0x89a2
#define SIOCBRDELIF 0x89a3

#endif
