// Anti-replay windows: the legacy 32-bit window, the bitmap ring of
// configurable size and the bitmap with extended (64-bit) sequence
// numbers whose upper half is inferred, the output sequence counters, and
// the notifications that tell key managers how far the windows moved.
// Everything but initialisation and xfrm_replay_seqhi runs under the SA's
// lock.
#include <net/xfrm.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/netlink.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

// The legacy bitmap is one 32-bit word; a larger configured window would
// shift it by 32 or more, so the window is read as at most 32.
static u32 xfrm_replay_legacy_window(const struct xfrm_state *x)
{
	return x->props.replay_window > 32 ? 32u : x->props.replay_window;
}

bool xfrm_aevent_is_on(struct net_namespace *net)
{
	struct sock *nlsk = READ_ONCE(net->xfrm.nlsk);

	return nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
}
EXPORT_SYMBOL(xfrm_aevent_is_on);

int xfrm_init_replay(struct xfrm_state *x, struct netlink_ext_ack *extack)
{
	struct xfrm_replay_state_esn *esn = x->replay_esn;

	if (!esn) {
		x->replay_mode = XFRM_REPLAY_MODE_LEGACY;
		return 0;
	}
	if (esn->replay_window > esn->bmp_len * 32) {
		nl_set_err_msg(extack, "ESN replay window is too large for the chosen bitmap size");
		return -EINVAL;
	}
	if (x->props.flags & XFRM_STATE_ESN) {
		if (esn->replay_window == 0) {
			nl_set_err_msg(extack, "ESN replay window must be > 0");
			return -EINVAL;
		}
		x->replay_mode = XFRM_REPLAY_MODE_ESN;
	} else {
		x->replay_mode = XFRM_REPLAY_MODE_BMP;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);

u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq)
{
	const struct xfrm_replay_state_esn *esn = x->replay_esn;
	u32 seq = ntohl(net_seq), top, bottom, w;

	if (!(x->props.flags & XFRM_STATE_ESN))
		return 0;
	top = esn->seq;
	w = esn->replay_window;
	bottom = top - w + 1;
	if (top >= w - 1) {
		// The window lies in one 2^32 block: below it is the next block.
		return seq < bottom ? esn->seq_hi + 1 : esn->seq_hi;
	}
	// The window straddles a block boundary: its upper part is the previous block.
	return seq >= bottom ? esn->seq_hi - 1 : esn->seq_hi;
}
EXPORT_SYMBOL(xfrm_replay_seqhi);

/* ---- Notifications ---- */

void xfrm_replay_notify(struct xfrm_state *x, int event)
{
	struct km_event c;

	if (event == XFRM_REPLAY_UPDATE) {
		u32 ds, dout;

		if (x->replay_mode == XFRM_REPLAY_MODE_LEGACY) {
			ds = x->replay.seq - x->preplay.seq;
			dout = x->replay.oseq - x->preplay.oseq;
		} else {
			ds = x->replay_esn->seq - x->preplay_esn->seq;
			dout = x->replay_esn->oseq - x->preplay_esn->oseq;
		}
		if (!x->replay_maxdiff || (ds < x->replay_maxdiff && dout < x->replay_maxdiff)) {
			if (!(x->internal_flags & XFRM_TIME_DEFER))
				return;
			// A timeout found nothing new earlier: report now, without comparing.
			event = XFRM_REPLAY_TIMEOUT;
			goto send;
		}
	}
	if (event == XFRM_REPLAY_TIMEOUT) {
		bool same = x->replay_mode == XFRM_REPLAY_MODE_LEGACY
				    ? memcmp(&x->replay, &x->preplay, sizeof(x->replay)) == 0
				    : memcmp(x->replay_esn, x->preplay_esn, xfrm_replay_state_esn_len(x->replay_esn)) == 0;
		if (same) {
			x->internal_flags |= XFRM_TIME_DEFER;
			return;
		}
	}
send:
	if (x->replay_mode == XFRM_REPLAY_MODE_LEGACY)
		memcpy(&x->preplay, &x->replay, sizeof(x->replay));
	else
		memcpy(x->preplay_esn, x->replay_esn, xfrm_replay_state_esn_len(x->replay_esn));
	c.data = (u32)event;
	c.seq = 0;
	c.portid = 0;
	c.event = XFRM_MSG_NEWAE;
	c.net = x->net;
	km_state_notify(x, &c);
	if (x->replay_maxage && !mod_timer(&x->replay_timer, jiffies + x->replay_maxage))
		x->internal_flags &= ~XFRM_TIME_DEFER;
}
EXPORT_SYMBOL(xfrm_replay_notify);

