// MPTCP options on the wire: the parser of a received segment's options,
// the writer at the end of TCP's option area, the mapping checksum, the
// reset option and the connection-level receive window shared by subflows.
#include "protocol.h"

#include <zelvo/unaligned.h>
#include <zelvo/checksum.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <net/sock.h>

namespace {

// Whether the segment carries payload after its TCP header (the header may
// already be pulled, which makes the transport offset negative).
bool mptcp_skb_has_payload(const struct sk_buff *skb, unsigned int hdrlen)
{
	// The offset is the TCP header's position relative to the data pointer. With a 32-byte header
	// in place, offset 0 and length 132 give 132 > 32; once it is pulled, offset -32 and length
	// 100 give 100 > 0. Without payload both sides are equal.
	return (int)skb->len > skb_transport_offset(skb) + (int)hdrlen;
}

// As in the other parsers here, p points at the option's third byte, which holds the subtype,
// while opsize also counts the two bytes before it. The TCP flags select the form, the form fixes
// the length, and mp_opt is written only after length, version and flags have all passed.
void mptcp_parse_capable(const struct sk_buff *skb, const u8 *p, int opsize, struct mptcp_rx_options *mp_opt)
{
	const struct tcp_header *th = tcp_hdr(skb);
	u8 tcp_flags = tcp_hdr_flags(th);
	u8 version = p[0] & 0x0f;
	u8 flags;
	int expected;
	u16 form;

	if ((tcp_flags & TCPHDR_SYN) && (tcp_flags & TCPHDR_ACK)) {
		expected = TCPOLEN_MPTCP_MPC_SYNACK;
		form = MPTCP_SUB_MPC_SYNACK;
	} else if (tcp_flags & TCPHDR_SYN) {
		expected = TCPOLEN_MPTCP_MPC_SYN;
		form = MPTCP_SUB_MPC_SYN;
	} else {
		form = MPTCP_SUB_MPC_ACK;
		// An ACK with payload has two legal lengths. opsize selects the checksum form only on an
		// exact match; any other value is compared with the plain form and dropped if it differs.
		if (mptcp_skb_has_payload(skb, tcp_hdrlen(th)))
			expected = opsize == TCPOLEN_MPTCP_MPC_ACK_DATA_CSUM ? TCPOLEN_MPTCP_MPC_ACK_DATA_CSUM
									      : TCPOLEN_MPTCP_MPC_ACK_DATA;
		else
			expected = TCPOLEN_MPTCP_MPC_ACK;
	}
	if (opsize != expected)
		return;
	// The flags byte is read only once the option is known to hold it.
	flags = p[1];
	// A SYN may offer a later version; once agreed, only version 1 is spoken.
	if (form == MPTCP_SUB_MPC_SYN ? version < 1 : version != 1)
		return;
	if ((flags & MPTCP_CAP_FLAG_MASK) != MPTCP_CAP_HMAC_SHA256 || (flags & MPTCP_CAP_EXTENSIBILITY))
		return;

	if (flags & MPTCP_CAP_CHECKSUM_REQD)
		mp_opt->suboptions |= MPTCP_SUB_CSUMREQD;
	mp_opt->deny_join_id0 = !!(flags & MPTCP_CAP_DENY_JOIN_ID0);
	mp_opt->suboptions |= form;
	// The longer forms append to the shorter ones, so each test adds the next field: a SYN has no
	// key, a SYN-ACK has the sender's, an ACK has both.
	if (opsize >= TCPOLEN_MPTCP_MPC_SYNACK)
		mp_opt->sndr_key = get_unaligned_be64(p + 2);
	if (opsize >= TCPOLEN_MPTCP_MPC_ACK)
		mp_opt->rcvr_key = get_unaligned_be64(p + 10);
	// An ACK with data counts as a DSS too, so its mapping takes the usual path. The option holds
	// just a length; mpc_map tells mptcp_incoming_options to work out the sequence numbers from
	// the peer's key.
	if (opsize >= TCPOLEN_MPTCP_MPC_ACK_DATA) {
		mp_opt->suboptions |= MPTCP_SUB_DSS;
		mp_opt->use_map = 1;
		mp_opt->mpc_map = 1;
		mp_opt->data_len = get_unaligned_be16(p + 18);
	}
	if (opsize == TCPOLEN_MPTCP_MPC_ACK_DATA_CSUM) {
		memcpy(&mp_opt->csum, p + 20, 2);
		mp_opt->suboptions |= MPTCP_SUB_CSUMREQD;
	}
}

void mptcp_parse_join(const u8 *p, int opsize, struct mptcp_rx_options *mp_opt)
{
	// The length alone tells the three MP_JOIN forms apart. The TCP flags are not consulted, so it
	// is for the user of mp_opt to decide whether the form fits the current handshake step. An
	// unknown length sets no bit.
	if (opsize == TCPOLEN_MPTCP_MPJ_SYN) {
		mp_opt->suboptions |= MPTCP_SUB_MPJ_SYN;
		mp_opt->backup = p[0] & MPTCP_PRIO_BKUP;
		mp_opt->join_id = p[1];
		mp_opt->token = get_unaligned_be32(p + 2);
		mp_opt->nonce = get_unaligned_be32(p + 6);
	} else if (opsize == TCPOLEN_MPTCP_MPJ_SYNACK) {
		mp_opt->suboptions |= MPTCP_SUB_MPJ_SYNACK;
		mp_opt->backup = p[0] & MPTCP_PRIO_BKUP;
		mp_opt->join_id = p[1];
		mp_opt->thmac = get_unaligned_be64(p + 2);
		mp_opt->nonce = get_unaligned_be32(p + 10);
	} else if (opsize == TCPOLEN_MPTCP_MPJ_ACK) {
		mp_opt->suboptions |= MPTCP_SUB_MPJ_ACK;
		memcpy(mp_opt->hmac, p + 2, sizeof(mp_opt->hmac));
	}
}

void mptcp_parse_dss(const u8 *p, int opsize, struct mptcp_rx_options *mp_opt)
{
	// Shorter than its base, the option holds no flags byte to read.
	if (opsize < TCPOLEN_MPTCP_DSS_BASE)
		return;
	u8 flags = p[1];
	int expected = TCPOLEN_MPTCP_DSS_BASE;

	mp_opt->data_fin = !!(flags & MPTCP_DSS_DATA_FIN);
	mp_opt->dsn64 = !!(flags & MPTCP_DSS_DSN64);
	mp_opt->use_map = !!(flags & MPTCP_DSS_HAS_MAP);
	mp_opt->ack64 = !!(flags & MPTCP_DSS_ACK64);
	mp_opt->use_ack = !!(flags & MPTCP_DSS_DATA_ACK);

	// The flags dictate the exact length. An 8-byte acknowledgement and a mapping with an 8-byte
	// sequence number give 4 + 8 + 14 = 26 bytes, or 28 with a checksum.
	if (mp_opt->use_ack)
		expected += mp_opt->ack64 ? TCPOLEN_MPTCP_DSS_ACK64 : TCPOLEN_MPTCP_DSS_ACK32;
	if (mp_opt->use_map)
		expected += mp_opt->dsn64 ? TCPOLEN_MPTCP_DSS_MAP64 : TCPOLEN_MPTCP_DSS_MAP32;
	// A rejected option leaves use_map, use_ack and the other flag bits set but not MPTCP_SUB_DSS,
	// so that suboption bit must be tested before the others are believed.
	if (opsize != expected && opsize != expected + TCPOLEN_MPTCP_DSS_CSUM)
		return;

	mp_opt->suboptions |= MPTCP_SUB_DSS;
	p += 2;
	if (mp_opt->use_ack) {
		if (mp_opt->ack64) {
			mp_opt->data_ack = get_unaligned_be64(p);
			p += 8;
		} else {
			// The upper half is not known here. ack64 stays 0, which makes mptcp_ack_update widen
			// the value against snd_una.
			mp_opt->data_ack = get_unaligned_be32(p);
			p += 4;
		}
	}
	if (mp_opt->use_map) {
		if (mp_opt->dsn64) {
			mp_opt->data_seq = get_unaligned_be64(p);
			p += 8;
		} else {
			mp_opt->data_seq = get_unaligned_be32(p);
			p += 4;
		}
		mp_opt->subflow_seq = get_unaligned_be32(p);
		p += 4;
		mp_opt->data_len = get_unaligned_be16(p);
		p += 2;
		if (opsize == expected + TCPOLEN_MPTCP_DSS_CSUM) {
			memcpy(&mp_opt->csum, p, 2);
			mp_opt->suboptions |= MPTCP_SUB_CSUMREQD;
		}
	}
}

void mptcp_parse_add_addr(const u8 *p, int opsize, struct mptcp_rx_options *mp_opt)
{
	bool echo = p[0] & MPTCP_ADDR_ECHO;
	u16 family;
	bool port;

	// The echo bit must be read first, because an echo omits the 8-byte HMAC and so has other
	// lengths: for IPv4 8 or 10 bytes instead of 16 or 18. The length then yields both the address
	// family and the presence of a port.
	if (echo) {
		if (opsize == TCPOLEN_MPTCP_ADD_ADDR_BASE || opsize == TCPOLEN_MPTCP_ADD_ADDR_BASE_PORT)
			family = AF_INET;
		else if (opsize == TCPOLEN_MPTCP_ADD_ADDR6_BASE || opsize == TCPOLEN_MPTCP_ADD_ADDR6_BASE_PORT)
			family = AF_INET6;
		else
			return;
		port = opsize == TCPOLEN_MPTCP_ADD_ADDR_BASE_PORT || opsize == TCPOLEN_MPTCP_ADD_ADDR6_BASE_PORT;
	} else {
		if (opsize == TCPOLEN_MPTCP_ADD_ADDR || opsize == TCPOLEN_MPTCP_ADD_ADDR_PORT)
			family = AF_INET;
		else if (opsize == TCPOLEN_MPTCP_ADD_ADDR6 || opsize == TCPOLEN_MPTCP_ADD_ADDR6_PORT)
			family = AF_INET6;
		else
			return;
		port = opsize == TCPOLEN_MPTCP_ADD_ADDR_PORT || opsize == TCPOLEN_MPTCP_ADD_ADDR6_PORT;
	}

	mp_opt->suboptions |= MPTCP_SUB_ADD_ADDR;
	mp_opt->echo = echo;
	mp_opt->addr.family = family;
	mp_opt->addr.port = 0;
	mp_opt->ahmac = 0;
	mp_opt->addr.id = p[1];
	p += 2;
	unsigned int alen = family == AF_INET ? 4 : 16;
	memcpy(&mp_opt->addr.addr6, p, alen);
	p += alen;
	if (port) {
		memcpy(&mp_opt->addr.port, p, 2);
		p += 2;
	}
	if (!echo)
		mp_opt->ahmac = get_unaligned_be64(p);
}

void mptcp_parse_option(const struct sk_buff *skb, const u8 *p, int opsize, struct mptcp_rx_options *mp_opt)
{
	switch (p[0] >> 4) {
	case MPTCPOPT_MP_CAPABLE:
		mptcp_parse_capable(skb, p, opsize, mp_opt);
		break;
	case MPTCPOPT_MP_JOIN:
		mptcp_parse_join(p, opsize, mp_opt);
		break;
	case MPTCPOPT_DSS:
		mptcp_parse_dss(p, opsize, mp_opt);
		break;
	case MPTCPOPT_ADD_ADDR:
		mptcp_parse_add_addr(p, opsize, mp_opt);
		break;
	case MPTCPOPT_RM_ADDR:
		// At least one id must be present, and the upper limit bounds the memcpy into rm_list.ids
		// below.
		if (opsize < TCPOLEN_MPTCP_RM_ADDR_BASE + 1 || opsize > TCPOLEN_MPTCP_RM_ADDR_BASE + MPTCP_RM_IDS_MAX)
			break;
		mp_opt->suboptions |= MPTCP_SUB_RM_ADDR;
		mp_opt->rm_list.nr = (u8)(opsize - TCPOLEN_MPTCP_RM_ADDR_BASE);
		memcpy(mp_opt->rm_list.ids, p + 1, mp_opt->rm_list.nr);
		break;
	case MPTCPOPT_MP_PRIO:
		if (opsize != TCPOLEN_MPTCP_PRIO)
			break;
		mp_opt->suboptions |= MPTCP_SUB_MP_PRIO;
		mp_opt->backup = p[0] & MPTCP_PRIO_BKUP;
		break;
	case MPTCPOPT_MP_FAIL:
		if (opsize != TCPOLEN_MPTCP_FAIL)
			break;
		mp_opt->suboptions |= MPTCP_SUB_FAIL;
		mp_opt->fail_seq = get_unaligned_be64(p + 2);
		break;
	case MPTCPOPT_MP_FASTCLOSE:
		if (opsize != TCPOLEN_MPTCP_FASTCLOSE)
			break;
		mp_opt->rcvr_key = get_unaligned_be64(p + 2);
		mp_opt->suboptions |= MPTCP_SUB_FASTCLOSE;
		break;
	case MPTCPOPT_RST:
		// The reset reason is accepted only on a segment that really has the RST flag.
		if (opsize != TCPOLEN_MPTCP_RST || !(tcp_hdr_flags(tcp_hdr(skb)) & TCPHDR_RST))
			break;
		mp_opt->suboptions |= MPTCP_SUB_RST;
		mp_opt->reset_transient = p[0] & MPTCP_RST_TRANSIENT;
		mp_opt->reset_reason = p[1] & 0x0f;
		break;
	default:
		break;
	}
}

} // namespace

