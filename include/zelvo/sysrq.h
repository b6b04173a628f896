/* The magic SysRq key (drivers/tty/sysrq.cpp). */
#pragma once

#include <zelvo/types.h>

/* Every SysRq function allowed: the "sysrq_always_enabled" switch. */
extern bool sysrq_always_enabled;

/* Groups of the enable mask; 1 allows everything, 0 nothing. */
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100

struct sysrq_key_op {
	void (*handler)(u8 key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

int sysrq_mask(void);
/* Sets the enable mask. */
int sysrq_toggle_support(int enable_mask);
/* 0, or -1 when the slot is taken (a key without a slot installs nothing and gives 0). */
int register_sysrq_key(u8 key, const struct sysrq_key_op *op);
/* 0 when the slot held op, else -1. */
int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op);
/* A SysRq key from a driver: runs its operation when SysRq is on and the mask allows it. */
void handle_sysrq(u8 key);
/* The dispatcher: with check_mask false (the /proc file) every action runs. */
void __handle_sysrq(u8 key, bool check_mask);
