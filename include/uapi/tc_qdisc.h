/*
 * Traffic-control numbers user space shares with the kernel: handles,
 * the qdisc message attributes and the options record of "pfifo_fast".
 */
#pragma once

#include <zelvo/types.h>

/* A handle is major (upper 16 bits) : minor (lower 16 bits). */
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
/* The parent of a root qdisc, and of an ingress one. */
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

/* Attributes of qdisc and class messages. */
enum {
	TCA_UNSPEC,
	TCA_KIND,
	TCA_OPTIONS,
	TCA_STATS,
	TCA_XSTATS,
	TCA_RATE,
	TCA_FCNT,
	TCA_STATS2,
	TCA_STAB,
	TCA_PAD,
	TCA_DUMP_INVISIBLE,
	TCA_CHAIN,
	TCA_HW_OFFLOAD,
	TCA_INGRESS_BLOCK,
	TCA_EGRESS_BLOCK,
	TCA_DUMP_FLAGS,
	TCA_EXT_WARN_MSG,
};
static_assert(TCA_OPTIONS == 2 && TCA_HW_OFFLOAD == 12 && TCA_EXT_WARN_MSG == 16);

/* The priorities a band map covers (priority & 15). */
#define TC_PRIO_MAX 15

/* "pfifo_fast" options, host byte order: always 3 bands, then the band of each priority. */
struct tc_prio_qopt {
	int bands;
	u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);
static_assert(offsetof(struct tc_prio_qopt, priomap) == 4);