void mptcp_read_options(const struct sk_buff *skb, struct mptcp_rx_options *mp_opt)
{
	const struct tcp_header *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	int length = (int)tcp_hdrlen(th) - (int)sizeof(struct tcp_header);

	// Only the suboption bits, the flags and the reset reason are cleared. Keys, sequence numbers
	// and addresses keep whatever the caller's memory held and have meaning only once the parser
	// has set the matching bit.
	mp_opt->suboptions = 0;
	mp_opt->use_map = mp_opt->dsn64 = mp_opt->data_fin = 0;
	mp_opt->use_ack = mp_opt->ack64 = mp_opt->mpc_map = 0;
	mp_opt->reset_reason = 0;
	mp_opt->reset_transient = mp_opt->echo = mp_opt->backup = mp_opt->deny_join_id0 = 0;
	mp_opt->__unused = 0;

	// length counts the bytes still unread, from the current kind byte on. A NOP takes one byte,
	// while options of other kinds are skipped by their own length. The kind and length bytes are
	// already consumed, so ptr advances by opsize - 2 but length drops by the full opsize.
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		opsize = *ptr++;
		// A length the area cannot hold ends the walk; what was parsed stands.
		if (opsize < 2 || opsize > length)
			return;
		// Byte 2 is the subtype: a two-byte option of kind 30 has none to decode.
		if (opcode == TCPOPT_MPTCP && opsize > 2 && ptr[0] <= 0x8f)
			mptcp_parse_option(skb, ptr, opsize, mp_opt);
		ptr += opsize - 2;
		length -= opsize;
	}
}

