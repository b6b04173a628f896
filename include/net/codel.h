/*
 * CoDel, the sojourn-time queue controller: its time unit, per-queue
 * state, parameters and the two pieces of arithmetic every user shares
 * (the inverse square root kept by one Newton step per count change, and
 * the control law that spaces drops interval/sqrt(count) apart).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timekeeping.h>

/* Units of 1024 ns: 32 bits cover about 73 minutes, compared by signed difference. */
typedef u32 codel_time_t;
#define CODEL_SHIFT 10
/* "Disabled" for ce_threshold. */
#define CODEL_DISABLED_THRESHOLD 0x7FFFFFFFU

static inline codel_time_t codel_get_time(void) { return (codel_time_t)(ktime_get_ns() >> CODEL_SHIFT); }

static inline bool codel_time_after(codel_time_t a, codel_time_t b) { return (s32)(a - b) > 0; }
static inline bool codel_time_after_eq(codel_time_t a, codel_time_t b) { return (s32)(a - b) >= 0; }
static inline bool codel_time_before(codel_time_t a, codel_time_t b) { return (s32)(a - b) < 0; }

static inline codel_time_t us_to_codel(u32 us) { return (codel_time_t)(((u64)us * 1000) >> CODEL_SHIFT); }
static inline u32 codel_to_us(codel_time_t t) { return (u32)(((u64)t << CODEL_SHIFT) / 1000); }

struct codel_params {
	codel_time_t target;
	codel_time_t ce_threshold;
	codel_time_t interval;
	u32 mtu;
	bool ecn;
	u8 ce_threshold_selector;
	u8 ce_threshold_mask;
};

struct codel_vars {
	u32 count;
	u32 lastcount;
	bool dropping;
	/* 1/sqrt(count), value / 65536. */
	u16 rec_inv_sqrt;
	/* 0: the sojourn time is not above target. */
	codel_time_t first_above_time;
	codel_time_t drop_next;
	codel_time_t ldelay;
};

struct codel_stats {
	u32 maxpacket;
	/* Dropped inside dequeue, not yet reported to the parents. */
	u32 drop_count;
	u32 drop_len;
	u32 ecn_mark;
	u32 ce_mark;
};

/* rec_inv_sqrt = 1/sqrt(count), refined from its previous value. */
static inline void codel_newton_step(struct codel_vars *vars)
{
	u32 invsqrt = (u32)vars->rec_inv_sqrt << 16;
	u32 invsqrt2 = (u32)(((u64)invsqrt * invsqrt) >> 32);
	u64 val = (3ULL << 32) - ((u64)vars->count * invsqrt2);

	val >>= 2;
	vars->rec_inv_sqrt = (u16)((val * invsqrt) >> 47);
}

/* The time of the next drop: t + interval / sqrt(count). */
static inline codel_time_t codel_control_law(codel_time_t t, codel_time_t interval, u32 rec_inv_sqrt)
{
	return t + (codel_time_t)(((u64)interval * (rec_inv_sqrt << 16)) >> 32);
}
