/*
 * The byte code of compiled ASN.1 grammars, run by asn1_ber_decoder
 * (lib/asn1_decoder.cpp). Each instruction is an opcode byte and 0 to 2
 * operand bytes; jump targets are single bytes. In the tag instructions
 * (0x00 to 0x1b) bit 0x01 makes the element optional, 0x02 calls an
 * action, 0x04 jumps to a subprogram, 0x08 accepts any tag and 0x10 runs
 * the instruction only when the previous tag instruction did not match.
 * In the end instructions (0x20 to 0x27) bit 0x01 ends a set, 0x02 a
 * repetition and 0x04 calls an action.
 */
#pragma once

#include <zelvo/types.h>

enum asn1_opcode : unsigned char {
	BER_OP_MATCH = 0x00,                      /* tag */
	BER_OP_MATCH_OR_SKIP = 0x01,              /* tag */
	BER_OP_MATCH_ACT = 0x02,                  /* tag, action */
	BER_OP_MATCH_ACT_OR_SKIP = 0x03,          /* tag, action */
	BER_OP_MATCH_JUMP = 0x04,                 /* tag, target */
	BER_OP_MATCH_JUMP_OR_SKIP = 0x05,         /* tag, target */
	BER_OP_MATCH_ANY = 0x08,
	BER_OP_MATCH_ANY_OR_SKIP = 0x09,
	BER_OP_MATCH_ANY_ACT = 0x0a,              /* action */
	BER_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,      /* action */
	BER_OP_COND_MATCH_OR_SKIP = 0x11,         /* tag */
	BER_OP_COND_MATCH_ACT_OR_SKIP = 0x13,     /* tag, action */
	BER_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,    /* tag, target */
	BER_OP_COND_MATCH_ANY = 0x18,
	BER_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
	BER_OP_COND_MATCH_ANY_ACT = 0x1a,         /* action */
	BER_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b, /* action */
	BER_OP_COND_FAIL = 0x1c,
	BER_OP_COMPLETE = 0x1d,
	BER_OP_ACT = 0x1e,                        /* action */
	BER_OP_MAYBE_ACT = 0x1f,                  /* action */
	BER_OP_END_SEQ = 0x20,
	BER_OP_END_SET = 0x21,
	BER_OP_END_SEQ_OF = 0x22,                 /* target */
	BER_OP_END_SET_OF = 0x23,                 /* target */
	BER_OP_END_SEQ_ACT = 0x24,                /* action */
	BER_OP_END_SET_ACT = 0x25,                /* action */
	BER_OP_END_SEQ_OF_ACT = 0x26,             /* target, action */
	BER_OP_END_SET_OF_ACT = 0x27,             /* target, action */
	BER_OP_RETURN = 0x28,
	BER_OP__NR = 0x29,
};