__sum16 mptcp_map_csum(u64 data_seq, u32 subflow_seq, u16 data_len, __wsum sum)
{
	// The checksum covers a 16-byte pseudo-header in network order: 8 bytes of data sequence, 4 of
	// subflow sequence, 2 of length and 2 of zero. sum brings in the payload's running sum, so the
	// payload itself is not read again.
	u8 hdr[16];

	put_unaligned_be64(data_seq, hdr);
	put_unaligned_be32(subflow_seq, hdr + 8);
	put_unaligned_be16(data_len, hdr + 12);
	hdr[14] = hdr[15] = 0;
	return csum_fold(__csum_partial(hdr, sizeof(hdr), sum));
}

__be32 mptcp_get_reset_option(const struct sk_buff *skb)
{
	const struct mptcp_map_ext *ext = mptcp_get_ext(skb);

	if (!ext)
		return 0;
	// Builds the whole 4-byte option as one word for a reset that does not pass through
	// mptcp_emit_options. A transient reset with reason 1 gives 0x1e048101 before the byte swap.
	return cpu_to_be32((u32)TCPOPT_MPTCP << 24 | TCPOLEN_MPTCP_RST << 16 |
			   (u32)(MPTCPOPT_RST << 4 | ext->reset_transient) << 8 | ext->reset_reason);
}

namespace {

u8 *mptcp_put_word(u8 *p, u32 w)
{
	put_unaligned_be32(w, p);
	return p + 4;
}

// The first four bytes of an option: kind, length, subtype with a 4-bit value beside it, and one
// more byte. An MP_JOIN SYN of 12 bytes with the backup bit and address id 5 becomes 0x1e0c1105.
u32 mptcp_option_word(unsigned int subtype, unsigned int len, unsigned int nib, unsigned int field)
{
	return (u32)TCPOPT_MPTCP << 24 | len << 16 | (subtype << 4 | nib) << 8 | field;
}

u8 *mptcp_put_rst(u8 *p, const struct mptcp_tx_options *opts)
{
	return mptcp_put_word(p, mptcp_option_word(MPTCPOPT_RST, TCPOLEN_MPTCP_RST, opts->reset_transient,
						   opts->reset_reason));
}

// The option area moves into the connection's window, not the subflow's:
// a subflow never advertises less than the connection already promised.
void mptcp_share_rcv_window(struct tcp_header *th, struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct tcp_sock *tp = tcp_sk(ssk);
	struct net_namespace *net = sock_net(ssk);
	struct mptcp_sock *msk;

	if (!subflow || !subflow->conn)
		return;
	msk = mptcp_sk(subflow->conn);

	// Windows are compared by their right edge in connection sequence space. With ack_seq 1000 and
	// a subflow window of 5000 the edge is 6000; if 9000 was already announced, this subflow must
	// announce 8000.
	u64 ack_seq = READ_ONCE(msk->ack_seq);
	u64 rcv_wnd_new = ack_seq + tp->rcv_wnd;
	u64 rcv_wnd_old = (u64)atomic64_read(&msk->rcv_wnd_sent);

	// Subflows send concurrently, so the shared edge moves forward by compare-and-swap. A failed
	// swap returns the edge another subflow stored: if that lies beyond ours we stop and adopt it
	// below, otherwise we try again. The signed difference keeps the comparison right across
	// wraparound.
	while ((s64)(rcv_wnd_new - rcv_wnd_old) > 0) {
		s64 found = atomic64_cmpxchg(&msk->rcv_wnd_sent, (s64)rcv_wnd_old, (s64)rcv_wnd_new);

		if ((u64)found == rcv_wnd_old)
			goto update_wspace;
		rcv_wnd_old = (u64)found;
		if ((s64)(rcv_wnd_new - rcv_wnd_old) < 0) {
			mptcp_count(net, MPTCP_CNT_RcvWndConflictUpdate);
			break;
		}
		mptcp_count(net, MPTCP_CNT_RcvWndConflict);
	}

	// The edges differ here only when the shared one is ahead, so the window can grow but not
	// shrink. rcv_wnd is updated along with the header, which keeps TCP's own idea of its promise
	// in line with what is sent.
	if (rcv_wnd_new != rcv_wnd_old) {
		u64 win64 = rcv_wnd_old - ack_seq;
		u32 new_win = win64 > U32_MAX ? U32_MAX : (u32)win64;
		unsigned int scale = tp->rx_opt.rcv_wscale;

		tp->rcv_wnd = new_win;
		// Re-encode the window field as TCP would have for this window.
		u32 win = new_win;
		// The window field of a SYN is unscaled. Shifting left here cancels the shift right below,
		// so the field holds the window itself, capped at 65535. On other segments a window of
		// 8000 with scale 7 is sent as 62.
		if (tcp_hdr_flags(th) & TCPHDR_SYN)
			win = min(win, 65535u) << scale;
		if (!scale && READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows))
			win = min(win, 32767u);
		else
			win = min(win, 65535u << scale);
		th->window = cpu_to_be16((u16)(win >> scale));
		mptcp_count(net, MPTCP_CNT_RcvWndShared);
	}

update_wspace:
	WRITE_ONCE(msk->old_wspace, (int)tp->rcv_wnd);
}

} // namespace

