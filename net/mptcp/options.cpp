// MPTCP options on the wire: the parser of a received segment's options,
// the writer at the end of TCP's option area, the mapping checksum, the
// reset option and the connection-level receive window shared by subflows.
#include "protocol.h"

#include <zelvo/unaligned.h>
#include <zelvo/checksum.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <net/sock.h>

namespace {

// Whether the segment carries payload after its TCP header (the header may
// already be pulled, which makes the transport offset negative).
bool mptcp_skb_has_payload(const struct sk_buff *skb, unsigned int hdrlen)
{
	return (int)skb->len > skb_transport_offset(skb) + (int)hdrlen;
}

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
	if (opsize >= TCPOLEN_MPTCP_MPC_SYNACK)
		mp_opt->sndr_key = get_unaligned_be64(p + 2);
	if (opsize >= TCPOLEN_MPTCP_MPC_ACK)
		mp_opt->rcvr_key = get_unaligned_be64(p + 10);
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

	if (mp_opt->use_ack)
		expected += mp_opt->ack64 ? TCPOLEN_MPTCP_DSS_ACK64 : TCPOLEN_MPTCP_DSS_ACK32;
	if (mp_opt->use_map)
		expected += mp_opt->dsn64 ? TCPOLEN_MPTCP_DSS_MAP64 : TCPOLEN_MPTCP_DSS_MAP32;
	if (opsize != expected && opsize != expected + TCPOLEN_MPTCP_DSS_CSUM)
		return;

	mp_opt->suboptions |= MPTCP_SUB_DSS;
	p += 2;
	if (mp_opt->use_ack) {
		if (mp_opt->ack64) {
			mp_opt->data_ack = get_unaligned_be64(p);
			p += 8;
		} else {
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

	mp_opt->suboptions = 0;
	mp_opt->use_map = mp_opt->dsn64 = mp_opt->data_fin = 0;
	mp_opt->use_ack = mp_opt->ack64 = mp_opt->mpc_map = 0;
	mp_opt->reset_reason = 0;
	mp_opt->reset_transient = mp_opt->echo = mp_opt->backup = mp_opt->deny_join_id0 = 0;
	mp_opt->__unused = 0;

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
	return cpu_to_be32((u32)TCPOPT_MPTCP << 24 | TCPOLEN_MPTCP_RST << 16 |
			   (u32)(MPTCPOPT_RST << 4 | ext->reset_transient) << 8 | ext->reset_reason);
}

namespace {

u8 *mptcp_put_word(u8 *p, u32 w)
{
	put_unaligned_be32(w, p);
	return p + 4;
}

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

	u64 ack_seq = READ_ONCE(msk->ack_seq);
	u64 rcv_wnd_new = ack_seq + tp->rcv_wnd;
	u64 rcv_wnd_old = (u64)atomic64_read(&msk->rcv_wnd_sent);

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

	if (rcv_wnd_new != rcv_wnd_old) {
		u64 win64 = rcv_wnd_old - ack_seq;
		u32 new_win = win64 > U32_MAX ? U32_MAX : (u32)win64;
		unsigned int scale = tp->rx_opt.rcv_wscale;

		tp->rcv_wnd = new_win;
		// Re-encode the window field as TCP would have for this window.
		u32 win = new_win;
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
		for (unsigned int i = 1; i < nr; i += 4) {
			u8 word[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP};

			for (unsigned int j = 0; j < 4 && i + j < nr; j++)
				word[j] = rm->ids[i + j];
			memcpy(ptr, word, 4);
			ptr += 4;
		}
	}

	if (ssk)
		mptcp_share_rcv_window(th, ssk);
}
