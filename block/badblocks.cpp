// Bad-block tables: a sorted list of non-overlapping extents in one page,
// looked up without blocking writers (readers retry over a sequence lock),
// merged and split as ranges are set and cleared, and shown and stored as
// "<first sector> <sectors>" lines.
#include <zelvo/badblocks.h>
#include <zelvo/compiler.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#define OFF(e) badblocks_entry_start(e)
#define LEN(e) badblocks_entry_len(e)
#define ACK(e) badblocks_entry_acked(e)
#define MAKE(a, l, ack) badblocks_entry((a), (int)(l), (ack))

// Clears unacked_exist when a scan finds every entry acknowledged.
static void badblocks_update_acked(struct badblocks *bb)
{
	if (!bb->unacked_exist)
		return;
	for (int i = 0; i < bb->count; i++)
		if (!ACK(bb->page[i]))
			return;
	bb->unacked_exist = 0;
}

// The last entry starting before target (or at it, with inclusive), lo = 0 when none; hi the next index.
static void badblocks_search(const struct badblocks *bb, sector_t target, bool inclusive, int *lo_out, int *hi_out)
{
	int lo = 0, hi = bb->count;

	while (hi - lo > 1) {
		int mid = (lo + hi) / 2;
		sector_t a = OFF(bb->page[mid]);

		if (a < target || (inclusive && a == target))
			lo = mid;
		else
			hi = mid;
	}
	*lo_out = lo;
	*hi_out = hi;
}

int badblocks_check(struct badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors)
{
	sector_t target = s + (sector_t)sectors;
	unsigned int seq;
	int lo, hi, rv;

	if (bb->shift > 0) {
		// Any block the range touches counts.
		s >>= bb->shift;
		target = round_up(target, (sector_t)1 << bb->shift) >> bb->shift;
	}
retry:
	seq = read_seqbegin(&bb->lock);
	rv = 0;
	badblocks_search(bb, target, false, &lo, &hi);
	if (hi > lo) {
		const u64 *p = bb->page;

		// Walk down over every entry that ends after the start; the lowest overlap is reported.
		for (; lo >= 0 && OFF(p[lo]) + (sector_t)LEN(p[lo]) > s; lo--) {
			if (OFF(p[lo]) >= target)
				continue;
			rv = rv != -1 && ACK(p[lo]) ? 1 : -1;
			*first_bad = OFF(p[lo]);
			*bad_sectors = LEN(p[lo]);
		}
	}
	if (read_seqretry(&bb->lock, seq))
		goto retry;
	return rv;
}