// Writes what the prepare functions chose. The branch order is the precedence when several bits
// are set, and MP_PRIO and RM_ADDR may follow the main option. Room is not checked here: ptr must
// have the bytes counted during preparation, and each branch pads to a multiple of 4 to match that
// count.
void mptcp_emit_options(struct tcp_header *th, u8 *ptr, struct sock *ssk, struct mptcp_tx_options *opts)
{
	struct mptcp_subflow_context *subflow = ssk ? mptcp_subflow_ctx(ssk) : nullptr;
	u16 sub = opts->suboptions;

	if (sub & MPTCP_SUB_DSS) {
		const struct mptcp_map_ext *mpext = &opts->ext_copy;
		unsigned int len = TCPOLEN_MPTCP_DSS_BASE;
		u8 flags = 0;

		if (mpext->use_ack) {
			flags = MPTCP_DSS_DATA_ACK;
			if (mpext->ack64) {
				len += TCPOLEN_MPTCP_DSS_ACK64;
				flags |= MPTCP_DSS_ACK64;
			} else {
				len += TCPOLEN_MPTCP_DSS_ACK32;
			}
		}
		if (mpext->use_map) {
			len += TCPOLEN_MPTCP_DSS_MAP64;
			// The sender always uses the 8-byte sequence number.
			flags |= MPTCP_DSS_HAS_MAP | MPTCP_DSS_DSN64;
			if (mpext->data_fin)
				flags |= MPTCP_DSS_DATA_FIN;
			if (opts->csum_reqd)
				len += TCPOLEN_MPTCP_DSS_CSUM;
		}
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_DSS, len, 0, flags));
		if (mpext->use_ack) {
			if (mpext->ack64) {
				put_unaligned_be64(mpext->data_ack, ptr);
				ptr += 8;
			} else {
				ptr = mptcp_put_word(ptr, mpext->data_ack32);
			}
		}
		if (mpext->use_map) {
			put_unaligned_be64(mpext->data_seq, ptr);
			ptr += 8;
			ptr = mptcp_put_word(ptr, mpext->subflow_seq);
			put_unaligned_be16(mpext->data_len, ptr);
			if (opts->csum_reqd) {
				// A zero data length is the infinite mapping: its checksum is 0.
				__sum16 csum = mpext->data_len ? mptcp_map_csum(mpext->data_seq, mpext->subflow_seq,
										mpext->data_len, ~csum_unfold(mpext->csum))
							       : 0;
				memcpy(ptr + 2, &csum, 2);
			} else {
				ptr[2] = TCPOPT_NOP;
				ptr[3] = TCPOPT_NOP;
			}
			ptr += 4;
		}
		if (sub & MPTCP_SUB_FAIL)
			goto mp_fail;
	} else if (sub & MPTCP_SUB_MPC) {
		u8 flags = MPTCP_CAP_HMAC_SHA256;
		unsigned int len;

		if (opts->csum_reqd)
			flags |= MPTCP_CAP_CHECKSUM_REQD;
		if (!opts->allow_join_id0)
			flags |= MPTCP_CAP_DENY_JOIN_ID0;
		if (sub & MPTCP_SUB_MPC_SYN)
			len = TCPOLEN_MPTCP_MPC_SYN;
		else if (sub & MPTCP_SUB_MPC_SYNACK)
			len = TCPOLEN_MPTCP_MPC_SYNACK;
		else if (!opts->data_len)
			len = TCPOLEN_MPTCP_MPC_ACK;
		else
			len = opts->csum_reqd ? TCPOLEN_MPTCP_MPC_ACK_DATA_CSUM : TCPOLEN_MPTCP_MPC_ACK_DATA;

		// The nibble beside the subtype is the protocol version, 1.
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_CAPABLE, len, 1, flags));
		if (sub & (MPTCP_SUB_MPC_SYNACK | MPTCP_SUB_MPC_ACK)) {
			put_unaligned_be64(opts->sndr_key, ptr);
			ptr += 8;
		}
		if (sub & MPTCP_SUB_MPC_ACK && !(sub & (MPTCP_SUB_MPC_SYN | MPTCP_SUB_MPC_SYNACK))) {
			put_unaligned_be64(opts->rcvr_key, ptr);
			ptr += 8;
			if (opts->data_len) {
				put_unaligned_be16(opts->data_len, ptr);
				if (opts->csum_reqd) {
					// The stored checksum is folded and complemented. Unfolding and inverting it
					// restores the payload's running sum, to which the pseudo-header is then
					// added.
					__sum16 csum = mptcp_map_csum(opts->data_seq, opts->subflow_seq, opts->data_len,
								      ~csum_unfold(opts->csum));
					memcpy(ptr + 2, &csum, 2);
				} else {
					ptr[2] = TCPOPT_NOP;
					ptr[3] = TCPOPT_NOP;
				}
				ptr += 4;
			}
		}
		// MP_PRIO never rides with MP_CAPABLE.
		goto rm_addr;
	} else if (sub & MPTCP_SUB_MPJ_SYN) {
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_JOIN, TCPOLEN_MPTCP_MPJ_SYN,
							    opts->backup ? 1 : 0, opts->join_id));
		ptr = mptcp_put_word(ptr, opts->token);
		ptr = mptcp_put_word(ptr, opts->nonce);
	} else if (sub & MPTCP_SUB_MPJ_SYNACK) {
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_JOIN, TCPOLEN_MPTCP_MPJ_SYNACK,
							    opts->backup ? 1 : 0, opts->join_id));
		put_unaligned_be64(opts->thmac, ptr);
		ptr += 8;
		ptr = mptcp_put_word(ptr, opts->nonce);
	} else if (sub & MPTCP_SUB_MPJ_ACK) {
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_JOIN, TCPOLEN_MPTCP_MPJ_ACK, 0, 0));
		memcpy(ptr, opts->hmac, 20);
		ptr += 20;
	} else if (sub & MPTCP_SUB_ADD_ADDR) {
		// A zero ahmac is what marks an echo, both in the length and in the flag. A port takes 2
		// bytes and shifts what follows, so two NOPs close the option: a signed IPv4 address with
		// a port is 18 bytes long and takes 20.
		bool v6 = opts->addr.family == AF_INET6;
		unsigned int len = v6 ? TCPOLEN_MPTCP_ADD_ADDR6_BASE : TCPOLEN_MPTCP_ADD_ADDR_BASE;
		bool port = opts->addr.port != 0;

		if (port)
			len += TCPOLEN_MPTCP_PORT_LEN;
		if (opts->ahmac)
			len += 8;
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_ADD_ADDR, len, opts->ahmac ? 0 : MPTCP_ADDR_ECHO,
							    opts->addr.id));
		memcpy(ptr, &opts->addr.addr6, v6 ? 16 : 4);
		ptr += v6 ? 16 : 4;
		if (port) {
			memcpy(ptr, &opts->addr.port, 2);
			ptr += 2;
		}
		if (opts->ahmac) {
			put_unaligned_be64(opts->ahmac, ptr);
			ptr += 8;
		}
		if (port) {
			ptr[0] = TCPOPT_NOP;
			ptr[1] = TCPOPT_NOP;
			ptr += 2;
		}
	} else if (sub & MPTCP_SUB_FASTCLOSE) {
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_FASTCLOSE, TCPOLEN_MPTCP_FASTCLOSE, 0, 0));
		put_unaligned_be64(opts->rcvr_key, ptr);
		ptr += 8;
		if (sub & MPTCP_SUB_RST)
			ptr = mptcp_put_rst(ptr, opts);
		return;
	} else if (sub & MPTCP_SUB_FAIL) {
mp_fail:
		// The request is cleared when the option is written, not when it is planned, so it stays
		// pending if the planned segment is not built.
		if (subflow)
			subflow->send_mp_fail = 0;
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_FAIL, TCPOLEN_MPTCP_FAIL, 0, 0));
		put_unaligned_be64(opts->fail_seq, ptr);
		ptr += 8;
		if (sub & MPTCP_SUB_RST)
			ptr = mptcp_put_rst(ptr, opts);
		return;
	} else if (sub & MPTCP_SUB_RST) {
		ptr = mptcp_put_rst(ptr, opts);
		return;
	}

	if (sub & MPTCP_SUB_MP_PRIO) {
		if (subflow)
			subflow->send_mp_prio = 0;
		// MP_PRIO is 3 bytes long; the word's last byte is a NOP that pads it.
		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_MP_PRIO, TCPOLEN_MPTCP_PRIO,
							    opts->backup ? MPTCP_PRIO_BKUP : 0, TCPOPT_NOP));
		if (ssk)
			mptcp_count(sock_net(ssk), MPTCP_CNT_MPPrioTx);
	}

