// ASN.1 BER decoder: one pass over the data under a compiled grammar, with
// nesting held in two fixed stacks, no allocation and no recursion. Every
// read is checked against the end of the current region, and every value
// handed to an action lies inside the data.
#include <zelvo/asn1_decoder.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>

/* Bits of the tag instructions. */
#define OP_SKIP 0x01
#define OP_ACT 0x02
#define OP_JUMP 0x04
#define OP_ANY 0x08
#define OP_COND 0x10
/* Bits of the end instructions. */
#define OP_END_SET 0x01
#define OP_END_OF 0x02
#define OP_END_ACT 0x04

#define ASN1_CONS_BIT 0x20
#define ASN1_LONG_TAG 0x1f
#define ASN1_INDEFINITE_LENGTH 0x80

/* The state of the last match. */
#define FLAG_INDEFINITE 0x01
#define FLAG_MATCHED 0x02
#define FLAG_LAST_MATCHED 0x04
#define FLAG_CONS 0x20
static_assert(FLAG_CONS == ASN1_CONS_BIT);

#define NR_CONS_STACK 10
#define NR_JUMP_STACK 10

/* Instruction lengths by opcode; reserved opcodes have length 0. */
static const unsigned char asn1_op_lengths[BER_OP__NR] = {
	2, 2, 3, 3, 3, 3, 0, 0, /* 0x00: match, match and act, match and jump */
	1, 1, 2, 2, 0, 0, 0, 0, /* 0x08: match any */
	0, 2, 0, 3, 0, 3, 0, 0, /* 0x10: conditional match */
	1, 1, 2, 2, 1, 1, 2, 2, /* 0x18: conditional any, fail, complete, act, maybe act */
	1, 1, 2, 2, 2, 2, 3, 3, /* 0x20: end of a sequence or set */
	1,                      /* 0x28: return */
};
static_assert(sizeof(asn1_op_lengths) == 0x29);

/*
 * The length of an element of indefinite length handled as primitive,
 * from its value at *_dp to just past its end-of-contents octets; *_dp
 * moves there.
 */
static int asn1_find_indefinite_length(const unsigned char *data, size_t datalen, size_t *_dp, size_t *_len)
{
	size_t dp = *_dp, start = dp;
	unsigned int level = 1;

	for (;;) {
		if (datalen - dp < 2)
			return -EBADMSG;
		unsigned char tag = data[dp++];
		if (tag == 0) {
			// End-of-contents: 00 00.
			if (data[dp++] != 0)
				return -EBADMSG;
			if (--level == 0) {
				*_len = dp - start;
				*_dp = dp;
				return 0;
			}
			continue;
		}
		if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG) {
			unsigned char c;
			do {
				if (datalen - dp < 2)
					return -EBADMSG;
				c = data[dp++];
			} while (c & 0x80);
		}
		size_t len = data[dp++];
		if (len == ASN1_INDEFINITE_LENGTH) {
			if (!(tag & ASN1_CONS_BIT))
				return -EBADMSG;
			level++;
			continue;
		}
		if (len > ASN1_INDEFINITE_LENGTH) {
			size_t n = len - ASN1_INDEFINITE_LENGTH;
			if (n > 3 || n > datalen - dp)
				return -EBADMSG;
			len = 0;
			while (n--)
				len = (len << 8) | data[dp++];
		}
		if (len > datalen - dp)
			return -EBADMSG;
		dp += len;
	}
}