/* ---- Checks ---- */

// Ring position of top - d, given pos, the position of top.
static u32 xfrm_replay_ring_pos(u32 pos, u32 d, u32 w)
{
	return pos >= d ? pos - d : w - (d - pos);
}

static bool xfrm_replay_ring_test(const struct xfrm_replay_state_esn *esn, u32 bit)
{
	return esn->bmp[bit >> 5] & (1u << (bit & 31));
}

// d is the distance below the top; counts the refusal.
static int xfrm_replay_ring_check(struct xfrm_state *x, u32 d)
{
	const struct xfrm_replay_state_esn *esn = x->replay_esn;
	u32 w = esn->replay_window;

	if (d >= w) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	if (xfrm_replay_ring_test(esn, xfrm_replay_ring_pos((esn->seq - 1) % w, d, w))) {
		x->stats.replay++;
		return -EINVAL;
	}
	return 0;
}

static int xfrm_replay_check_legacy(struct xfrm_state *x, u32 seq)
{
	u32 w = xfrm_replay_legacy_window(x), d;

	if (!w)
		return 0;
	if (!seq)
		return -EINVAL;
	if (seq > x->replay.seq)
		return 0;
	d = x->replay.seq - seq;
	if (d >= w) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	if (x->replay.bitmap & (1u << d)) {
		x->stats.replay++;
		return -EINVAL;
	}
	return 0;
}

static int xfrm_replay_check_bmp(struct xfrm_state *x, u32 seq)
{
	const struct xfrm_replay_state_esn *esn = x->replay_esn;

	if (!esn->replay_window)
		return 0;
	if (!seq)
		return -EINVAL;
	if (seq > esn->seq)
		return 0;
	return xfrm_replay_ring_check(x, esn->seq - seq);
}

static int xfrm_replay_check_esn(struct xfrm_state *x, u32 seq)
{
	const struct xfrm_replay_state_esn *esn = x->replay_esn;
	u32 w = esn->replay_window, top = esn->seq, bottom = top - w + 1;

	if (!w)
		return 0;
	if (!seq && !esn->seq_hi && top < w - 1)
		return -EINVAL;
	if (top >= w - 1) {
		if (seq > top || seq < bottom)
			return 0;
	} else if (seq > top && seq < bottom) {
		return 0;
	}
	return xfrm_replay_ring_check(x, top - seq);
}

int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	(void)skb;
	switch (x->replay_mode) {
	case XFRM_REPLAY_MODE_BMP:
		return xfrm_replay_check_bmp(x, ntohl(net_seq));
	case XFRM_REPLAY_MODE_ESN:
		return xfrm_replay_check_esn(x, ntohl(net_seq));
	default:
		return xfrm_replay_check_legacy(x, ntohl(net_seq));
	}
}
EXPORT_SYMBOL(xfrm_replay_check);

int xfrm_replay_recheck(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	if (x->replay_mode == XFRM_REPLAY_MODE_ESN) {
		// The high half the type authenticated must still be the one the window infers.
		if (XFRM_SKB_CB(skb)->seq.input.hi != htonl(xfrm_replay_seqhi(x, net_seq))) {
			x->stats.replay_window++;
			return -EINVAL;
		}
	}
	return xfrm_replay_check(x, skb, net_seq);
}
EXPORT_SYMBOL(xfrm_replay_recheck);

/* ---- Advancing ---- */

// Moves the ring's top up by d from position pos: the bits skipped are
// cleared; the result is the new top's position.
static u32 xfrm_replay_ring_raise(struct xfrm_replay_state_esn *esn, u32 pos, u32 d)
{
	u32 w = esn->replay_window, i;

	if (d < w) {
		for (i = 1; i < d; i++) {
			u32 bit = (pos + i) % w;

			esn->bmp[bit >> 5] &= ~(1u << (bit & 31));
		}
	} else {
		memset(esn->bmp, 0, (((w - 1) >> 5) + 1) * sizeof(u32));
	}
	return (pos + d) % w;
}

