/*
 * Filter numbers user space shares with the kernel: the filter, chain and
 * action message types, the action attributes and the headers of an
 * extended-match tree.
 */
#pragma once

#include <zelvo/types.h>

#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_NEWCHAIN 100
#define RTM_DELCHAIN 101
#define RTM_GETCHAIN 102

#define RTM_NEWACTION 48
#define RTM_DELACTION 49
#define RTM_GETACTION 50

/* The header of an action request. */
struct tcamsg {
	u8 tca_family;
	u8 tca__pad1;
	u16 tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);

/* Attributes of an action request. */
enum {
	TCA_ROOT_UNSPEC,
	TCA_ROOT_TAB,
	TCA_ROOT_FLAGS,
	TCA_ROOT_COUNT,
	TCA_ROOT_TIME_DELTA,
	TCA_ROOT_EXT_WARN_MSG,
};
#define TCA_ROOT_MAX TCA_ROOT_EXT_WARN_MSG
#define TCA_ACT_TAB TCA_ROOT_TAB
/* Dump flags. */
#define TCA_ACT_FLAG_LARGE_DUMP_ON 0x1
#define TCA_ACT_FLAG_TERSE_DUMP 0x2

/* Attributes of one action. */
enum {
	TCA_ACT_UNSPEC,
	TCA_ACT_KIND,
	TCA_ACT_OPTIONS,
	TCA_ACT_INDEX,
	TCA_ACT_STATS,
	TCA_ACT_PAD,
	TCA_ACT_COOKIE,
	TCA_ACT_FLAGS,
	TCA_ACT_HW_STATS,
	TCA_ACT_USED_HW_STATS,
	TCA_ACT_IN_HW_COUNT,
};
#define TCA_ACT_MAX TCA_ACT_IN_HW_COUNT
/* The longest user cookie. */
#define TC_COOKIE_MAX_SIZE 16

/* User flags of an action. */
#define TCA_ACT_FLAGS_NO_PERCPU_STATS 0x1
#define TCA_ACT_FLAGS_SKIP_HW 0x2
#define TCA_ACT_FLAGS_SKIP_SW 0x4
/* Hardware statistics types. */
#define TCA_ACT_HW_STATS_IMMEDIATE 0x1
#define TCA_ACT_HW_STATS_DELAYED 0x2
#define TCA_ACT_HW_STATS_ANY (TCA_ACT_HW_STATS_IMMEDIATE | TCA_ACT_HW_STATS_DELAYED)

/* Flags the kernel adds to the user's in the word an action kind's init sees. */
#define TCF_ACT_POLICE 0x10000
#define TCF_ACT_BIND 0x20000
#define TCF_ACT_REPLACE 0x40000
#define TCF_ACT_NO_RTNL 0x80000
#define TCF_ACT_AT_INGRESS 0x100000
#define TCF_ACT_USER_MASK 0xFFFF

/* Actions a filter element holds at most. */
#define TCA_ACT_MAX_PRIO 32
/* The extension type of actions given as the old police attribute. */
#define TCA_OLD_COMPAT 12

/* Offload flags of a filter. */
#define TCA_CLS_FLAGS_SKIP_HW 0x1
#define TCA_CLS_FLAGS_SKIP_SW 0x2
#define TCA_CLS_FLAGS_IN_HW 0x4

/* An extended-match tree: TCA_EMATCH_TREE_HDR then a list of matches. */
enum {
	TCA_EMATCH_TREE_UNSPEC,
	TCA_EMATCH_TREE_HDR,
	TCA_EMATCH_TREE_LIST,
};
#define TCA_EMATCH_TREE_MAX TCA_EMATCH_TREE_LIST

struct tcf_ematch_tree_hdr {
	u16 nmatches;
	u16 progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4);

/* The header of one match; its kind's data follows. */
struct tcf_ematch_hdr {
	u16 matchid;
	u16 kind;
	u16 flags;
	u16 pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8);

/* Match flags: the relation to the next match, and inversion. */
#define TCF_EM_REL_END 0
#define TCF_EM_REL_AND (1 << 0)
#define TCF_EM_REL_OR (1 << 1)
#define TCF_EM_INVERT (1 << 2)
#define TCF_EM_SIMPLE (1 << 3)
#define TCF_EM_REL_MASK 3
#define TCF_EM_REL_VALID(v) (((v) & TCF_EM_REL_MASK) != TCF_EM_REL_MASK)

/* Kind 0: a container whose data is the u32 index of its first match. */
#define TCF_EM_CONTAINER 0

/* Filter dumps: the flag word's bits; terse leaves out everything but the match's key. */
#define TCA_DUMP_FLAGS_TERSE 0x1
