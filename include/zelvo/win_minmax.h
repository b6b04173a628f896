/*
 * Windowed minimum and maximum (lib/win_minmax.cpp): the best value seen
 * within a time window, kept with three samples: s[0] the best of the
 * window, s[1] and s[2] the best of its later quarter and half, so that an
 * expiring best is replaced by the next best without a history.
 */
#pragma once

#include <zelvo/types.h>

struct minmax_sample {
	u32 t;
	u32 v;
};

struct minmax {
	struct minmax_sample s[3];
};
static_assert(sizeof(struct minmax) == 24);

static inline u32 minmax_get(const struct minmax *m) { return m->s[0].v; }

static inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = {t, meas};

	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);
