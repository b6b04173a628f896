/*
 * Static keys as counters. Switching one before start-up declared the
 * machinery ready is reported, as code patching would not yet work there.
 */
#include <zelvo/jump_label.h>
#include <zelvo/bug.h>

bool static_key_initialized;

void static_keys_mark_initialised(void) { static_key_initialized = true; }

bool static_key_fast_inc_not_disabled(struct static_key *key)
{
	int v;

	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_fast_inc_not_disabled", key);

	// A negative count is a key being disabled; the maximum cannot grow.
	v = atomic_read(&key->enabled);
	do {
		if (v < 0 || v == INT_MAX)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v + 1));
	return true;
}

void static_key_slow_dec(struct static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_slow_dec", key);

	// Every decrement pairs with an increment that was taken: none goes below zero.
	WARN_ON_ONCE(!atomic_add_unless(&key->enabled, -1, 0));
}

void static_key_disable(struct static_key *key)
{
	int count;

	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_disable", key);

	count = static_key_count(key);
	if (count != 1) {
		/* An off key stays off; a key also counted as enabled elsewhere is left alone. */
		WARN_ON_ONCE(count != 0);
		return;
	}
	atomic_set(&key->enabled, 0);
}

void static_key_enable(struct static_key *key)
{
	int count;

	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_enable", key);

	count = static_key_count(key);
	if (count > 0) {
		/* On already: only a count of 1 is consistent. */
		WARN_ON_ONCE(count != 1);
		return;
	}
	atomic_set(&key->enabled, 1);
}
