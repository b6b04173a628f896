/*
 * Filter numbers user space shares with the kernel: the filter and chain
 * message types and the headers of an extended-match tree.
 */
#pragma once

#include <zelvo/types.h>

#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_NEWCHAIN 100
#define RTM_DELCHAIN 101
#define RTM_GETCHAIN 102

/* Actions a filter element holds at most. */
#define TCA_ACT_MAX_PRIO 32
/* The extension type of actions given as the old police attribute. */
#define TCA_OLD_COMPAT 12

/* Offload flags of a filter. */
#define TCA_CLS_FLAGS_SKIP_HW 0x1
#define TCA_CLS_FLAGS_SKIP_SW 0x2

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