rm_addr:
	if (sub & MPTCP_SUB_RM_ADDR) {
		const struct mptcp_rm_list *rm = &opts->rm_list;
		u8 nr = rm->nr > MPTCP_RM_IDS_MAX ? MPTCP_RM_IDS_MAX : rm->nr;

		ptr = mptcp_put_word(ptr, mptcp_option_word(MPTCPOPT_RM_ADDR, TCPOLEN_MPTCP_RM_ADDR_BASE + nr, 0,
							    nr ? rm->ids[0] : TCPOPT_NOP));
		// The first id already sits in the option's first word, and the rest follow in groups of
		// four filled up with NOPs. Six ids give a length of 9 but take 12 bytes: one word with id
		// 0, one with ids 1 to 4, one with id 5 and three NOPs.
		for (unsigned int i = 1; i < nr; i += 4) {
			u8 word[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP};

			for (unsigned int j = 0; j < 4 && i + j < nr; j++)
				word[j] = rm->ids[i + j];
			memcpy(ptr, word, 4);
			ptr += 4;
		}
	}

	// MP_FASTCLOSE, MP_FAIL and reset segments have returned before this point and keep the window
	// TCP gave them.
	if (ssk)
		mptcp_share_rcv_window(th, ssk);
}

/* ---- Which options a segment carries ---- */

u64 mptcp_widen_seq32(u64 old, u32 new32)
{
	// Chooses the 64-bit value nearest to old whose low half is new32. From 0x1fffffff0 a new32 of
	// 0x10 has wrapped forward and gives 0x200000010; from 0x200000010 a late 0xfffffff0 belongs
	// to the previous round and gives 0x1fffffff0.
	u32 old32 = (u32)old;
	u64 ret = (old & ~0xffffffffull) | new32;

	if (new32 < old32 && after(new32, old32))
		ret += 1ull << 32;
	else if (new32 > old32 && before(new32, old32))
		ret -= 1ull << 32;
	return ret;
}

bool mptcp_note_data_fin(struct mptcp_sock *msk, u64 seq, bool is64)
{
	// The first DATA_FIN wins and repeats return false, so the caller schedules work just once.
	// The sequence is stored before the flag that announces it.
	if (READ_ONCE(msk->rcv_data_fin))
		return false;
	WRITE_ONCE(msk->rcv_data_fin_seq, is64 ? seq : mptcp_widen_seq32(READ_ONCE(msk->ack_seq), (u32)seq));
	WRITE_ONCE(msk->rcv_data_fin, true);
	return true;
}

bool mptcp_prepare_syn_options(struct sock *sk, const struct sk_buff *skb, unsigned int *size,
			       struct mptcp_tx_options *opts)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);
	struct net_namespace *net = sock_net(sk);

	*size = 0;
	if (!subflow)
		return false;
	// The third ACK is the segment that starts right after the SYN.
	subflow->snd_isn = TCP_SKB_CB(skb)->end_seq;
	if (subflow->request_mptcp) {
		opts->suboptions = MPTCP_SUB_MPC_SYN;
		opts->csum_reqd = mptcp_net_checksum_enabled(net) ? 1 : 0;
		opts->allow_join_id0 = mptcp_net_allow_join_id0(net) ? 1 : 0;
		*size = TCPOLEN_MPTCP_MPC_SYN;
		return true;
	}
	if (subflow->request_join) {
		opts->suboptions = MPTCP_SUB_MPJ_SYN;
		opts->join_id = (u8)subflow->local_id;
		opts->token = subflow->remote_token;
		opts->nonce = subflow->local_nonce;
		opts->backup = subflow->request_bkup;
		*size = TCPOLEN_MPTCP_MPJ_SYN;
		return true;
	}
	return false;
}

bool mptcp_prepare_synack_options(const struct request_sock *req, unsigned int *size, struct mptcp_tx_options *opts)
{
	const struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);

	*size = 0;
	// A request that is neither MP_CAPABLE nor a join returns false with size 0, and its SYN-ACK
	// goes out without an MPTCP option.
	if (subflow_req->mp_capable) {
		opts->suboptions = MPTCP_SUB_MPC_SYNACK;
		opts->sndr_key = subflow_req->local_key;
		opts->csum_reqd = subflow_req->csum_reqd;
		opts->allow_join_id0 = subflow_req->allow_join_id0;
		*size = TCPOLEN_MPTCP_MPC_SYNACK;
		return true;
	}
	if (subflow_req->mp_join) {
		opts->suboptions = MPTCP_SUB_MPJ_SYNACK;
		opts->backup = subflow_req->request_bkup;
		opts->join_id = subflow_req->local_id;
		opts->thmac = subflow_req->thmac;
		opts->nonce = subflow_req->local_nonce;
		*size = TCPOLEN_MPTCP_MPJ_SYNACK;
		return true;
	}
	return false;
}

bool mptcp_prepare_rst_option(struct sock *ssk, unsigned int *size, unsigned int remaining,
			      struct mptcp_tx_options *opts)
{
	const struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	if (remaining < TCPOLEN_MPTCP_RST)
		return false;
	*size = TCPOLEN_MPTCP_RST;
	// The bit is added rather than assigned, because MP_FASTCLOSE or MP_FAIL may already share
	// this reset.
	opts->suboptions |= MPTCP_SUB_RST;
	opts->reset_transient = subflow->reset_transient;
	opts->reset_reason = subflow->reset_reason;
	mptcp_count(sock_net(ssk), MPTCP_CNT_MPRstTx);
	return true;
}

namespace {

constexpr unsigned int mptcp_align4(unsigned int n) { return (n + 3) & ~3u; }

// A reset: MP_FASTCLOSE or MP_FAIL when owed and room is left, then MP_TCPRST.
unsigned int mptcp_reset_options(struct sock *ssk, struct mptcp_subflow_context *subflow, struct mptcp_sock *msk,
				 unsigned int remaining, struct mptcp_tx_options *opts)
{
	unsigned int used = 0, rst = 0;

	// MP_FASTCLOSE takes precedence over MP_FAIL, and at most one of them is sent. It carries the
	// peer's own key, which the receiver compares with its local key before acting on it.
	if (subflow->send_fastclose && remaining >= TCPOLEN_MPTCP_FASTCLOSE) {
		opts->suboptions |= MPTCP_SUB_FASTCLOSE;
		opts->rcvr_key = READ_ONCE(msk->remote_key);
		used = TCPOLEN_MPTCP_FASTCLOSE;
		mptcp_count(sock_net(ssk), MPTCP_CNT_MPFastcloseTx);
	} else if (subflow->send_mp_fail && remaining >= TCPOLEN_MPTCP_FAIL) {
		opts->suboptions |= MPTCP_SUB_FAIL;
		opts->fail_seq = subflow->map_seq;
		used = TCPOLEN_MPTCP_FAIL;
		mptcp_count(sock_net(ssk), MPTCP_CNT_MPFailTx);
	}
	if (mptcp_prepare_rst_option(ssk, &rst, remaining - used, opts))
		used += rst;
	return used;
}

// The DATA_FIN takes the sequence number after the connection's last byte.
void mptcp_write_data_fin(const struct mptcp_sock *msk, const struct sk_buff *skb, struct mptcp_map_ext *ext)
{
	// write_seq already counts the DATA_FIN, so its own number is one less. With write_seq 1001 it
	// is 1000: a mapping of 100 bytes from 900 ends exactly there and grows to 101, while an
	// earlier mapping is left alone. A segment without mapped data gets a mapping of length 1 made
	// for it.
	u64 fin_seq = READ_ONCE(msk->write_seq) - 1;

	if (!ext->use_map || !skb->len) {
		ext->data_fin = 1;
		ext->use_map = 1;
		ext->dsn64 = 1;
		ext->data_seq = fin_seq;
		ext->subflow_seq = 0;
		ext->data_len = 1;
	} else if (ext->data_seq + ext->data_len == fin_seq) {
		ext->data_fin = 1;
		ext->data_len++;
	}
}

// The joining side's third ACK is re-sent until answered: the owner arms
// it on release, softirq through the delegated run.
void mptcp_subflow_delegate_ack(struct sock *ssk, struct mptcp_subflow_context *subflow)
{
	(void)ssk;
	mptcp_subflow_delegate(subflow, MPTCP_DELEGATE_ACK);
}

} // namespace

