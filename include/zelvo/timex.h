/*
 * The clock-discipline interface of adjtimex (kernel/time/ntp.cpp): the
 * kernel's adjustment record, its 32-bit user layout, and the NTP state
 * machine that timekeeping asks for the length of each tick.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/time.h>

#ifndef __user
#define __user
#endif

/* Mode bits. */
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
/* The classic adjtime call: set the slew, or only read what remains of it. */
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

/* Status bits; 0x0100 and above are read-only. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK)

/* Clock states. */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

/* NTP scaled values are nanoseconds times 2^32. */
#define NTP_SCALE_SHIFT 32
/* One NTP interval is one tick. */
#define NTP_INTERVAL_FREQ 100
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
/* 500 ppm in the freq unit (ppm times 2^16). */
#define MAXFREQ 500000
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define NTP_PHASE_LIMIT 16000000L
#define MAXPHASE 500000000L
#define MAXTC 10
#define MAX_TAI_OFFSET 100000

struct __kernel_timex_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct __kernel_timex {
	u32 modes;
	s32 : 32;
	s64 offset;
	s64 freq;
	s64 maxerror;
	s64 esterror;
	s32 status;
	s32 : 32;
	s64 constant;
	s64 precision;
	s64 tolerance;
	struct __kernel_timex_timeval time;
	s64 tick;
	s64 ppsfreq;
	s64 jitter;
	s32 shift;
	s32 : 32;
	s64 stabil;
	s64 jitcnt;
	s64 calcnt;
	s64 errcnt;
	s64 stbcnt;
	s32 tai;
	s32 : 32; s32 : 32; s32 : 32; s32 : 32;
	s32 : 32; s32 : 32; s32 : 32; s32 : 32;
	s32 : 32; s32 : 32; s32 : 32;
};

/* The user layout of 32-bit programs: every field 32 bits. */
struct old_timex32 {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	struct old_timeval32 time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 padding[11];
};

static_assert(sizeof(struct __kernel_timex) == 208, "kernel timex");
static_assert(__builtin_offsetof(struct __kernel_timex, status) == 40, "timex.status");
static_assert(__builtin_offsetof(struct __kernel_timex, time) == 72, "timex.time");
static_assert(__builtin_offsetof(struct __kernel_timex, shift) == 112, "timex.shift");
static_assert(__builtin_offsetof(struct __kernel_timex, tai) == 160, "timex.tai");
static_assert(sizeof(struct old_timex32) == 128, "32-bit timex");
static_assert(__builtin_offsetof(struct old_timex32, time) == 36, "timex32.time");
static_assert(__builtin_offsetof(struct old_timex32, tick) == 44, "timex32.tick");
static_assert(__builtin_offsetof(struct old_timex32, tai) == 80, "timex32.tai");
static_assert(__builtin_offsetof(struct old_timex32, padding) == 84, "timex32 padding");

int timex32_from_user(struct __kernel_timex *txc, const struct old_timex32 __user *utp);
int timex32_to_user(const struct __kernel_timex *txc, struct old_timex32 __user *utp);

/* The tick length in whole nanoseconds. */
extern u32 ntp_tick_nsec;
/* Set by timekeeper_warp_local: the RTC keeps local time. */
extern int persistent_clock_is_local;

/* Called by timekeeping with the timekeeper lock held. */
int ntp_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);
s64 ntp_current_tick_length(void);
int ntp_second_overflow(time64_t secs);
ktime_t ntp_next_leap_ktime(void);
void ntp_reset(void);
void ntp_init_boot(void);
/* Starts the RTC synchronisation when the clock is synchronised. */
void ntp_notify_rtc_sync(void);
/* "ntp_tick_adj=" on the command line. */
int ntp_tick_adj_setup(const char *str);
