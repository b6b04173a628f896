/*
 * What user space sees of a watchdog node (/dev/watchdog, /dev/watchdogN):
 * the identity record, the option and status bits, and the command numbers
 * of this architecture. A command's argument points to a 32-bit int unless
 * said otherwise.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct watchdog_info {
	u32 options;
	u32 firmware_version;
	u8 identity[32];
};
static_assert(sizeof(struct watchdog_info) == 40, "watchdog_info is 40 bytes");
static_assert(offsetof(struct watchdog_info, firmware_version) == 4, "firmware_version at 4");
static_assert(offsetof(struct watchdog_info, identity) == 8, "identity at 8");

/* The low seven bits: hardware status flags, as drivers report them. */
#define WATCHDOG_HW_STATUS_MASK 0x007fU
/* Options (and, where said, status bits). */
#define WATCHDOG_OPT_SET_TIMEOUT 0x0080U
/* Magic close is required; in the status word: the magic character was seen. */
#define WATCHDOG_OPT_MAGIC_CLOSE 0x0100U
#define WATCHDOG_OPT_PRETIMEOUT	 0x0200U
/* The keep-alive command works; in the status word: a keep-alive arrived. */
#define WATCHDOG_OPT_KEEPALIVE 0x8000U

/* The set-options command's argument bits. */
#define WATCHDOG_SETOPT_DISABLE 0x0001U
#define WATCHDOG_SETOPT_ENABLE	0x0002U

/* Copies the 40-byte watchdog_info out. */
#define WATCHDOG_IOC_GET_INFO	     0x40285700U
#define WATCHDOG_IOC_GET_STATUS	     0x40045701U
#define WATCHDOG_IOC_GET_BOOT_STATUS 0x40045702U
#define WATCHDOG_IOC_SET_OPTIONS     0x40045704U
#define WATCHDOG_IOC_KEEPALIVE	     0x40045705U
/* Sets the timeout in seconds, pings, and reports the timeout now in force. */
#define WATCHDOG_IOC_SET_TIMEOUT    0xc0045706U
#define WATCHDOG_IOC_GET_TIMEOUT    0x40045707U
#define WATCHDOG_IOC_SET_PRETIMEOUT 0xc0045708U
#define WATCHDOG_IOC_GET_PRETIMEOUT 0x40045709U
#define WATCHDOG_IOC_GET_TIME_LEFT  0x4004570aU

/* The byte that, written before a close, lets a magic-close watchdog stop. */
#define WATCHDOG_MAGIC_CLOSE_CHAR 'V'