bool mptcp_established_options(struct sock *sk, struct sk_buff *skb, unsigned int *size, unsigned int remaining,
			       struct mptcp_tx_options *opts)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);
	struct mptcp_map_ext *mpext = skb ? mptcp_get_ext(skb) : nullptr;
	struct mptcp_sock *msk;
	unsigned int opt_size = 0;
	bool data_fin_due, ret = false;

	if (!subflow || !subflow->conn)
		return false;
	msk = mptcp_sk(subflow->conn);
	opts->suboptions = 0;
	// After fallback the connection speaks plain TCP, and only the segment announcing the infinite
	// mapping may still carry an option.
	if (mptcp_is_fallen_back(msk) && !(mpext && mpext->infinite_map))
		return false;

	// A reset returns before the ordinary options, so it carries no DSS, address or priority
	// option.
	if (skb && (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_RST)) {
		*size += mptcp_reset_options(sk, subflow, msk, remaining, opts);
		return true;
	}

	// The DATA_FIN is due only once everything written has also been handed to the subflows; until
	// then data is still to be mapped before it.
	data_fin_due = READ_ONCE(msk->snd_data_fin_enable) && READ_ONCE(msk->write_seq) == READ_ONCE(msk->snd_nxt);

	// Until the peer confirms the handshake, each segment starting right after the SYN repeats the
	// third ACK's option, whether it is empty or carries the first data. Without an skb the caller
	// only wants a size, and the DSS branch below gives that estimate.
	if (skb && !subflow->fully_established && !data_fin_due && TCP_SKB_CB(skb)->seq == subflow->snd_isn &&
	    sk->skc_state == SK_ST_ESTABLISHED && (subflow->mp_capable || subflow->mp_join)) {
		if (subflow->mp_capable) {
			opts->suboptions = MPTCP_SUB_MPC_ACK;
			opts->data_len = mpext ? mpext->data_len : 0;
			opts->sndr_key = subflow->local_key;
			opts->rcvr_key = subflow->remote_key;
			opts->csum_reqd = READ_ONCE(msk->csum_enabled);
			opts->allow_join_id0 = mptcp_net_allow_join_id0(sock_net(sk)) ? 1 : 0;
			if (opts->data_len) {
				// Only the checksum needs the mapping itself.
				if (opts->csum_reqd) {
					opts->data_seq = mpext->data_seq;
					opts->subflow_seq = mpext->subflow_seq;
					opts->csum = mpext->csum;
				}
				// 22 bytes without a checksum and 24 with one both occupy 24, so a single size
				// serves both forms.
				opt_size = mptcp_align4(TCPOLEN_MPTCP_MPC_ACK_DATA);
			} else {
				opt_size = TCPOLEN_MPTCP_MPC_ACK;
			}
		} else {
			opts->suboptions = MPTCP_SUB_MPJ_ACK;
			memcpy(opts->hmac, subflow->hmac, sizeof(opts->hmac));
			opt_size = TCPOLEN_MPTCP_MPJ_ACK;
			mptcp_subflow_delegate_ack(sk, subflow);
		}
	} else {
		unsigned int map_size = 0, ack_size;

		opts->csum_reqd = READ_ONCE(msk->csum_enabled);
		memset(&opts->ext_copy, 0, sizeof(opts->ext_copy));
		// Without an skb the size of a mapping is reserved in any case, so the estimate does not
		// fall short when a mapped segment follows. A due DATA_FIN needs a mapping even on a
		// segment that brought none.
		if (!skb || (mpext && mpext->use_map) || data_fin_due) {
			map_size = TCPOLEN_MPTCP_DSS_BASE + TCPOLEN_MPTCP_DSS_MAP64;
			if (mpext) {
				if (opts->csum_reqd)
					map_size += TCPOLEN_MPTCP_DSS_CSUM;
				opts->ext_copy = *mpext;
			}
			if (skb && data_fin_due)
				mptcp_write_data_fin(msk, skb, &opts->ext_copy);
			opts->suboptions = MPTCP_SUB_DSS;
		}
		opts->ext_copy.use_ack = 0;
		// Without can_ack no data acknowledgement may be sent. A mapping still goes out alone, and
		// with neither there is nothing to write.
		if (!READ_ONCE(msk->can_ack)) {
			if (!map_size)
				return false;
			opt_size = mptcp_align4(map_size);
		} else {
			if (READ_ONCE(msk->use_64bit_ack)) {
				ack_size = TCPOLEN_MPTCP_DSS_ACK64;
				opts->ext_copy.data_ack = READ_ONCE(msk->ack_seq);
				opts->ext_copy.ack64 = 1;
			} else {
				ack_size = TCPOLEN_MPTCP_DSS_ACK32;
				opts->ext_copy.data_ack32 = (u32)READ_ONCE(msk->ack_seq);
				opts->ext_copy.ack64 = 0;
			}
			// The 4-byte base is counted once: map_size already includes it. A mapping with an
			// 8-byte acknowledgement is 18 + 8 = 26 bytes, rounded to 28; an 8-byte
			// acknowledgement alone takes 12.
			if (!map_size)
				ack_size += TCPOLEN_MPTCP_DSS_BASE;
			opts->ext_copy.use_ack = 1;
			opts->suboptions = MPTCP_SUB_DSS;
			opt_size = mptcp_align4(map_size + ack_size);
		}
		// MP_FAIL travels behind the DSS only if both fit, otherwise it stays pending for a later
		// segment. The early return leaves out the address and priority options, just as the
		// writer does after MP_FAIL.
		if (subflow->send_mp_fail && remaining >= opt_size + TCPOLEN_MPTCP_FAIL) {
			opts->suboptions |= MPTCP_SUB_FAIL;
			opts->fail_seq = subflow->map_seq;
			mptcp_count(sock_net(sk), MPTCP_CNT_MPFailTx);
			*size += opt_size + TCPOLEN_MPTCP_FAIL;
			return true;
		}
	}

	// Checked before the subtraction below, since remaining is unsigned and would wrap to a huge
	// value. The caller's size is left unchanged.
	if (opt_size > remaining) {
		WARN_ONCE(1, "MPTCP: option size %u exceeds the %u bytes left\n", opt_size, remaining);
		return false;
	}
	if (opts->suboptions)
		ret = true;
	*size += opt_size;
	remaining -= opt_size;

	if ((READ_ONCE(msk->pm.addr_signal) & ((1u << PM_SIG_ADD_ADDR) | (1u << PM_SIG_ADD_ADDR_ECHO))) &&
	    !(opts->suboptions & (MPTCP_SUB_MPC_ACK | MPTCP_SUB_MPJ_ACK))) {
		// TCP marks its pure ACKs with a truesize of 2. They can give up their DSS for an address,
		// whereas a data segment would lose its mapping.
		bool pure_ack = skb && skb->truesize == 2;

		// An address shares its bytes with the DSS: beside one it waits for a pure ACK.
		if (pure_ack || !(opts->suboptions & MPTCP_SUB_DSS)) {
			struct mptcp_addr_info addr;
			bool echo = false, drop_other = false;

			if (mptcp_pm_add_addr_signal(msk, skb, opt_size, remaining, &addr, &echo, &drop_other)) {
				unsigned int len = (addr.family == AF_INET6 ? TCPOLEN_MPTCP_ADD_ADDR6_BASE
									   : TCPOLEN_MPTCP_ADD_ADDR_BASE) +
						   (echo ? 0 : 8) + (addr.port ? TCPOLEN_MPTCP_PORT_LEN + 2 : 0);

				// When the address replaces the other options, their bytes return to remaining and
				// leave the size before the address is counted. A signed IPv4 address with a port
				// then adds 8 + 8 + 2 + 2 = 20 bytes.
				if (drop_other) {
					remaining += opt_size;
					*size -= opt_size;
					opts->suboptions = MPTCP_SUB_ADD_ADDR;
				} else {
					opts->suboptions |= MPTCP_SUB_ADD_ADDR;
				}
				opts->ahmac = 0;
				opts->addr = addr;
				if (echo) {
					mptcp_count(sock_net(sk), MPTCP_CNT_EchoAddTx);
				} else {
					// The sender's key comes first in the HMAC, so the receiving side passes its
					// remote key first to reach the same value.
					opts->ahmac = mptcp_add_addr_hmac(READ_ONCE(msk->local_key), READ_ONCE(msk->remote_key),
									  &addr);
					mptcp_count(sock_net(sk), MPTCP_CNT_AddAddrTx);
				}
				*size += len;
				remaining -= len;
				ret = true;
			}
		}
	} else if (READ_ONCE(msk->pm.addr_signal) & (1u << PM_SIG_RM_ADDR)) {
		struct mptcp_rm_list rm_list;

		if (mptcp_pm_rm_addr_signal(msk, remaining, &rm_list)) {
			unsigned int len = mptcp_align4(TCPOLEN_MPTCP_RM_ADDR_BASE + rm_list.nr);

			opts->suboptions |= MPTCP_SUB_RM_ADDR;
			opts->rm_list = rm_list;
			mptcp_count_add(sock_net(sk), MPTCP_CNT_RmAddrTx, rm_list.nr);
			*size += len;
			remaining -= len;
			ret = true;
		}
	}

	// The flag stays set until the option is written, so a lack of room merely delays it. Four
	// bytes are counted for the 3-byte option and its padding.
	if (subflow->send_mp_prio && !(opts->suboptions & MPTCP_SUB_MPC) && remaining >= 4) {
		opts->suboptions |= MPTCP_SUB_MP_PRIO;
		opts->backup = subflow->request_bkup;
		*size += 4;
		ret = true;
	}
	return ret;
}

