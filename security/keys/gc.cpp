// The key collector: the one place keys are freed. It also removes links to
// expired, revoked, invalidated and dead keys, and reaps the keys of an
// unregistered type in three passes (mark, unlink, destroy).
#include <zelvo/key.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/workqueue.h>
#include <zelvo/wait_bit.h>
#include <zelvo/bitops.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>

unsigned int gc_delay = 5 * 60;

DECLARE_WORK(key_collector_work, key_collector_worker);

static void key_collector_timer_fired(struct timer_list *timer);
// Set up on first use.
static struct timer_list key_collector_timer;
static time64_t key_collector_next_run = KEY_EXPIRY_NEVER;
static struct key_type *key_collector_dead_type;

// Request flags.
enum {
	KEY_GC_LINKS,
	KEY_GC_REAP_TYPE,
	KEY_GC_REAPING_TYPE,
};
static unsigned long key_collector_requests;

// Pass state, kept from one pass to the next.
#define KEY_GC_AGAIN 0x01
#define KEY_GC_REAP_LINKS 0x02
#define KEY_GC_DEAD_MARK 0x10
#define KEY_GC_DEAD_UNLINK 0x20
#define KEY_GC_DEAD_DESTROY 0x40
#define KEY_GC_DEAD_SEEN 0x80
static u8 key_collector_pass_state;

struct key_type dead_key_type = {
	.name = ".dead",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = nullptr,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = nullptr,
	.destroy = nullptr,
	.describe = nullptr,
	.read = nullptr,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};

void key_collector_schedule_at(time64_t when)
{
	time64_t now = ktime_get_real_seconds();

	if (when <= now) {
		// The time has come for some links: a plain pass would leave them
		// (only link passes drop links), so ask for one.
		key_collector_scan_links();
	} else if (test_bit(KEY_GC_REAP_TYPE, &key_collector_requests)) {
		schedule_work(&key_collector_work);
	} else if (when < key_collector_next_run) {
		// A delay past the timer's longest offset would wrap to an early
		// expiry and a collector running every tick: wait the longest the
		// timer can, and the pass that runs then re-arms for the rest.
		u64 secs = (u64)(when - now);
		unsigned long delay = secs >= MAX_JIFFY_OFFSET / HZ ? MAX_JIFFY_OFFSET : (unsigned long)secs * HZ;

		key_collector_next_run = when;
		if (!key_collector_timer.function)
			timer_setup(&key_collector_timer, key_collector_timer_fired, 0);
		mod_timer(&key_collector_timer, jiffies + delay);
	}
}

void key_collector_scan_links(void)
{
	set_bit(KEY_GC_LINKS, &key_collector_requests);
	schedule_work(&key_collector_work);
}

static void key_collector_timer_fired(struct timer_list *timer)
{
	(void)timer;
	key_collector_next_run = KEY_EXPIRY_NEVER;
	key_collector_scan_links();
}

void key_collector_reap_type(struct key_type *type)
{
	key_collector_dead_type = type;
	set_bit(KEY_GC_REAPING_TYPE, &key_collector_requests);
	smp_mb();
	set_bit(KEY_GC_REAP_TYPE, &key_collector_requests);
	schedule_work(&key_collector_work);
	wait_on_bit(&key_collector_requests, KEY_GC_REAPING_TYPE, TASK_UNINTERRUPTIBLE);
	key_collector_dead_type = nullptr;
}

static void key_collector_free_unused(struct list_head *graveyard)
{
	while (!list_empty(graveyard)) {
		struct key *key = list_first_entry(graveyard, struct key, graveyard_link);
		short state = key_read_state(key);

		list_del(&key->graveyard_link);
		if (state == 1 && key_type_of(key)->destroy)
			key_type_of(key)->destroy(key);
		if (key_flag(key, KEY_FLAG_CHARGED)) {
			key->user->charged_keys--;
			key->user->charged_bytes -= key->quota_bytes;
		}
		atomic_dec(&key->user->owned_keys);
		if (state != 0)
			atomic_dec(&key->user->instantiated_keys);
		key_account_release(key->user);
		key_tag_release(key->index_key.domain_tag);
		kfree(key->index_key.description);
		memset(key, 0, sizeof(*key));
		kmem_cache_free(key_jar, key);
	}
}

