/* The record the sysinfo call fills: uptime, loads, memory and swap figures. */
#pragma once

#include <zelvo/types.h>

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	u16 procs;
	u16 pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	u32 mem_unit;
	char _f[8];
};
static_assert(sizeof(struct sysinfo) == 64);
static_assert(offsetof(struct sysinfo, procs) == 40);
static_assert(offsetof(struct sysinfo, mem_unit) == 52);