/* ---- What a received segment's options do ---- */

namespace {

inline bool mptcp_after64(u64 a, u64 b) { return (s64)(b - a) < 0; }

// Whether the segment proves the handshake complete; false sends TCP on
// with it unchanged (plain TCP, or a subflow just reset).
bool mptcp_check_fully_established(struct mptcp_sock *msk, struct sock *ssk, struct mptcp_subflow_context *subflow,
				   const struct sk_buff *skb, const struct mptcp_rx_options *mp_opt)
{
	u32 seq = TCP_SKB_CB(skb)->seq;

	if (subflow->fully_established) {
		// The accepting side of a join may have lost the ACK its third ACK waits for.
		if (subflow->mp_join && !subflow->request_join && seq == subflow->ssn_offset + 1 &&
		    TCP_SKB_CB(skb)->end_seq == seq && (mp_opt->suboptions & (MPTCP_SUB_MPJ_SYN | MPTCP_SUB_MPJ_SYNACK | MPTCP_SUB_MPJ_ACK)))
			tcp_send_ack(ssk);
		goto notify;
	}

	// The expected segment is the first one after the peer's SYN. On a join any other sequence is
	// a protocol error, since the peer may not send data before its third ACK is answered. The
	// first subflow may see reordering and goes on without becoming fully established.
	if (seq != subflow->ssn_offset + 1) {
		if (subflow->mp_join)
			goto reset;
		if (subflow->is_mptfo && (mp_opt->suboptions & MPTCP_SUB_MPC_ACK))
			goto set_fully_established;
		return subflow->mp_capable;
	}

	// A data acknowledgement or an address shows that the peer finished the handshake. A plain
	// echo does not count on the first subflow. The remote key has to be known already, because
	// this path brings none.
	if (subflow->remote_key_valid &&
	    (((mp_opt->suboptions & MPTCP_SUB_DSS) && mp_opt->use_ack) ||
	     ((mp_opt->suboptions & MPTCP_SUB_ADD_ADDR) && (!mp_opt->echo || subflow->mp_join))))
		goto set_fully_established;

	if (!(mp_opt->suboptions & MPTCP_SUB_MPC)) {
		if (subflow->mp_join)
			goto reset;
		// The peer's first data came without MPTCP: the rest of the stream is plain TCP.
		subflow->mp_capable = 0;
		if (!mptcp_try_fallback(ssk))
			goto reset;
		return false;
	}

	if (mp_opt->deny_join_id0)
		WRITE_ONCE(msk->pm.remote_deny_join_id0, true);
	if (unlikely(!READ_ONCE(msk->pm.server_side)))
		pr_warn_once("MPTCP: bogus mpc option on established client sk");

set_fully_established:
	// The connection's state changes under its own spinlock; the subflow's lock does not guard it
	// against the other subflows.
	spin_lock_bh(&((struct sock *)msk)->sk_lock.slock);
	mptcp_subflow_fully_established(msk, subflow, mp_opt);
	spin_unlock_bh(&((struct sock *)msk)->sk_lock.slock);

notify:
	// The path manager hears of a subflow once. One not yet on the connection's list is passed
	// over without setting pm_notified, so a later segment can still trigger the notice.
	if (subflow->pm_notified || list_empty(&subflow->node))
		return true;
	subflow->pm_notified = 1;
	if (subflow->mp_join) {
		// The third ACK was answered: no delayed ACK is owed for it.
		struct inet_connection_sock *icsk = inet_csk(ssk);

		sk_stop_timer(ssk, &icsk->icsk_delack_timer);
		icsk->icsk_ack.timeout = 0;
		icsk->icsk_ack.ato = 0;
		icsk->icsk_ack.pending &= (u8) ~(ICSK_ACK_SCHED | ICSK_ACK_TIMER);
		mptcp_pm_subflow_established(msk);
	} else {
		mptcp_pm_fully_established(msk, ssk);
	}
	return true;

reset:
	mptcp_subflow_reset(ssk);
	return false;
}

void mptcp_ack_update(struct mptcp_sock *msk, struct sock *ssk, const struct mptcp_rx_options *mp_opt)
{
	struct sock *sk = (struct sock *)msk;
	u64 old, new_una, new_wnd_end;

	spin_lock_bh(&sk->sk_lock.slock);
	old = msk->snd_una;
	// A 32-bit acknowledgement is widened against snd_una, read under the same lock, so a
	// concurrent update from another subflow cannot change the base.
	new_una = mp_opt->ack64 ? mp_opt->data_ack : mptcp_widen_seq32(old, (u32)mp_opt->data_ack);
	// An ACK for data never sent moves nothing.
	if (mptcp_after64(new_una, msk->snd_nxt))
		new_una = old;
	// The window extends from the connection's acknowledgement: 1500 acknowledged with a window of
	// 4000 ends at 5500. The edge only moves forward, so a segment arriving late on a slower
	// subflow cannot pull it back.
	new_wnd_end = new_una + tcp_sk(ssk)->snd_wnd;
	if (mptcp_after64(new_wnd_end, msk->wnd_end))
		WRITE_ONCE(msk->wnd_end, new_wnd_end);
	if (mptcp_after64(new_una, old)) {
		msk->bytes_acked += new_una - old;
		WRITE_ONCE(msk->snd_una, new_una);
		__mptcp_data_acked(sk);
	}
	// A larger window may let pending data go.
	__mptcp_check_push(sk, ssk);
	spin_unlock_bh(&sk->sk_lock.slock);
}

} // namespace

