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

/* A kind's rate attribute, host byte order. */
enum {
	TC_LINKLAYER_UNAWARE = 0,
	TC_LINKLAYER_ETHERNET = 1,
	TC_LINKLAYER_ATM = 2,
};
#define TC_LINKLAYER_MASK 0x0F

struct tc_rate_spec {
	u8 cell_log;
	u8 linklayer;
	u16 overhead;
	s16 cell_align;
	u16 mpu;
	u32 rate; /* bytes per second */
};
static_assert(sizeof(struct tc_rate_spec) == 12);
static_assert(offsetof(struct tc_rate_spec, overhead) == 2 && offsetof(struct tc_rate_spec, cell_align) == 4);
static_assert(offsetof(struct tc_rate_spec, mpu) == 6 && offsetof(struct tc_rate_spec, rate) == 8);
/* The transmission-time table of a rate attribute: 256 u32 entries. */
#define TC_RTAB_SIZE 1024

/* Size table: a length-to-queueing-length map nested in TCA_STAB. */
enum {
	TCA_STAB_UNSPEC,
	TCA_STAB_BASE,
	TCA_STAB_DATA,
	__TCA_STAB_MAX,
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

struct tc_size_spec {
	u8 cell_log;
	u8 size_log;
	s16 cell_align;
	s32 overhead;
	u32 linklayer;
	u32 mpu;
	u32 mtu;
	u32 tsize; /* entries (u16) in TCA_STAB_DATA */
};
static_assert(sizeof(struct tc_size_spec) == 24);
static_assert(offsetof(struct tc_size_spec, cell_align) == 2 && offsetof(struct tc_size_spec, overhead) == 4);
static_assert(offsetof(struct tc_size_spec, linklayer) == 8 && offsetof(struct tc_size_spec, tsize) == 20);

/* "fq_codel" options, nested in TCA_OPTIONS; times in microseconds. */
enum {
	TCA_FQ_CODEL_UNSPEC,
	TCA_FQ_CODEL_TARGET,
	TCA_FQ_CODEL_LIMIT,
	TCA_FQ_CODEL_INTERVAL,
	TCA_FQ_CODEL_ECN,
	TCA_FQ_CODEL_FLOWS,
	TCA_FQ_CODEL_QUANTUM,
	TCA_FQ_CODEL_CE_THRESHOLD,
	TCA_FQ_CODEL_DROP_BATCH_SIZE,
	TCA_FQ_CODEL_MEMORY_LIMIT,
	TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR,
	TCA_FQ_CODEL_CE_THRESHOLD_MASK,
	__TCA_FQ_CODEL_MAX,
};
#define TCA_FQ_CODEL_MAX (__TCA_FQ_CODEL_MAX - 1)
static_assert(TCA_FQ_CODEL_TARGET == 1 && TCA_FQ_CODEL_FLOWS == 5 && TCA_FQ_CODEL_CE_THRESHOLD_MASK == 11);

/* The statistics record of an "fq_codel" instance or of one of its flows (a class). */
enum {
	TCA_FQ_CODEL_XSTATS_QDISC = 0,
	TCA_FQ_CODEL_XSTATS_CLASS = 1,
};

struct tc_fq_codel_qd_stats {
	u32 maxpacket;
	u32 drop_overlimit;
	u32 ecn_mark;
	u32 new_flow_count;
	u32 new_flows_len;
	u32 old_flows_len;
	u32 ce_mark;
	u32 memory_usage;
	u32 drop_overmemory;
};

struct tc_fq_codel_cl_stats {
	s32 deficit;
	u32 ldelay; /* microseconds */
	u32 count;
	u32 lastcount;
	u32 dropping;
	s32 drop_next; /* microseconds from now */
};

struct tc_fq_codel_stats {
	u32 type;
	union {
		struct tc_fq_codel_qd_stats qdisc_stats;
		struct tc_fq_codel_cl_stats class_stats;
	};
};
static_assert(sizeof(struct tc_fq_codel_stats) == 40);
static_assert(offsetof(struct tc_fq_codel_stats, qdisc_stats.maxpacket) == 4);
static_assert(offsetof(struct tc_fq_codel_stats, qdisc_stats.new_flows_len) == 20);
static_assert(offsetof(struct tc_fq_codel_stats, qdisc_stats.drop_overmemory) == 36);
static_assert(offsetof(struct tc_fq_codel_stats, class_stats.ldelay) == 8);
static_assert(offsetof(struct tc_fq_codel_stats, class_stats.drop_next) == 24);

/* The header of traffic-control messages. */
struct tcmsg {
	u8 tcm_family;
	u8 tcm__pad1;
	u16 tcm__pad2;
	int tcm_ifindex;
	u32 tcm_handle;
	u32 tcm_parent;
	u32 tcm_info;
};
static_assert(sizeof(struct tcmsg) == 20 && offsetof(struct tcmsg, tcm_handle) == 8);

/* The records inside a statistics nest (TCA_STATS2); payloads start 8-byte aligned. */
enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
	TCA_STATS_RATE_EST64,
	TCA_STATS_PAD,
	TCA_STATS_BASIC_HW,
	TCA_STATS_PKT64,
};
static_assert(TCA_STATS_PAD == 6 && TCA_STATS_PKT64 == 8);

/* TCA_STATS_BASIC: bytes, then the packet count's low 32 bits. */
struct gnet_stats_basic {
	u64 bytes;
	u32 packets;
	u32 pad;
};
static_assert(sizeof(struct gnet_stats_basic) == 16);

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};
struct gnet_stats_rate_est64 {
	u64 bps;
	u64 pps;
};

/* Options of "pfifo", "bfifo" and "pfifo_head_drop": the limit (packets or bytes). */
struct tc_fifo_qopt {
	u32 limit;
};