void key_collector_worker(struct work_struct *work)
{
	LIST_HEAD(graveyard);
	struct key_type *dead = key_collector_dead_type;
	time64_t limit = ktime_get_real_seconds(), earliest = KEY_EXPIRY_NEVER;
	struct rb_node *cursor;
	u8 state;

	(void)work;
	state = (u8)((key_collector_pass_state & (KEY_GC_DEAD_MARK | KEY_GC_DEAD_UNLINK)) << 1);
	if (test_and_clear_bit(KEY_GC_LINKS, &key_collector_requests))
		state |= KEY_GC_REAP_LINKS;
	if (test_and_clear_bit(KEY_GC_REAP_TYPE, &key_collector_requests))
		state |= KEY_GC_DEAD_MARK;

	// Only the collector erases keys, so the cursor (one key ahead) stays valid.
	cursor = rb_first(&key_serials);
	while (cursor) {
		struct key *key = rb_entry(cursor, struct key, serial_node);

		cursor = rb_next(cursor);
		if (refcount_read(&key->usage) == 0) {
			rb_erase(&key->serial_node, &key_serials);
			list_add_tail(&key->graveyard_link, &graveyard);
			state |= KEY_GC_AGAIN;
			continue;
		}
		if (state & KEY_GC_DEAD_MARK) {
			if (key_type_of(key) == dead) {
				state |= KEY_GC_DEAD_SEEN;
				set_bit(KEY_FLAG_DEAD, &key->flags);
				key->perm = 0;
				goto next;
			}
			if (key_type_of(key) == &key_type_keyring && key->restriction)
				keyring_drop_dead_restriction(key, dead);
		}
		if (key->expiry != KEY_EXPIRY_NEVER) {
			time64_t expiry = key->expiry;
			if (!(key_type_of(key)->flags & KEY_TYPE_INSTANT_REAP))
				expiry += gc_delay;
			if (expiry > limit && expiry < earliest)
				earliest = key->expiry;
		}
		if ((state & KEY_GC_DEAD_UNLINK) && key_type_of(key) == dead)
			state |= KEY_GC_DEAD_SEEN;
		if (((state & KEY_GC_REAP_LINKS) || (state & KEY_GC_DEAD_UNLINK)) &&
		    key_type_of(key) == &key_type_keyring) {
			keyring_drop_dead_links(key, limit);
			goto next;
		}
		if ((state & KEY_GC_DEAD_DESTROY) && key_type_of(key) == dead) {
			down_write(&key->sem);
			key->index_key.type = &dead_key_type;
			if (dead->destroy)
				dead->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
			up_write(&key->sem);
		}
	next:
		if (need_resched())
			cond_resched();
	}

	if (earliest != KEY_EXPIRY_NEVER)
		key_collector_schedule_at(earliest + gc_delay);
	if ((state & KEY_GC_DEAD_UNLINK) || !list_empty(&graveyard))
		synchronize_rcu();
	key_collector_free_unused(&graveyard);

	if (state & (KEY_GC_DEAD_MARK | KEY_GC_DEAD_UNLINK)) {
		if (!(state & KEY_GC_DEAD_SEEN)) {
			state &= (u8)~(KEY_GC_DEAD_MARK | KEY_GC_DEAD_UNLINK);
			state |= KEY_GC_DEAD_DESTROY;
		} else {
			state |= KEY_GC_AGAIN;
		}
	}
	if (state & KEY_GC_DEAD_DESTROY) {
		smp_mb();
		clear_bit(KEY_GC_REAPING_TYPE, &key_collector_requests);
		wake_up_bit(&key_collector_requests, KEY_GC_REAPING_TYPE);
	}
	key_collector_pass_state = state;
	if (state & KEY_GC_AGAIN)
		schedule_work(&key_collector_work);
}