bool mptcp_incoming_options(struct sock *sk, struct sk_buff *skb)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);
	struct mptcp_rx_options mp_opt;
	struct mptcp_map_ext *mpext;
	struct mptcp_sock *msk;
	struct sock *conn;

	if (!subflow || !subflow->conn)
		return true;
	conn = subflow->conn;
	msk = mptcp_sk(conn);

	// No option is parsed any more after fallback. All that was sent is counted as acknowledged,
	// and __mptcp_data_acked then runs under the data lock as in mptcp_ack_update.
	if (mptcp_is_fallen_back(msk)) {
		// Plain TCP's acknowledgement is the connection's.
		spin_lock_bh(&conn->sk_lock.slock);
		msk->bytes_acked += msk->snd_nxt - msk->snd_una;
		WRITE_ONCE(msk->snd_una, msk->snd_nxt);
		__mptcp_data_acked(conn);
		spin_unlock_bh(&conn->sk_lock.slock);
		return true;
	}

	mptcp_read_options(skb, &mp_opt);
	// False covers two outcomes. A subflow that was reset is closed and the segment is dropped;
	// one that continues as plain TCP lets the segment through without an MPTCP extension.
	if (!mptcp_check_fully_established(msk, sk, subflow, skb, &mp_opt))
		return sk->skc_state != SK_ST_CLOSE;

	// A segment with a lone DSS, the usual case, skips all these checks. The others may carry
	// several options at once, so the bits are tested independently and the DSS is still processed
	// afterwards.
	if (mp_opt.suboptions != MPTCP_SUB_DSS) {
		// The key must equal our local key; a fast close with any other is ignored. The teardown
		// is left to the worker, because this path holds just the subflow.
		if ((mp_opt.suboptions & MPTCP_SUB_FASTCLOSE) && READ_ONCE(msk->local_key) == mp_opt.rcvr_key) {
			WRITE_ONCE(msk->rcv_fastclose, true);
			mptcp_schedule_work(conn);
			mptcp_count(sock_net(sk), MPTCP_CNT_MPFastcloseRx);
		}
		if (mp_opt.suboptions & MPTCP_SUB_ADD_ADDR) {
			// A forged announcement is dropped without a trace.
			if (mp_opt.echo || mptcp_add_addr_hmac(READ_ONCE(msk->remote_key), READ_ONCE(msk->local_key),
							      &mp_opt.addr) == mp_opt.ahmac) {
				if (!mp_opt.echo) {
					mptcp_pm_add_addr_received(sk, &mp_opt.addr);
					mptcp_count(sock_net(sk), MPTCP_CNT_AddAddr);
				} else {
					mptcp_pm_add_addr_echoed(msk, &mp_opt.addr);
					mptcp_pm_del_add_timer(msk, &mp_opt.addr, true);
					mptcp_count(sock_net(sk), MPTCP_CNT_EchoAdd);
				}
				if (mp_opt.addr.port)
					mptcp_count(sock_net(sk), MPTCP_CNT_PortAdd);
			}
		}
		if (mp_opt.suboptions & MPTCP_SUB_RM_ADDR)
			mptcp_pm_rm_addr_received(msk, &mp_opt.rm_list);
		if (mp_opt.suboptions & MPTCP_SUB_MP_PRIO) {
			mptcp_pm_mp_prio_received(sk, mp_opt.backup);
			mptcp_count(sock_net(sk), MPTCP_CNT_MPPrioRx);
		}
		if (mp_opt.suboptions & MPTCP_SUB_FAIL) {
			mptcp_pm_mp_fail_received(sk, mp_opt.fail_seq);
			mptcp_count(sock_net(sk), MPTCP_CNT_MPFailRx);
		}
		if (mp_opt.suboptions & MPTCP_SUB_RST) {
			subflow->reset_seen = 1;
			subflow->reset_reason = mp_opt.reset_reason;
			subflow->reset_transient = mp_opt.reset_transient;
			mptcp_count(sock_net(sk), MPTCP_CNT_MPRstRx);
		}
		if (!(mp_opt.suboptions & MPTCP_SUB_DSS))
			return true;
	}

	if (mp_opt.use_ack)
		mptcp_ack_update(msk, sk, &mp_opt);

	// An empty segment is not queued, so it needs no extension and its DATA_FIN has to be noted
	// here. Work is scheduled only when this is the first DATA_FIN seen.
	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		if (mp_opt.data_fin && mp_opt.data_len == 1 && mptcp_note_data_fin(msk, mp_opt.data_seq, mp_opt.dsn64))
			mptcp_schedule_work(conn);
		return true;
	}

	// Each segment with data gets an extension, even one without a mapping, which then has use_map
	// 0. If it cannot be allocated, false is returned, since the mapping would be lost.
	mpext = (struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP);
	if (!mpext)
		return false;
	memset(mpext, 0, sizeof(*mpext));
	if (mp_opt.use_map) {
		// MP_CAPABLE sends no sequence numbers, so both are rebuilt: the data sequence from the
		// digest of the peer's key, and the subflow sequence as 1, the first byte after the SYN.
		// The mapping is marked as 64-bit because the derived number is complete.
		if (mp_opt.mpc_map) {
			u64 idsn;

			// The first mapping starts right after the peer's initial data sequence number.
			mptcp_key_digest(subflow->remote_key, nullptr, &idsn);
			mpext->data_seq = idsn + 1;
			mpext->subflow_seq = 1;
			mpext->dsn64 = 1;
			mpext->mpc_map = 1;
			mpext->data_fin = 0;
		} else {
			mpext->data_seq = mp_opt.data_seq;
			mpext->subflow_seq = mp_opt.subflow_seq;
			mpext->dsn64 = mp_opt.dsn64;
			mpext->data_fin = mp_opt.data_fin;
		}
		mpext->data_len = mp_opt.data_len;
		mpext->use_map = 1;
		mpext->csum_reqd = !!(mp_opt.suboptions & MPTCP_SUB_CSUMREQD);
		if (mpext->csum_reqd)
			mpext->csum = mp_opt.csum;
	}
	return true;
}