int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
		     size_t datalen)
{
	const unsigned char *machine = decoder->machine;
	const asn1_action_t *actions = decoder->actions;
	size_t machlen = decoder->machlen;
	size_t pc = 0, dp = 0, tdp = 0, len = 0;
	unsigned char tag = 0, hdr = 0, flags = 0;
	unsigned int csp = 0, jsp = 0;
	u16 cons_dp_stack[NR_CONS_STACK];
	u8 cons_hdrlen_stack[NR_CONS_STACK];
	u16 cons_datalen_stack[NR_CONS_STACK];
	// Return offsets are kept whole: a program may be longer than 255
	// bytes even though jump targets lie below 256.
	size_t jump_stack[NR_JUMP_STACK];
	int ret;

	// An empty program, or a first instruction longer than the program, is
	// refused by the checks before each instruction.
	if (datalen > 65535)
		return -EMSGSIZE;

	for (;;) {
		if (pc >= machlen)
			return -EBADMSG;
		unsigned char op = machine[pc];
		size_t oplen = op < BER_OP__NR ? asn1_op_lengths[op] : 0;
		if (pc + oplen > machlen)
			return -EBADMSG;
		if (!oplen) {
			pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
			return -EBADMSG;
		}

		if (op <= BER_OP_COND_MATCH_ANY_ACT_OR_SKIP) {
			// A conditional instruction after a match, or an optional one
			// at the end of the region, reads nothing.
			if (((op & OP_COND) && (flags & FLAG_MATCHED)) || ((op & OP_SKIP) && dp == datalen)) {
				flags &= ~FLAG_LAST_MATCHED;
				pc += oplen;
				continue;
			}

			flags = 0;
			hdr = 2;
			if (datalen - dp < 2)
				return -EBADMSG;
			unsigned char t = data[dp];
			if ((t & ASN1_LONG_TAG) == ASN1_LONG_TAG)
				return -EBADMSG;
			if (!(op & OP_ANY)) {
				unsigned char optag = machine[pc + 1];
				unsigned char mask = (optag & ASN1_CONS_BIT) ? (unsigned char)~ASN1_CONS_BIT : 0xff;
				flags |= optag & FLAG_CONS;
				if ((t ^ optag) & mask) {
					if (!(op & OP_SKIP))
						return -EBADMSG;
					flags &= FLAG_CONS;
					pc += oplen;
					continue;
				}
			}
			tag = t;
			flags |= FLAG_MATCHED;
			dp++;

			size_t l = data[dp++];
			if (l < ASN1_INDEFINITE_LENGTH) {
				len = l;
			} else if (l == ASN1_INDEFINITE_LENGTH) {
				if (!(tag & ASN1_CONS_BIT) || datalen - dp < 2)
					return -EBADMSG;
				flags |= FLAG_INDEFINITE;
				len = l;
			} else {
				size_t n = l - ASN1_INDEFINITE_LENGTH;
				if (n > 2 || n > datalen - dp)
					return -EBADMSG;
				len = 0;
				while (n--)
					len = (len << 8) | data[dp++];
				hdr += l - ASN1_INDEFINITE_LENGTH;
			}
			if (!(flags & FLAG_INDEFINITE) && len > datalen - dp)
				return -EBADMSG;

			if (flags & FLAG_CONS) {
				if (csp >= NR_CONS_STACK)
					return -EBADMSG;
				cons_dp_stack[csp] = dp;
				cons_hdrlen_stack[csp] = hdr;
				if (!(flags & FLAG_INDEFINITE)) {
					cons_datalen_stack[csp] = datalen;
					datalen = dp + len;
				} else {
					cons_datalen_stack[csp] = 0;
				}
				csp++;
			}
			tdp = dp;
		}

		switch (op) {
		case BER_OP_MATCH_ACT:
		case BER_OP_MATCH_ACT_OR_SKIP:
		case BER_OP_COND_MATCH_ACT_OR_SKIP:
		case BER_OP_MATCH_ANY_ACT:
		case BER_OP_MATCH_ANY_ACT_OR_SKIP:
		case BER_OP_COND_MATCH_ANY_ACT:
		case BER_OP_COND_MATCH_ANY_ACT_OR_SKIP:
		case BER_OP_MATCH:
		case BER_OP_MATCH_OR_SKIP:
		case BER_OP_MATCH_ANY:
		case BER_OP_MATCH_ANY_OR_SKIP:
		case BER_OP_COND_MATCH_OR_SKIP:
		case BER_OP_COND_MATCH_ANY:
		case BER_OP_COND_MATCH_ANY_OR_SKIP:
			if (flags & FLAG_INDEFINITE) {
				if (!(flags & FLAG_CONS)) {
					size_t end = dp;
					ret = asn1_find_indefinite_length(data, datalen, &end, &len);
					if (ret < 0)
						return ret;
				} else if (len > datalen - dp) {
					// The contents' extent is not known yet: never
					// promise more than the data holds.
					len = datalen - dp;
				}
			}
			if (op & OP_ACT) {
				unsigned char act = (op & OP_ANY) ? machine[pc + 1] : machine[pc + 2];
				ret = actions[act](context, hdr, tag, data + dp, len);
				if (ret < 0)
					return ret;
			}
			if (!(flags & FLAG_CONS))
				dp += len;
			pc += oplen;
			break;

		case BER_OP_MATCH_JUMP:
		case BER_OP_MATCH_JUMP_OR_SKIP:
		case BER_OP_COND_MATCH_JUMP_OR_SKIP:
			if (jsp >= NR_JUMP_STACK)
				return -EBADMSG;
			jump_stack[jsp++] = pc + oplen;
			pc = machine[pc + 2];
			break;

		case BER_OP_COND_FAIL:
			if (!(flags & FLAG_MATCHED))
				return -EBADMSG;
			pc += oplen;
			break;

		case BER_OP_COMPLETE:
			if (jsp || csp) {
				pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
				return -EBADMSG;
			}
			return 0;

		case BER_OP_MAYBE_ACT:
			if (!(flags & FLAG_LAST_MATCHED)) {
				pc += oplen;
				break;
			}
			fallthrough;
		case BER_OP_ACT:
			ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
			if (ret < 0)
				return ret;
			pc += oplen;
			break;

		case BER_OP_END_SET:
		case BER_OP_END_SET_ACT:
			if (!(flags & FLAG_MATCHED))
				return -EBADMSG;
			fallthrough;
		case BER_OP_END_SEQ:
		case BER_OP_END_SET_OF:
		case BER_OP_END_SEQ_OF:
		case BER_OP_END_SEQ_ACT:
		case BER_OP_END_SEQ_OF_ACT:
		case BER_OP_END_SET_OF_ACT: {
			if (!csp)
				return -EBADMSG;
			size_t v = cons_dp_stack[csp - 1];
			unsigned char h = cons_hdrlen_stack[csp - 1];
			size_t saved = cons_datalen_stack[csp - 1];
			if (!saved) {
				// Indefinite length: the contents end at 00 00.
				if (datalen - dp < 2)
					return -EBADMSG;
				if (data[dp]) {
					if (op & OP_END_OF) {
						pc = machine[pc + 1];
						break;
					}
					return -EBADMSG;
				}
				if (data[dp + 1])
					return -EBADMSG;
				len = dp - v;
				dp += 2;
			} else {
				if (dp < datalen && (op & OP_END_OF)) {
					pc = machine[pc + 1];
					break;
				}
				if (dp != datalen)
					return -EBADMSG;
				len = dp - v;
				datalen = saved;
			}
			csp--;
			// A later BER_OP_ACT sees the element just ended.
			tdp = v;
			if (op & OP_END_ACT) {
				unsigned char act = (op & OP_END_OF) ? machine[pc + 2] : machine[pc + 1];
				ret = actions[act](context, h, 0, data + v, len);
				if (ret < 0)
					return ret;
			}
			pc += oplen;
			break;
		}

		case BER_OP_RETURN:
			if (!jsp)
				return -EBADMSG;
			pc = jump_stack[--jsp];
			flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
			break;

		default:
			// Reserved opcodes were refused above.
			return -EBADMSG;
		}
	}
}
