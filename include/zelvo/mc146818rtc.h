/*
 * The MC146818-compatible CMOS clock (drivers/rtc/cmos.cpp): its registers,
 * reached by writing an index to I/O port 0x70 and the data at port 0x71,
 * the register library that reads and writes the time around the chip's
 * once-a-second update, and the board data of the "rtc_cmos" driver.
 */
#pragma once

#include <zelvo/types.h>

struct rtc_time;
struct device;

/* The ports, from the I/O window's base. */
#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71

/* Register indexes: time fields and their alarms, all BCD. */
enum {
	CMOS_SECONDS = 0,
	CMOS_SECONDS_ALARM = 1,
	CMOS_MINUTES = 2,
	CMOS_MINUTES_ALARM = 3,
	CMOS_HOURS = 4,
	CMOS_HOURS_ALARM = 5,
	CMOS_DAY_OF_MONTH = 7,
	CMOS_MONTH = 8,
	CMOS_YEAR = 9,
	CMOS_REG_A = 10,
	CMOS_REG_B = 11,
	CMOS_REG_C = 12,
	CMOS_REG_D = 13,
};

/* An alarm field that matches every value. */
#define CMOS_ALARM_ANY 0xff

/* Register A: frequency select. */
#define CMOS_A_UPDATE_IN_PROGRESS 0x80
#define CMOS_A_DIVIDER_RESET 0x70
/* The 32.768 kHz time base with a 1024 Hz periodic rate. */
#define CMOS_A_DEFAULT_RATE 0x26

/* Register B: control. */
#define CMOS_B_HALT 0x80
#define CMOS_B_PERIODIC_IE 0x40
#define CMOS_B_ALARM_IE 0x20
#define CMOS_B_UPDATE_IE 0x10
#define CMOS_B_BINARY 0x04
#define CMOS_B_24_HOUR 0x02
#define CMOS_B_DAYLIGHT 0x01
#define CMOS_B_IRQ_ENABLES (CMOS_B_PERIODIC_IE | CMOS_B_ALARM_IE | CMOS_B_UPDATE_IE)

/* Register C: interrupt flags, cleared by reading. */
#define CMOS_C_IRQ 0x80
#define CMOS_C_PERIODIC 0x40
#define CMOS_C_ALARM 0x20
#define CMOS_C_UPDATE 0x10

/* Register D: the battery and the time are valid. */
#define CMOS_D_VALID 0x80

/* One register of the chip, with the pause and barriers the chip needs. */
u8 cmos_read(u8 index);
void cmos_write(u8 value, u8 index);

/*
 * Runs callback(seconds, param) inside one window free of the chip's
 * update, retrying every 100 us for up to timeout ms: true when it ran,
 * false after the timeout. A null callback only waits for the window.
 */
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), unsigned int timeout, void *param);
/* Whether the chip answers with update-free windows within a second. */
bool mc146818_does_rtc_work(void);
/* 0, or -ETIMEDOUT (the record zeroed) when no window came within timeout ms.
 */
int mc146818_get_time(struct rtc_time *time, int timeout);
/* 0, or -EINVAL for a year past 2069. */
int mc146818_set_time(struct rtc_time *time);

/* Board data of the "rtc_cmos" platform device. */
struct cmos_board_data {
	/* CMOS_KEEP_PERIODIC_RATE: leave register A as the firmware set it. */
	u32 flags;
	/* Bytes of NVRAM the chip has, 0 for what its ports suggest. */
	int nvram_size;
	/* Registers of the day-of-month and month alarms and the century; 128 or
   * more: none. */
	u8 day_alarm_index;
	u8 month_alarm_index;
	u8 century_index;
	/* Wake-up hooks of a platform's own; not used here. */
	void (*wake_arm)(struct device *dev);
	void (*wake_disarm)(struct device *dev);
};
#define CMOS_KEEP_PERIODIC_RATE 0x01

/* The "rtc_cmos" driver's start-up (device level). */
int cmos_init(void);
