/*
 * The time part of the vDSO data page, which user programs read without a
 * system call. Every field is big-endian; the reader in user space relies on
 * the layout byte for byte.
 */
#pragma once

#include <zelvo/types.h>

/* Time records follow the architecture's data at the start of the page. */
#define VDSO_ARCH_DATA_SIZE 72
#define VDSO_BASES 12
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

struct vdso_timestamp {
	__be64 sec;
	__be64 nsec;
};

struct vdso_time_data {
	__be32 seq;
	__be32 clock_mode;
	__be64 cycle_last;
	__be64 mask;
	__be32 mult;
	__be32 shift;
	struct vdso_timestamp basetime[VDSO_BASES];
	__be32 tz_minuteswest;
	__be32 tz_dsttime;
	__be32 hrtimer_res;
	u32 unused_;
};

static_assert(sizeof(struct vdso_time_data) == 240, "vDSO time record");
static_assert(__builtin_offsetof(struct vdso_time_data, clock_mode) == 4, "vdso clock_mode");
static_assert(__builtin_offsetof(struct vdso_time_data, cycle_last) == 8, "vdso cycle_last");
static_assert(__builtin_offsetof(struct vdso_time_data, mask) == 16, "vdso mask");
static_assert(__builtin_offsetof(struct vdso_time_data, mult) == 24, "vdso mult");
static_assert(__builtin_offsetof(struct vdso_time_data, shift) == 28, "vdso shift");
static_assert(__builtin_offsetof(struct vdso_time_data, basetime) == 32, "vdso basetime");
static_assert(__builtin_offsetof(struct vdso_time_data, tz_minuteswest) == 224, "vdso tz_minuteswest");
static_assert(__builtin_offsetof(struct vdso_time_data, tz_dsttime) == 228, "vdso tz_dsttime");
static_assert(__builtin_offsetof(struct vdso_time_data, hrtimer_res) == 232, "vdso hrtimer_res");

/* The page itself belongs to the architecture (arch/<arch>/kernel/vdso.cpp). */
void *vdso_data_page(void);

static inline struct vdso_time_data *vdso_time_records(void)
{
	return (struct vdso_time_data *)((u8 *)vdso_data_page() + VDSO_ARCH_DATA_SIZE);
}

static_assert(VDSO_ARCH_DATA_SIZE + CS_BASES * sizeof(struct vdso_time_data) == 552, "records end at byte 552");
