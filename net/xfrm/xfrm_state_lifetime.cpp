// SA lifetimes: the per-packet byte and packet check, the lifetime timer
// that enforces the time limits (larval SAs included) and reports soft and
// hard expiry to key managers, the replay-notification timer, and the
// payload an SA leaves of an outer MTU.
#include <net/xfrm.h>
#include <crypto/aead.h>
#include <zelvo/bug.h>
#include <zelvo/hrtimer.h>
#include <zelvo/ktime.h>
#include <zelvo/module.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>

#define XFRM_NO_DEADLINE ((s64)~((u64)1 << 63))

int xfrm_state_check_expire(struct xfrm_state *x)
{
	if (!x->curlft.use_time)
		x->curlft.use_time = (u64)ktime_get_real_seconds();
	if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
		x->km.state = XFRM_STATE_EXPIRED;
		// The timer deletes the SA and reports the hard expiry.
		hrtimer_start(&x->lifetime_timer, 0, HRTIMER_MODE_REL_SOFT);
		return -EINVAL;
	}
	if (!x->km.dying && (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);

// Seconds as a timer interval, saturated where nanoseconds overflow.
static ktime_t xfrm_seconds_interval(s64 secs)
{
	if (secs >= 9223372036LL)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC;
}

enum hrtimer_restart xfrm_state_lifetime_timer(struct hrtimer *me)
{
	struct xfrm_state *x = container_of(me, struct xfrm_state, lifetime_timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	s64 now = ktime_get_real_seconds();
	s64 next = XFRM_NO_DEADLINE;
	bool warn = false;

	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		goto out;
	if (x->km.state == XFRM_STATE_EXPIRED)
		goto expired;
	{
		// Times wrap round in 64 bits; what is left is read as signed.
		s64 use = x->curlft.use_time ? (s64)x->curlft.use_time : now;

		if (x->lft.hard_add_expires_seconds) {
			s64 tmo = (s64)(x->lft.hard_add_expires_seconds + x->curlft.add_time - (u64)now);

			if (tmo <= 0) {
				if (!(x->internal_flags & XFRM_SOFT_EXPIRE))
					goto expired;
				// The wall clock jumped while the soft limit was armed: keep the interval.
				x->curlft.add_time = (u64)(now - x->soft_add_left - 1);
				tmo = (s64)(x->lft.hard_add_expires_seconds - (u64)(s64)x->soft_add_left);
			}
			if (tmo < next)
				next = tmo;
		}
		if (x->lft.hard_use_expires_seconds) {
			s64 tmo = (s64)(x->lft.hard_use_expires_seconds + (u64)use - (u64)now);

			if (tmo <= 0)
				goto expired;
			if (tmo < next)
				next = tmo;
		}
		if (x->km.dying)
			goto resched;
		if (x->lft.soft_add_expires_seconds) {
			s64 tmo = (s64)(x->lft.soft_add_expires_seconds + x->curlft.add_time - (u64)now);

			if (tmo <= 0) {
				warn = true;
				x->internal_flags &= ~XFRM_SOFT_EXPIRE;
			} else if (tmo < next) {
				next = tmo;
				x->internal_flags |= XFRM_SOFT_EXPIRE;
				x->soft_add_left = (int)tmo;
			}
		}
		if (x->lft.soft_use_expires_seconds) {
			s64 tmo = (s64)(x->lft.soft_use_expires_seconds + (u64)use - (u64)now);

			if (tmo <= 0)
				warn = true;
			else if (tmo < next)
				next = tmo;
		}
	}
	x->km.dying = warn;
	if (warn)
		km_state_expired(x, 0, 0);
resched:
	if (next != XFRM_NO_DEADLINE) {
		hrtimer_forward(me, hrtimer_cb_get_time(me), xfrm_seconds_interval(next));
		ret = HRTIMER_RESTART;
	}
	goto out;

expired:
	// Resolutions that still meet a larval SA that never got an SPI report -ESRCH, not -EAGAIN.
	if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0)
		x->km.state = XFRM_STATE_EXPIRED;
	if (!__xfrm_state_delete(x))
		km_state_expired(x, 1, 0);
out:
	spin_unlock(&x->lock);
	return ret;
}

// Without listeners on the IPsec netlink socket nobody hears a replay
// notification now: it stays deferred for the replay code to send later.
void xfrm_state_replay_timer(struct timer_list *t)
{
	struct xfrm_state *x = from_timer(x, t, replay_timer);

	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		if (xfrm_aevent_is_on(x->net))
			xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
		else
			x->internal_flags |= XFRM_TIME_DEFER;
	}
	spin_unlock(&x->lock);
}

u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
	const struct xfrm_type *type = READ_ONCE(x->type);
	struct crypto_aead *aead;
	u32 blksize, net_adj = 0;

	if (x->km.state != XFRM_STATE_VALID || !type || type->proto != 50)
		return (u32)(mtu - x->props.header_len);
	aead = (struct crypto_aead *)x->data;
	blksize = (crypto_aead_blocksize(aead) + 3) & ~3u;
	switch (x->props.mode) {
	case XFRM_MODE_TRANSPORT:
	case XFRM_MODE_BEET:
		if (x->props.family == 2)
			net_adj = 20;
		else if (x->props.family == 10)
			net_adj = 40;
		break;
	case XFRM_MODE_TUNNEL:
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return (((u32)mtu - (u32)x->props.header_len - crypto_aead_authsize(aead) - net_adj) & ~(blksize - 1)) +
	       net_adj - 2;
}
EXPORT_SYMBOL(xfrm_state_mtu);
