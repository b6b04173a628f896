/*
 * Classic socket filters as the run image's DHCP client attaches one: the
 * instruction, the program descriptor, the encodings it uses and the two
 * initialisers, under the names that tool uses. The numbers and layouts
 * are the kernel's own (include/uapi/filter.h);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_FILTER_H
#define ZELVO_USERLAND_FILTER_H

#include <linux/types.h>

struct sock_filter {
	__u16 code;
	__u8 jt;
	__u8 jf;
	__u32 k;
};

/* The descriptor handed to SO_ATTACH_FILTER. */
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

/* Classes. */
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_JMP 0x05
#define BPF_RET 0x06
/* Load sizes and modes. */
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MSH 0xa0
/* Jumps, and the constant operand. */
#define BPF_JEQ 0x10
#define BPF_JSET 0x40
#define BPF_K 0x00

#define BPF_STMT(code, k) {(unsigned short)(code), 0, 0, (unsigned int)(k)}
#define BPF_JUMP(code, k, jt, jf) {(unsigned short)(code), (unsigned char)(jt), (unsigned char)(jf), (unsigned int)(k)}

#endif
