/*
 * Policy-rule messages as user programs see them: the 12-byte rule header
 * after the netlink header, the attribute numbers, the actions and flags.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct fib_rule_hdr {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 res1;
	u8 res2;
	u8 action;
	u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12);
static_assert(offsetof(struct fib_rule_hdr, action) == 7 && offsetof(struct fib_rule_hdr, flags) == 8);

struct fib_rule_uid_range {
	u32 start;
	u32 end;
};
static_assert(sizeof(struct fib_rule_uid_range) == 8);

struct fib_rule_port_range {
	u16 start;
	u16 end;
};
static_assert(sizeof(struct fib_rule_port_range) == 4);

enum {
	ra_unspec,
	ra_dst,
	ra_src,
	ra_iifname,
	ra_goto,
	ra_unused5,
	ra_priority,
	ra_unused7,
	ra_unused8,
	ra_unused9,
	ra_fwmark,
	ra_flow,
	ra_tun_id,
	ra_suppress_ifgroup,
	ra_suppress_prefixlen,
	ra_table,
	ra_fwmask,
	ra_oifname,
	ra_pad,
	ra_l3mdev,
	ra_uid_range,
	ra_protocol,
	ra_ip_proto,
	ra_sport_range,
	ra_dport_range,
	ra_count,
};
#define RA_MAX (ra_count - 1)
static_assert(ra_priority == 6 && ra_fwmark == 10 && ra_table == 15 && ra_oifname == 17 && ra_l3mdev == 19);
static_assert(ra_uid_range == 20 && ra_dport_range == 24 && RA_MAX == 24);

/* Actions. */
enum fib_rule_action {
	FR_ACT_TO_TBL = 1,
	FR_ACT_GOTO = 2,
	FR_ACT_NOP = 3,
	FR_ACT_BLACKHOLE = 6,
	FR_ACT_UNREACHABLE = 7,
	FR_ACT_PROHIBIT = 8,
};

/* Flags; the last three are only ever reported. */
enum fib_rule_flag : u32 {
	FIB_RULE_PERMANENT = 0x1,
	FIB_RULE_INVERT = 0x2,
	FIB_RULE_UNRESOLVED = 0x4,
	FIB_RULE_IIF_DETACHED = 0x8,
	FIB_RULE_OIF_DETACHED = 0x10,
};

/* The table byte of rules whose table id does not fit it. */
#define FIB_RULE_TABLE_COMPAT 252