int badblocks_set(struct badblocks *bb, sector_t s, int sectors, int acknowledged)
{
	unsigned long flags;
	u64 *p;
	int lo, hi, rv = 0;

	if (bb->shift < 0)
		return 1;
	if (sectors <= 0)
		return 0;
	if (bb->shift) {
		// Any block the range touches becomes bad.
		sector_t next = s + (sector_t)sectors;

		s >>= bb->shift;
		next = round_up(next, (sector_t)1 << bb->shift) >> bb->shift;
		sectors = (int)(next - s);
	}

	local_irq_save(flags);
	write_seqlock(&bb->lock);
	p = bb->page;
	badblocks_search(bb, s, true, &lo, &hi);
	if (hi > lo && OFF(p[lo]) > s)
		hi = lo;
	// Entries wholly inside the range take the caller's mark with it: only the neighbours are left to merge.
	while (hi < bb->count && OFF(p[hi]) + (sector_t)LEN(p[hi]) <= s + (sector_t)sectors) {
		memmove(p + hi, p + hi + 1, (size_t)(bb->count - hi - 1) * sizeof(u64));
		bb->count--;
	}

	if (hi > lo) {
		// A predecessor that reaches the new range takes it in.
		sector_t a = OFF(p[lo]), e = a + (sector_t)LEN(p[lo]);
		bool ack = ACK(p[lo]);

		if (e >= s) {
			if (s == a && s + (sector_t)sectors >= e)
				ack = acknowledged;
			else
				ack = ack && acknowledged;
			if (e < s + (sector_t)sectors)
				e = s + (sector_t)sectors;
			if (e - a <= BADBLOCKS_MAX_LEN) {
				p[lo] = MAKE(a, e - a, ack);
				s = e;
			} else {
				if (LEN(p[lo]) != BADBLOCKS_MAX_LEN)
					p[lo] = MAKE(a, BADBLOCKS_MAX_LEN, ack);
				s = a + BADBLOCKS_MAX_LEN;
			}
			sectors = (int)(e - s);
		}
	}
	if (sectors && hi < bb->count) {
		// So does a successor that starts within it.
		sector_t a = OFF(p[hi]), e = a + (sector_t)LEN(p[hi]);
		bool ack = ACK(p[hi]);

		if (a <= s + (sector_t)sectors) {
			if (e <= s + (sector_t)sectors) {
				e = s + (sector_t)sectors;
				ack = acknowledged;
			} else {
				ack = ack && acknowledged;
			}
			a = s;
			if (e - a <= BADBLOCKS_MAX_LEN) {
				p[hi] = MAKE(a, e - a, ack);
				s = e;
			} else {
				p[hi] = MAKE(a, BADBLOCKS_MAX_LEN, ack);
				s = a + BADBLOCKS_MAX_LEN;
			}
			sectors = (int)(e - s);
			lo = hi;
			hi++;
		}
	}
	if (sectors == 0 && hi > lo && hi < bb->count) {
		// The grown entry may now reach the next one: join them if the result fits below the maximum.
		sector_t a = OFF(p[lo]), e = a + (sector_t)LEN(p[lo]);
		sector_t a2 = OFF(p[hi]);

		if (a2 <= e) {
			sector_t newlen = (sector_t)LEN(p[lo]) + (sector_t)LEN(p[hi]) - (e - a2);

			if (newlen < BADBLOCKS_MAX_LEN) {
				bool ack = ACK(p[lo]) && ACK(p[hi]);

				p[lo] = MAKE(a, newlen, ack);
				memmove(p + hi, p + hi + 1, (size_t)(bb->count - hi - 1) * sizeof(u64));
				bb->count--;
			} else if (a2 < e) {
				// Too long to join: the next entry keeps only what lies beyond, so none overlap.
				sector_t e2 = a2 + (sector_t)LEN(p[hi]);

				p[hi] = MAKE(e, e2 - e, ACK(p[hi]));
			}
		}
	}
	while (sectors) {
		int this_sectors = sectors > BADBLOCKS_MAX_LEN ? BADBLOCKS_MAX_LEN : sectors;

		if (bb->count >= BADBLOCKS_MAX_ENTRIES) {
			// What does not fit is not recorded.
			rv = 1;
			break;
		}
		memmove(p + hi + 1, p + hi, (size_t)(bb->count - hi) * sizeof(u64));
		bb->count++;
		p[hi] = MAKE(s, this_sectors, acknowledged);
		s += (sector_t)this_sectors;
		sectors -= this_sectors;
		hi++;
	}

	bb->changed = 1;
	if (!acknowledged)
		bb->unacked_exist = 1;
	else
		badblocks_update_acked(bb);
	write_sequnlock(&bb->lock);
	local_irq_restore(flags);
	return rv;
}

