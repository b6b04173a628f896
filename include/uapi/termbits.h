/*
 * Terminal modes and terminal ioctl numbers of this architecture: the
 * user termios record is the kernel's own (44 bytes, big-endian).
 */
#pragma once

#include <zelvo/types.h>

typedef unsigned int speed_t;

#define NCCS 19

struct ktermios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_cc[NCCS];
	u8 c_line;
	u32 c_ispeed;
	u32 c_ospeed;
};
static_assert(sizeof(struct ktermios) == 44);
static_assert(__builtin_offsetof(struct ktermios, c_line) == 35);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);

/* Control-character indexes. */
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VMIN 5
#define VEOL 6
#define VTIME 7
#define VEOL2 8
#define VSWTC 9
#define VWERASE 10
#define VREPRINT 11
#define VSUSP 12
#define VSTART 13
#define VSTOP 14
#define VLNEXT 15
#define VDISCARD 16

/* c_iflag, c_oflag */
#define ICRNL 0x100
#define IXON 0x200
#define OPOST 0x1
#define ONLCR 0x2

/* c_cflag: the output speed code in the low byte, the input code in bits 16-23. */
#define CBAUD 0x000000ff
#define CIBAUD 0x00ff0000
#define IBSHIFT 16
#define BOTHER 0x1f
#define B0 0x0
#define B1200 0x9
#define B9600 0xd
#define B38400 0xf
#define B115200 0x11
#define CSIZE 0x300
#define CS5 0x000
#define CS6 0x100
#define CS7 0x200
#define CS8 0x300
#define CSTOPB 0x400
#define CREAD 0x800
#define PARENB 0x1000
#define HUPCL 0x4000
#define CLOCAL 0x8000
#define ADDRB 0x20000000

/* c_lflag */
#define ECHOKE 0x1
#define ECHOE 0x2
#define ECHOK 0x4
#define ECHO 0x8
#define ECHOCTL 0x40
#define ISIG 0x80
#define ICANON 0x100
#define IEXTEN 0x400

/* Line disciplines. */
#define N_TTY 0
#define N_NULL 27
#define NR_LDISCS 31

/* Terminal ioctls. */
#define TIOCEXCL 0x540c
#define TIOCNXCL 0x540d
#define TIOCGEXCL 0x40045440
#define TIOCSETD 0x5423
#define TIOCGETD 0x5424
#define TIOCSPGRP 0x80047476
#define TIOCVHANGUP 0x5437
