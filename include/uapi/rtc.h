/*
 * The real-time clock node's user records and commands (/dev/rtcN): the
 * calendar time, the wake alarm, the parameter record, the command
 * numbers and the bits of the event word a read returns. Plain C, in the
 * processor's byte order, so that one layout serves the kernel and its
 * programs.
 */
#pragma once

/* Broken-down calendar time: month 0-11, year since 1900, weekday 0 = Sunday.
 */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

/* The wake alarm: whether it is on, whether it has fired, and its time. */
struct rtc_wake_alarm {
	unsigned char enabled;
	unsigned char pending;
	unsigned char pad[2];
	struct rtc_time time;
};

/*
 * A clock parameter: number 0 is the feature bitmap (read only), 1 the
 * frequency correction (signed); higher numbers belong to the driver.
 */
struct rtc_param_record {
	unsigned long long number;
	unsigned long long value;
	unsigned int index;
	unsigned int pad;
} __attribute__((aligned(8)));

/* Parameter numbers. */
#define RTC_PARAM_FEATURE_BITS 0
#define RTC_PARAM_CORRECTION 1

/* Bits of the feature bitmap. */
#define RTC_HAS_ALARM 0
#define RTC_ALARM_MINUTES 1
#define RTC_HAS_UPDATE_IRQ 4
#define RTC_HAS_CORRECTION 5

/* The event word: flags in the low byte, the number of events above it. */
#define RTC_EVENT_IRQ 0x80
#define RTC_EVENT_PERIODIC 0x40
#define RTC_EVENT_ALARM 0x20
#define RTC_EVENT_UPDATE 0x10
#define RTC_EVENT_COUNT_SHIFT 8

/* Commands of the node (type 0x70; size in bits 16-28). */
#define RTC_CMD_ALARM_IRQ_ON 0x20007001U
#define RTC_CMD_ALARM_IRQ_OFF 0x20007002U
#define RTC_CMD_UPDATE_IRQ_ON 0x20007003U
#define RTC_CMD_UPDATE_IRQ_OFF 0x20007004U
#define RTC_CMD_PERIODIC_ON 0x20007005U
#define RTC_CMD_PERIODIC_OFF 0x20007006U
/* A time of day within the next 24 hours; the alarm is left off. */
#define RTC_CMD_SET_DAY_ALARM 0x80247007U
#define RTC_CMD_READ_DAY_ALARM 0x40247008U
#define RTC_CMD_READ_TIME 0x40247009U
#define RTC_CMD_SET_TIME 0x8024700aU
#define RTC_CMD_READ_FREQ 0x4004700bU
/* The argument is the frequency in Hz itself. */
#define RTC_CMD_SET_FREQ 0x8004700cU
#define RTC_CMD_SET_EPOCH 0x8004700eU
#define RTC_CMD_SET_WAKE_ALARM 0x8028700fU
#define RTC_CMD_READ_WAKE_ALARM 0x40287010U
#define RTC_CMD_PARAM_GET 0x80187013U
#define RTC_CMD_PARAM_SET 0x80187014U

/* The argument size a command number carries. */
#define RTC_CMD_SIZE(cmd) (((cmd) >> 16) & 0x1fffU)
