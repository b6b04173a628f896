/*
 * timerfd: the creation and setting flags. A read returns the expiries
 * counted since the last one as 8 big-endian bytes.
 */
#pragma once

#define TFD_NONBLOCK 0x800
#define TFD_CLOEXEC 0x80000
#define TFD_CREATE_FLAGS (TFD_NONBLOCK | TFD_CLOEXEC)

#define TFD_TIMER_ABSTIME 1
#define TFD_TIMER_CANCEL_ON_SET 2
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)
