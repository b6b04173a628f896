/*
 * Local segment identifiers (encapsulation type 7): the behaviour numbers
 * and the attributes that configure them.
 */
#pragma once

enum {
	SEG6L_A_NONE,
	SEG6L_A_ACTION = 1,
	SEG6L_A_SRH = 2,
	SEG6L_A_TABLE = 3,
	SEG6L_A_NEXTHOP4 = 4,
	SEG6L_A_NEXTHOP6 = 5,
	SEG6L_A_IN_IF = 6,
	SEG6L_A_OUT_IF = 7,
	SEG6L_A_BPF = 8,
	SEG6L_A_VRF_TABLE = 9,
	SEG6L_A_COUNTERS = 10,
	SEG6L_A_FLAVOURS = 11,
	SEG6L_A_LAST = 11,
};

/* Behaviours. */
enum {
	SEG6L_END = 1,
	SEG6L_END_X = 2,
	SEG6L_END_T = 3,
	SEG6L_END_DX2 = 4,
	SEG6L_END_DX6 = 5,
	SEG6L_END_DX4 = 6,
	SEG6L_END_DT6 = 7,
	SEG6L_END_DT4 = 8,
	SEG6L_END_B6 = 9,
	SEG6L_END_B6_ENCAPS = 10,
	SEG6L_END_BPF = 15,
	SEG6L_END_DT46 = 16,
};

/* Inside SEG6L_A_BPF. */
enum {
	SEG6L_BPF_A_FD = 1,
	SEG6L_BPF_A_NAME = 2,
	SEG6L_BPF_A_LAST = 2,
};
#define SEG6L_BPF_NAME_MAX 256

/* Inside SEG6L_A_COUNTERS (64-bit values). */
enum {
	SEG6L_CNT_A_PAD = 1,
	SEG6L_CNT_A_PACKETS = 2,
	SEG6L_CNT_A_BYTES = 3,
	SEG6L_CNT_A_ERRORS = 4,
	SEG6L_CNT_A_LAST = 4,
};

/* Inside SEG6L_A_FLAVOURS. */
enum {
	SEG6L_FLV_A_OPS = 1,
	SEG6L_FLV_A_BLOCK_BITS = 2,
	SEG6L_FLV_A_FUNC_BITS = 3,
	SEG6L_FLV_A_LAST = 3,
};

/* Flavour operation bits: penultimate segment pop, compressed segments. */
#define SEG6L_FLV_PSP (1u << 1)
#define SEG6L_FLV_CSID (1u << 4)