int badblocks_clear(struct badblocks *bb, sector_t s, int sectors)
{
	sector_t target = s + (sector_t)sectors;
	u64 *p;
	int lo, hi, rv = 0;

	if (bb->shift > 0) {
		// Only whole blocks inside the range are forgotten: a block partly kept may still be bad.
		s = round_up(s, (sector_t)1 << bb->shift) >> bb->shift;
		target >>= bb->shift;
	}
	// No whole block inside: nothing to forget (cutting at a start past the end would overlap entries).
	if (target <= s)
		return 0;

	local_irq_disable();
	write_seqlock(&bb->lock);
	p = bb->page;
	badblocks_search(bb, target, false, &lo, &hi);
	if (hi > lo) {
		sector_t a = OFF(p[lo]), end = a + (sector_t)LEN(p[lo]);

		if (a < target && end > target) {
			// The entry reaches past the range: keep its tail, and its head when it starts before the range.
			bool ack = ACK(p[lo]);

			if (a < s) {
				if (bb->count >= BADBLOCKS_MAX_ENTRIES) {
					rv = -ENOSPC;
					goto out;
				}
				memmove(p + lo + 1, p + lo, (size_t)(bb->count - lo) * sizeof(u64));
				bb->count++;
				p[lo] = MAKE(a, s - a, ack);
				lo++;
			}
			p[lo] = MAKE(target, end - target, ack);
			hi = lo;
			lo--;
		}
		while (lo >= 0 && OFF(p[lo]) + (sector_t)LEN(p[lo]) > s && OFF(p[lo]) < target) {
			if (OFF(p[lo]) < s) {
				// Overlaps the start: keep its head, and nothing below can overlap.
				p[lo] = MAKE(OFF(p[lo]), s - OFF(p[lo]), ACK(p[lo]));
				break;
			}
			lo--;
		}
		if (hi - lo > 1) {
			memmove(p + lo + 1, p + hi, (size_t)(bb->count - hi) * sizeof(u64));
			bb->count -= hi - lo - 1;
		}
	}
	badblocks_update_acked(bb);
	bb->changed = 1;
out:
	write_sequnlock(&bb->lock);
	local_irq_enable();
	return rv;
}

void ack_all_badblocks(struct badblocks *bb)
{
	// The user must save a changed table before it may count as acknowledged.
	if (!bb->page || bb->changed)
		return;
	local_irq_disable();
	write_seqlock(&bb->lock);
	if (!bb->changed && bb->unacked_exist) {
		for (int i = 0; i < bb->count; i++)
			if (!ACK(bb->page[i]))
				bb->page[i] = MAKE(OFF(bb->page[i]), LEN(bb->page[i]), true);
		bb->unacked_exist = 0;
	}
	write_sequnlock(&bb->lock);
	local_irq_enable();
}

ssize_t badblocks_show(struct badblocks *bb, char *page, int unack)
{
	unsigned int seq;
	size_t len;

	if (bb->shift < 0)
		return 0;
retry:
	seq = read_seqbegin(&bb->lock);
	len = 0;
	for (int i = 0; i < bb->count && len < PAGE_SIZE; i++) {
		u64 e = bb->page[i];

		if (unack && ACK(e))
			continue;
		len += (size_t)scnprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
					 (unsigned long long)OFF(e) << bb->shift, (unsigned int)LEN(e) << bb->shift);
	}
	if (unack && len == 0)
		bb->unacked_exist = 0;
	if (read_seqretry(&bb->lock, seq))
		goto retry;
	return (ssize_t)len;
}

ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack)
{
	unsigned long long sector;
	int length;
	char newline;

	switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
	case 3:
		if (newline != '\n')
			return -EINVAL;
		fallthrough;
	case 2:
		if (length <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	// An entry keeps 54 bits of a start: a range past them would wrap onto block 0.
	if (bb->shift >= 0) {
		unsigned long long limit = bb->shift < 10 ? (BADBLOCKS_START_MASK >> 9) + 1 : 0;

		limit = limit ? limit << bb->shift : ~0ULL;
		if (sector >= limit || limit - sector < (unsigned long long)length)
			return -EINVAL;
	}
	if (badblocks_set(bb, sector, length, !unack))
		return -ENOSPC;
	return (ssize_t)len;
}

static int __badblocks_init(struct device *dev, struct badblocks *bb, int enable)
{
	bb->dev = dev;
	bb->count = 0;
	bb->unacked_exist = 0;
	bb->changed = 0;
	bb->shift = enable ? 0 : -1;
	if (dev)
		bb->page = (u64 *)devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL);
	else
		bb->page = (u64 *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bb->page) {
		bb->shift = -1;
		return -ENOMEM;
	}
	seqlock_init(&bb->lock);
	return 0;
}

int badblocks_init(struct badblocks *bb, int enable) { return __badblocks_init(nullptr, bb, enable); }

int devm_init_badblocks(struct device *dev, struct badblocks *bb)
{
	if (!bb)
		return -EINVAL;
	return __badblocks_init(dev, bb, 1);
}

void badblocks_exit(struct badblocks *bb)
{
	if (!bb)
		return;
	if (bb->dev)
		devm_kfree(bb->dev, bb->page);
	else
		kfree(bb->page);
	bb->page = nullptr;
}