static void xfrm_replay_ring_set(struct xfrm_replay_state_esn *esn, u32 bit)
{
	esn->bmp[bit >> 5] |= 1u << (bit & 31);
}

static void xfrm_replay_advance_legacy(struct xfrm_state *x, u32 seq)
{
	u32 w = xfrm_replay_legacy_window(x);

	if (!w)
		return;
	if (seq > x->replay.seq) {
		u32 d = seq - x->replay.seq;

		x->replay.bitmap = d < w ? (x->replay.bitmap << d) | 1 : 1;
		x->replay.seq = seq;
	} else {
		x->replay.bitmap |= 1u << (x->replay.seq - seq);
	}
}

static void xfrm_replay_advance_bmp(struct xfrm_state *x, u32 seq)
{
	struct xfrm_replay_state_esn *esn = x->replay_esn;
	u32 w = esn->replay_window, pos, bit;

	if (!w)
		return;
	pos = (esn->seq - 1) % w;
	if (seq > esn->seq) {
		bit = xfrm_replay_ring_raise(esn, pos, seq - esn->seq);
		esn->seq = seq;
	} else {
		bit = xfrm_replay_ring_pos(pos, esn->seq - seq, w);
	}
	xfrm_replay_ring_set(esn, bit);
}

static void xfrm_replay_advance_esn(struct xfrm_state *x, u32 seq)
{
	struct xfrm_replay_state_esn *esn = x->replay_esn;
	u32 w = esn->replay_window, pos, bit;
	int wrap;

	if (!w)
		return;
	wrap = (int)(xfrm_replay_seqhi(x, htonl(seq)) - esn->seq_hi);
	pos = (esn->seq - 1) % w;
	if (wrap > 0 || (wrap == 0 && seq > esn->seq)) {
		bit = xfrm_replay_ring_raise(esn, pos, seq - esn->seq);
		esn->seq = seq;
		if (wrap > 0)
			esn->seq_hi++;
	} else {
		bit = xfrm_replay_ring_pos(pos, esn->seq - seq, w);
	}
	xfrm_replay_ring_set(esn, bit);
}

void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
	switch (x->replay_mode) {
	case XFRM_REPLAY_MODE_BMP:
		xfrm_replay_advance_bmp(x, ntohl(net_seq));
		break;
	case XFRM_REPLAY_MODE_ESN:
		xfrm_replay_advance_esn(x, ntohl(net_seq));
		break;
	default:
		xfrm_replay_advance_legacy(x, ntohl(net_seq));
		break;
	}
	if (xfrm_aevent_is_on(x->net))
		xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
}
EXPORT_SYMBOL(xfrm_replay_advance);

/* ---- Output sequence numbers ---- */

int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_skb_cb *cb = XFRM_SKB_CB(skb);

	if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT))
		return 0;
	switch (x->replay_mode) {
	case XFRM_REPLAY_MODE_ESN: {
		struct xfrm_replay_state_esn *esn = x->replay_esn;

		cb->seq.output.low = ++esn->oseq;
		cb->seq.output.hi = esn->oseq_hi;
		if (!esn->oseq) {
			cb->seq.output.hi = ++esn->oseq_hi;
			if (!esn->oseq_hi) {
				// Both halves are spent: stay at the last number for good.
				esn->oseq--;
				esn->oseq_hi--;
				return -EOVERFLOW;
			}
		}
		break;
	}
	default: {
		u32 *oseq = x->replay_mode == XFRM_REPLAY_MODE_BMP ? &x->replay_esn->oseq : &x->replay.oseq;

		cb->seq.output.low = ++*oseq;
		cb->seq.output.hi = 0;
		if (!*oseq && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
			(*oseq)--;
			return -EOVERFLOW;
		}
		break;
	}
	}
	if (xfrm_aevent_is_on(x->net))
		xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
	return 0;
}
EXPORT_SYMBOL(xfrm_replay_overflow);
