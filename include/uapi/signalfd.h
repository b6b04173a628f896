/*
 * signalfd: the creation flags and the 128-byte record a read returns per
 * signal, every field big-endian and every field the signal's kind does
 * not carry left 0.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

/* Defines what a signalfd reader sees: flags chosen at creation, then fixed-size records that can
   be stepped through 128 bytes at a time. A reader looks at ssi_signo and ssi_code first, since
   they decide which other fields mean anything. The offset checks below pin the layout field by
   field. */
#define SFD_NONBLOCK 0x800
#define SFD_CLOEXEC 0x80000

struct signalfd_siginfo {
	__be32 ssi_signo;
	__be32 ssi_errno;
	__be32 ssi_code;
	__be32 ssi_pid;
	__be32 ssi_uid;
	__be32 ssi_fd;
	__be32 ssi_tid;
	__be32 ssi_band;
	__be32 ssi_overrun;
	__be32 ssi_trapno;
	__be32 ssi_status;
	__be32 ssi_int;
	/* Twelve 32-bit words precede this field, so it starts at 48, a multiple of 8, with no hidden
	   gap. */
	__be64 ssi_ptr;
	__be64 ssi_utime;
	__be64 ssi_stime;
	__be64 ssi_addr;
	__be16 ssi_addr_lsb;
	/* Fills bytes 82 and 83 so that ssi_syscall starts at 84. */
	__be16 __pad2;
	__be32 ssi_syscall;
	__be64 ssi_call_addr;
	__be32 ssi_arch;
	/* Bytes 100 to 127. A field added before it must shrink it by the same amount to keep the
	   record at 128. */
	u8 __pad[28];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(offsetof(struct signalfd_siginfo, ssi_pid) == 12);
static_assert(offsetof(struct signalfd_siginfo, ssi_uid) == 16);
static_assert(offsetof(struct signalfd_siginfo, ssi_fd) == 20);
static_assert(offsetof(struct signalfd_siginfo, ssi_tid) == 24);
static_assert(offsetof(struct signalfd_siginfo, ssi_band) == 28);
static_assert(offsetof(struct signalfd_siginfo, ssi_overrun) == 32);
static_assert(offsetof(struct signalfd_siginfo, ssi_trapno) == 36);
static_assert(offsetof(struct signalfd_siginfo, ssi_status) == 40);
static_assert(offsetof(struct signalfd_siginfo, ssi_int) == 44);
static_assert(offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(offsetof(struct signalfd_siginfo, ssi_utime) == 56);
static_assert(offsetof(struct signalfd_siginfo, ssi_stime) == 64);
static_assert(offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(offsetof(struct signalfd_siginfo, ssi_syscall) == 84);
static_assert(offsetof(struct signalfd_siginfo, ssi_call_addr) == 88);
static_assert(offsetof(struct signalfd_siginfo, ssi_arch) == 96);
static_assert(offsetof(struct signalfd_siginfo, __pad) == 100);
