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
static_assert(__builtin_offsetof(struct ktermios, c_cc) == 16);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);
static_assert(__builtin_offsetof(struct ktermios, c_ospeed) == 40);

/* The older user records: big-endian and packed. */
#define NCC 10
struct termio {
	u16 c_iflag;
	u16 c_oflag;
	u16 c_cflag;
	u16 c_lflag;
	u8 c_line;
	u8 c_cc[NCC];
	u8 pad;
};
static_assert(sizeof(struct termio) == 20);
static_assert(__builtin_offsetof(struct termio, c_cc) == 9);

struct sgttyb {
	u8 sg_ispeed;
	u8 sg_ospeed;
	u8 sg_erase;
	u8 sg_kill;
	s16 sg_flags;
};
static_assert(sizeof(struct sgttyb) == 6);

/* sgttyb flags */
#define SG_CBREAK 0x02
#define SG_ECHO 0x08
#define SG_CRMOD 0x10
#define SG_RAW 0x20

struct tchars {
	u8 t_intrc;
	u8 t_quitc;
	u8 t_startc;
	u8 t_stopc;
	u8 t_eofc;
	u8 t_brkc;
};
static_assert(sizeof(struct tchars) == 6);

struct ltchars {
	u8 t_suspc;
	u8 t_dsuspc;
	u8 t_rprntc;
	u8 t_flushc;
	u8 t_werasc;
	u8 t_lnextc;
};
static_assert(sizeof(struct ltchars) == 6);

struct winsize {
	u16 ws_row;
	u16 ws_col;
	u16 ws_xpixel;
	u16 ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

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
#define N_PPS 18
#define N_NULL 27
#define NR_LDISCS 31

/* tcflow and tcflush arguments. */
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

/* Modem lines (TIOCM*). */
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

/* Serial description flags that no longer do anything. */
#define ASYNC_DEPRECATED 0x8708

/* Terminal ioctls: the one table of this processor's numbers. */
#define TIOCGETP 0x40067408
#define TIOCSETP 0x80067409
#define TIOCSETN 0x8006740a
#define TIOCSETC 0x80067411
#define TIOCGETC 0x40067412
#define TCGETS 0x402c7413
#define TCSETS 0x802c7414
#define TCSETSW 0x802c7415
#define TCSETSF 0x802c7416
#define TCGETA 0x40147417
#define TCSETA 0x80147418
#define TCSETAW 0x80147419
#define TCSETAF 0x8014741c
#define TCSBRK 0x2000741d
#define TCXONC 0x2000741e
#define TCFLSH 0x2000741f
#define TIOCGLTC 0x40067474
#define TIOCSLTC 0x80067475
#define TIOCSWINSZ 0x80087467
#define TIOCGWINSZ 0x40087468
#define TIOCSPGRP 0x80047476
#define TIOCGPGRP 0x40047477
#define TIOCEXCL 0x540c
#define TIOCNXCL 0x540d
#define TIOCSCTTY 0x540e
#define TIOCSTI 0x5412
#define TIOCMGET 0x5415
#define TIOCMBIS 0x5416
#define TIOCMBIC 0x5417
#define TIOCMSET 0x5418
#define TIOCGSOFTCAR 0x5419
#define TIOCSSOFTCAR 0x541a
#define TIOCCONS 0x541d
#define TIOCGSERIAL 0x541e
#define TIOCSSERIAL 0x541f
#define TIOCNOTTY 0x5422
#define TIOCSETD 0x5423
#define TIOCGETD 0x5424
#define TCSBRKP 0x5425
#define TIOCSBRK 0x5427
#define TIOCCBRK 0x5428
#define TIOCGSID 0x5429
#define TIOCGDEV 0x40045432
#define TIOCVHANGUP 0x5437
#define TIOCGEXCL 0x40045440
#define TIOCGPTPEER 0x20005441
#define TIOCGLCKTRMIOS 0x5456
#define TIOCSLCKTRMIOS 0x5457
#define TIOCGICOUNT 0x545d

/*
 * Input, output and local modes of the line discipline, the pseudo-terminal
 * ioctls, and the control bits, modem lines and speeds of the serial lines.
 */
#define IGNBRK 0x1
#define BRKINT 0x2
#define IGNPAR 0x4
#define PARMRK 0x8
#define INPCK 0x10
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define IXOFF 0x400
#define IXANY 0x800
#define IUCLC 0x1000
#define IUTF8 0x4000
#define OLCUC 0x4
#define OCRNL 0x8
#define ONOCR 0x10
#define ONLRET 0x20
#define TABDLY 0xc00
#define XTABS 0xc00
#define ECHONL 0x10
#define ECHOPRT 0x20
#define TOSTOP 0x400000
#define EXTPROC 0x10000000
#define NOFLSH 0x80000000
#define TIOCINQ 0x4004667f
#define TIOCOUTQ 0x40047473
#define TIOCPKT 0x5420
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCSIG 0x80045436
#define TIOCGPKT 0x40045438
#define TIOCGPTLCK 0x40045439
/* Packet-mode status bits. */
#define TIOCPKT_DATA 0
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40
/* Serial control bits, speeds and modem lines. */
#define PARODD 0x2000
#define CMSPAR 0x40000000 /* mark or space parity */
#define CRTSCTS 0x80000000
#define B300 0x7
#define B57600 0x10
#define B230400 0x12
#define B460800 0x13
#define TIOCM_LE 0x001
#define TIOCM_ST 0x008
#define TIOCM_SR 0x010
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RI TIOCM_RNG
