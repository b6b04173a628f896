/* What the NTP code shares within kernel/time (and with its tests). */
#pragma once

#include <zelvo/hrtimer.h>

/* Re-arms the RTC synchronisation: 11 minutes after a write, 2 s after a failure. */
extern struct hrtimer ntp_sync_hrtimer;
/* How long before the second boundary the RTC must be written. */
extern unsigned long ntp_rtc_set_offset;
