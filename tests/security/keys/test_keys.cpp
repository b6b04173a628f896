// The key service: quotas and serials, instantiation, keyrings and their
// searches, permissions and process keyrings, and the collector.
#include "keys_env.h"
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/workqueue.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sprintf.h>
#include <zelvo/bitops.h>

namespace {

// The describe text of a key.
std::string describe(const struct key *key)
{
	// The type's describe is called directly, without permission checks. The text is taken by
	// count, and one byte of the buffer is kept back.
	char buf[256] = {};
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf) - 1;
	key_type_of(key)->describe(key, &m);
	return std::string(buf, m.count);
}

// Marks the key as possessed without linking it anywhere, so the possessor byte of its mask
// applies. The real check through the session keyring is tested further down.
tagged_key possessed(struct key *k) { return make_tagged_key(k, true); }

} // namespace

using keys = KeysTest;

// ---- Keys, quotas, serials -------------------------------------------------------------

TEST_F(keys, an_empty_description_is_refused_before_any_charge)
{
	// The account reference lets the counters be compared before and after; both refusals, empty
	// and null, must leave them alone.
	struct key_account *a = key_account_get(1000);
	int keys_before = a->charged_keys, bytes_before = a->charged_bytes;

	EXPECT_EQ(PTR_ERR(test_key("")), -EINVAL);
	EXPECT_EQ(PTR_ERR(key_alloc(&key_type_test, nullptr, 1000, 1000, current_cred(), 0, 0, nullptr)), -EINVAL);
	EXPECT_EQ(a->charged_keys, keys_before);
	EXPECT_EQ(a->charged_bytes, bytes_before);
	key_account_release(a);
}

TEST_F(keys, a_user_may_own_200_keys_and_overrun_only_when_asked)
{
	std::vector<struct key *> held;
	for (int i = 0; i < 200; i++) {
		// Keys with the same type and description can exist side by side, as an index key must be
		// unique within a keyring and not across the system.
		struct key *k = test_key("q");
		ASSERT_FALSE(IS_ERR(k)) << i;
		held.push_back(k);
	}
	// This reference keeps the account alive after its last key is freed, so the counters can
	// still be read at the end.
	struct key_account *a = key_account_get(1000);
	EXPECT_EQ(a->charged_keys, 200);
	EXPECT_EQ(a->charged_bytes, 400) << "description and terminator";
	// 200 keys of 2 bytes make 400 bytes, far below the 20000 allowed, so it is the count that
	// stops this one.
	EXPECT_EQ(PTR_ERR(test_key("q")), -EDQUOT);
	EXPECT_EQ(a->charged_keys, 200);
	// An overrun is still charged, taking the count to 201; a key outside the quota is not charged
	// and its flag stays clear.
	struct key *over = test_key("q", 1000, KEY_POS_ALL, KEY_ALLOC_QUOTA_OVERRUN);
	ASSERT_FALSE(IS_ERR(over));
	EXPECT_EQ(a->charged_keys, 201);
	struct key *free_of_charge = test_key("q", 1000, KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
	ASSERT_FALSE(IS_ERR(free_of_charge));
	EXPECT_EQ(a->charged_keys, 201);
	EXPECT_FALSE(key_flag(free_of_charge, KEY_FLAG_CHARGED));
	held.push_back(over);
	held.push_back(free_of_charge);
	for (auto *k : held)
		key_put(k);
	// Dropping the last reference does not free a key at once: the collector does that later, and
	// the charge goes back only then.
	keys_drain();
	EXPECT_EQ(a->charged_keys, 0);
	EXPECT_EQ(a->charged_bytes, 0);
	key_account_release(a);
}

TEST_F(keys, the_byte_quota_stops_growth_and_never_shrinking)
{
	struct key *k = test_key("bytes");
	ASSERT_FALSE(IS_ERR(k));
	struct key_account *a = k->user;
	// 6 bytes of description already charged: 19994 more fill the quota exactly.
	ASSERT_EQ(key_payload_reserve(k, 19994), 0);
	EXPECT_EQ(a->charged_bytes, 20000);
	EXPECT_EQ(k->quota_bytes, 20000);
	// 6 + 19995 = 20001, one over. A refused reservation must change neither the key nor the
	// account, or the two would no longer agree.
	EXPECT_EQ(key_payload_reserve(k, 19995), -EDQUOT);
	EXPECT_EQ(k->data_len, 19994);
	EXPECT_EQ(k->quota_bytes, 20000);
	EXPECT_EQ(a->charged_bytes, 20000);
	// 6 + 10 = 16: the difference between the old and the new length goes back to the account.
	EXPECT_EQ(key_payload_reserve(k, 10), 0);
	EXPECT_EQ(a->charged_bytes, 16);
	key_put(k);
}

TEST_F(keys, root_has_its_own_limits)
{
	struct key *k = test_key("big", 0);
	ASSERT_FALSE(IS_ERR(k));
	// 30000 bytes would be over an ordinary user's 20000.
	EXPECT_EQ(key_payload_reserve(k, 30000), 0);
	key_put(k);
}

TEST_F(keys, a_taken_serial_moves_to_the_next_free_one_and_wraps_to_3)
{
	struct key *a = test_key("s"), *b = test_key("s"), *c = test_key("s");
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
	// b takes a's serial: it gets the next one nobody has.
	rb_erase(&b->serial_node, &key_serials);
	b->serial = a->serial;
	// a still holds this serial, so the insertion moves b upwards to the first free number.
	key_serial_insert(b);
	EXPECT_NE(b->serial, a->serial);
	EXPECT_GT(b->serial, a->serial);
	struct key *found = key_lookup_serial(b->serial);
	EXPECT_EQ(found, b);
	key_put(found);
	// A run up to 0x7fffffff carries on at 3.
	rb_erase(&a->serial_node, &key_serials);
	a->serial = 0x7fffffff;
	key_serial_insert(a);
	EXPECT_EQ(a->serial, 0x7fffffff);
	rb_erase(&c->serial_node, &key_serials);
	c->serial = 0x7fffffff;
	// The top serial is taken by a and there is none above it, so the search goes on from 3. The
	// result need not be 3 itself, since other keys may hold the low numbers.
	key_serial_insert(c);
	EXPECT_GE(c->serial, 3);
	EXPECT_LT(c->serial, a->serial);
	// The lookup takes a reference, which the put on the next line returns.
	EXPECT_EQ(key_lookup_serial(c->serial), c);
	key_put(c);
	key_put(a), key_put(b), key_put(c);
	// a was the key at the top serial. Its last reference has gone, and the lookup refuses it even
	// if the collector has not freed it yet.
	EXPECT_EQ(PTR_ERR(key_lookup_serial(0x7fffffff)), -ENOKEY) << "a key put to zero is no longer found";
}

TEST_F(keys, a_second_instantiation_or_rejection_is_busy)
{
	struct key *k = test_key("once"), *r = test_key("rej");
	ASSERT_FALSE(IS_ERR(k) || IS_ERR(r));
	struct key_account *a = k->user;
	// Counts are taken relative to this value, so earlier keys of the same user do not matter.
	int inst = atomic_read(&a->instantiated_keys);
	EXPECT_EQ(key_instantiate_and_link(k, "abc", 3, nullptr, nullptr), 0);
	EXPECT_EQ(key_read_state(k), 1);
	EXPECT_EQ(k->data_len, 3);
	EXPECT_EQ(key_instantiate_and_link(k, "abcd", 4, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(key_reject_and_link(k, 10, ENOKEY, nullptr, nullptr), -EBUSY);
	time64_t now = ktime_get_real_seconds();
	EXPECT_EQ(key_reject_and_link(r, 0, EKEYREJECTED, nullptr, nullptr), 0);
	EXPECT_EQ(key_read_state(r), -EKEYREJECTED);
	// The clock does not move between the two readings, so a timeout of 0 gives an expiry equal to
	// now: the key is negative and expired from the start.
	EXPECT_EQ(r->expiry, now) << "timeout 0 expires now";
	EXPECT_EQ(key_reject_and_link(r, 0, ENOKEY, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(key_instantiate_and_link(r, "x", 1, nullptr, nullptr), -EBUSY);
	// One instantiation and one rejection each count once; the four refused calls add nothing.
	EXPECT_EQ(atomic_read(&a->instantiated_keys), inst + 2);
	key_put(k), key_put(r);
}

TEST_F(keys, create_refuses_an_existing_key_and_create_or_update_updates_it)
{
	struct key *ring = test_keyring("ring");
	ASSERT_FALSE(IS_ERR(ring));
	tagged_key k = key_create(possessed(ring), "test", "d", "abc", 3, KEY_PERM_UNDEF, 0);
	ASSERT_FALSE(IS_ERR(k));
	// The result inherits the possession tag of the ring it was created in.
	EXPECT_TRUE(tagged_key_possessed(k));
	// With KEY_PERM_UNDEF the mask follows from what the type can do: 3f with read, 3d for
	// test_noread, which lacks the 0x02 bit.
	EXPECT_EQ(tagged_key_ptr(k)->perm, 0x3f010000u) << "read and update";
	EXPECT_EQ(PTR_ERR(key_create(possessed(ring), "test", "d", "x", 1, KEY_PERM_UNDEF, 0)), -EEXIST);
	// The existing key is updated in place: same pointer, new length 4, still one link.
	tagged_key u = key_create_or_update(possessed(ring), "test", "d", "wxyz", 4, KEY_PERM_UNDEF, 0);
	ASSERT_FALSE(IS_ERR(u));
	EXPECT_EQ(tagged_key_ptr(u), tagged_key_ptr(k));
	EXPECT_EQ(tagged_key_ptr(u)->data_len, 4);
	EXPECT_EQ(keyring_link_count(ring), 1u);
	tagged_key n = key_create(possessed(ring), "test_noread", "n", "a", 1, KEY_PERM_UNDEF, 0);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(tagged_key_ptr(n)->perm, 0x3d010000u) << "update without read";
	EXPECT_EQ(PTR_ERR(key_create(possessed(ring), "nosuch", "d", "a", 1, KEY_PERM_UNDEF, 0)), -ENODEV);
	struct key *plain = test_key("plain");
	EXPECT_EQ(PTR_ERR(key_create(possessed(plain), "test", "d", "a", 1, KEY_PERM_UNDEF, 0)), -ENOTDIR);
	// k and u are the same key, but each call returned its own reference, so it is put twice.
	tagged_key_put(k), tagged_key_put(u), tagged_key_put(n);
	key_put(plain);
	key_put(ring);
}

TEST_F(keys, an_update_makes_a_negative_key_positive)
{
	struct key *ring = test_keyring("negring");
	struct key *k = test_key("neg");
	// The rejected key is linked into the ring as well, which is how the update below finds it.
	ASSERT_EQ(key_reject_and_link(k, 60, ENOKEY, ring, nullptr), 0);
	tagged_key u = key_create_or_update(possessed(ring), "test", "neg", "abcd", 4, KEY_PERM_UNDEF, 0);
	ASSERT_FALSE(IS_ERR(u));
	EXPECT_EQ(tagged_key_ptr(u), k);
	// The state goes from the error to 1 on the same key, so whoever holds it sees it become
	// usable.
	EXPECT_EQ(key_read_state(k), 1);
	tagged_key_put(u);
	key_put(k), key_put(ring);
}

TEST_F(keys, revoking_an_expired_key_keeps_its_expiry)
{
	struct key *k = test_key("old");
	key_set_timeout(k, 1);
	// The key expired 4 seconds before it is revoked. Revocation sets the expiry to now just when
	// that is earlier, so the collector's delay still counts from the first end.
	time64_t expiry = k->expiry;
	ktest_clock_advance_ns(5'000'000'000ULL);
	key_revoke(k);
	EXPECT_EQ(k->expiry, expiry);
	struct key *live = test_key("live");
	key_revoke(live);
	EXPECT_EQ(live->expiry, ktime_get_real_seconds()) << "the revocation time";
	key_put(k), key_put(live);
}

namespace {
// Compares the first three characters, so raw_data must hold a string of at least three for a
// prefix match.
bool match_prefix(const struct key *key, const struct key_match *match)
{
	return strncmp(key_description(key), (const char *)match->raw_data, 3) == 0;
}
} // namespace

TEST_F(keys, searches_pass_over_invalidated_keyrings)
{
	struct key *top = test_keyring("top3"), *inner = test_keyring("inner3");
	struct key *k = test_key("hidden", 0);
	ASSERT_EQ(key_link(top, inner), 0);
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, inner, nullptr), 0);
	tagged_key r = keyring_search(possessed(top), &key_type_test, "hidden", true);
	ASSERT_FALSE(IS_ERR(r));
	tagged_key_put(r);
	key_invalidate(inner);
	// The key itself is still valid, but the way to it leads through an invalidated keyring. The
	// search reports -EAGAIN, its answer when it found nothing.
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(top), &key_type_test, "hidden", true)), -EAGAIN);
	key_put(k), key_put(inner), key_put(top);
}

namespace {
int expiring_preparse(struct key_prep *prep)
{
	// The expiry is an absolute time, not a timeout, and instantiation copies it to the key.
	prep->expiry = ktime_get_real_seconds() + 100;
	return 0;
}
} // namespace

TEST_F(keys, a_type_may_give_its_keys_an_expiry)
{
	// Static because the key points to its type until the collector has freed it; the drain at the
	// end makes that happen within the test.
	static struct key_type expiring = key_type_test;
	expiring.name = "expiring";
	expiring.preparse = expiring_preparse;
	struct key *k = key_alloc(&expiring, "e", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr);
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	EXPECT_EQ(k->expiry, ktime_get_real_seconds() + 100);
	key_put(k);
	keys_drain();
}

TEST_F(keys, many_nested_keyrings_are_all_searched)
{
	// Enough keyrings under slot 0 for nodes below nodes.
	struct key *top = test_keyring("crowd", 0);
	// The vector named keys hides the fixture alias of the same name inside this test.
	std::vector<struct key *> rings, keys;
	char name[24];
	for (int i = 0; i < 200; i++) {
		snprintf(name, sizeof(name), "ring%03d", i);
		struct key *r = test_keyring(name, 0);
		ASSERT_EQ(key_link(top, r), 0);
		snprintf(name, sizeof(name), "in%03d", i);
		struct key *k = test_key(name, 0);
		// Each key sits in a keyring of its own, so finding "in137" means visiting keyrings until
		// ring137 turns up; the name gives no hint as to which one holds it.
		ASSERT_EQ(key_instantiate_and_link(k, "v", 1, r, nullptr), 0);
		rings.push_back(r);
		keys.push_back(k);
	}
	for (int i = 0; i < 200; i++) {
		snprintf(name, sizeof(name), "in%03d", i);
		// The recursive flag is needed, as no key is linked in the top keyring itself.
		tagged_key f = keyring_search(possessed(top), &key_type_test, name, true);
		ASSERT_FALSE(IS_ERR(f)) << name;
		EXPECT_EQ(tagged_key_ptr(f), keys[i]);
		tagged_key_put(f);
	}
	for (auto *k : keys)
		key_put(k);
	for (auto *r : rings)
		key_put(r);
	key_put(top);
}

TEST_F(keys, waiting_reports_what_the_key_became)
{
	struct key *k = test_key("w");
	key_revoke(k);
	// None of these keys is under construction, so the calls return at once with what became of
	// the key: revoked, the error it was rejected with, or 0.
	EXPECT_EQ(wait_for_key_construction(k, true), -EKEYREVOKED);
	struct key *n = test_key("wn");
	ASSERT_EQ(key_reject_and_link(n, 60, EKEYREJECTED, nullptr, nullptr), 0);
	EXPECT_EQ(wait_for_key_construction(n, false), -EKEYREJECTED);
	struct key *p = test_key("wp");
	ASSERT_EQ(key_instantiate_and_link(p, "v", 1, nullptr, nullptr), 0);
	EXPECT_EQ(wait_for_key_construction(p, false), 0);
	key_put(k), key_put(n), key_put(p);
}

TEST_F(keys, updating_a_key_under_construction_waits_for_it)
{
	struct key *ring = test_keyring("ucring", 0);
	struct key *k = test_key("uc", 0);
	// The flag is set by hand so that the updater finds a key that is still being built.
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &k->flags);
	ASSERT_EQ(key_link(ring, k), 0);
	// The task writes this through a captured reference, so it must outlive the task; the test
	// reads it after the task has ended.
	tagged_key result = nullptr;
	struct task_struct *t = spawn("updater", [&] {
		result = key_create_or_update(possessed(ring), "test", "uc", "abcdef", 6, KEY_PERM_UNDEF, 0);
	});
	EXPECT_FALSE(ktest_task_done(t));
	// Instantiation clears the construction flag and wakes the updater, which then runs its update
	// when the tasks are run.
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ASSERT_FALSE(IS_ERR_OR_NULL(result));
	EXPECT_EQ(tagged_key_ptr(result), k);
	// 6 is the length of the update, 1 that of the first payload: the update was applied after the
	// instantiation and not lost.
	EXPECT_EQ(k->data_len, 6) << "updated once built";
	tagged_key_put(result);
	key_put(k), key_put(ring);
}

TEST_F(keys, an_iterating_search_tests_every_link)
{
	struct key *ring = test_keyring("iter"), *inner = test_keyring("inner2");
	struct key *k = test_key("abcdef", 0);
	ASSERT_EQ(key_link(ring, inner), 0);
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, inner, nullptr), 0);
	// The context is filled in by hand with no description, because match_prefix decides. ITERATE
	// makes the search test each link instead of going to the slot that a hash names.
	struct key_search_context ctx = {};
	ctx.index_key.type = &key_type_test;
	ctx.cred = current_cred();
	ctx.match.cmp = match_prefix;
	ctx.match.raw_data = "abc";
	ctx.match.lookup_kind = KEY_LOOKUP_ITERATE;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK | KEY_SEARCH_RECURSE;
	// keyring_search_in runs under the RCU read lock, which the caller holds. The key it returns
	// has its own reference and stays valid after the unlock.
	rcu_read_lock();
	tagged_key r = keyring_search_in(possessed(ring), &ctx);
	rcu_read_unlock();
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(tagged_key_ptr(r), k);
	tagged_key_put(r);
	ctx.match.raw_data = "xyz";
	rcu_read_lock();
	EXPECT_EQ(PTR_ERR(keyring_search_in(possessed(ring), &ctx)), -EAGAIN);
	rcu_read_unlock();
	key_put(k), key_put(inner), key_put(ring);
}

TEST_F(keys, a_duplicate_type_name_is_refused)
{
	struct key_type dup = key_type_test;
	// The copy carries the list node of a registered type; it is cleared before the copy is
	// offered to the registry.
	dup.link = {};
	EXPECT_EQ(register_key_type(&dup), -EEXIST);
	EXPECT_EQ(key_type_find("test"), &key_type_test);
	// A successful find must be paired with a release; the failed one after it needs none.
	key_type_release(&key_type_test);
	EXPECT_EQ(PTR_ERR(key_type_find("nosuch")), -ENOKEY);
}

TEST_F(keys, revoked_and_invalidated_keys_are_refused_by_validation)
{
	struct key *k = test_key("v");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(key_validate(k), 0);
	key_set_timeout(k, 5);
	// Exactly 5 seconds pass, and an expiry equal to now counts as expired.
	ktest_clock_advance_ns(5'000'000'000ULL);
	EXPECT_EQ(key_validate(k), -EKEYEXPIRED);
	// A timeout of 0 removes the expiry. In key_reject_and_link, 0 means to expire at once.
	key_set_timeout(k, 0);
	EXPECT_EQ(k->expiry, KEY_EXPIRY_NEVER);
	key_revoke(k);
	// Revoking also sets the expiry to now, so both conditions hold here, and revocation is the
	// one reported. Invalidation in turn takes precedence over revocation.
	EXPECT_EQ(key_validate(k), -EKEYREVOKED);
	key_invalidate(k);
	EXPECT_EQ(key_validate(k), -ENOKEY);
	key_put(k);
}

// ---- Index keys ----------------------------------------------------------------------------

TEST_F(keys, the_index_hash_follows_the_fold)
{
	struct {
		const char *desc;
		u32 hash;
	} cases[] = {
		{"a", 0x7011baa5},
		{"zelvo:t", 0x3ba6646c},
		{"hello world!", 0x4dddbfec},
		{"_uid_ses.0", 0xe962798a},
		// Its fold ends in four zero bits: 0x4874f350 becomes ...355.
		{"k15", 0x4874f355},
	};
	for (auto &c : cases) {
		struct key_index ik = {};
		// The hash mixes in the type and domain addresses as numbers. Fixed values make the result
		// the same in each run, and the hash does not follow them.
		ik.type = (struct key_type *)0x12345678;
		ik.domain_tag = (struct key_tag *)0x9abcdef0;
		ik.description = c.desc;
		// The caller puts the length here and the hashing adds the first characters above it:
		// afterwards the low 16 bits still hold the length and the top byte holds the first
		// character.
		ik.prefix = (u32)strlen(c.desc);
		keyring_index_hash(&ik);
		EXPECT_EQ(ik.hash, c.hash) << c.desc;
		EXPECT_EQ(ik.prefix & 0xffff, strlen(c.desc));
		EXPECT_EQ(ik.prefix >> 24, (u8)c.desc[0]);
	}
	// Keyrings always end in four zero bits, other keys never.
	for (const char *d : {"a", "zelvo:t", "hello world!", "_uid_ses.0", "k15"}) {
		struct key_index ring = {}, plain = {};
		ring.type = &key_type_keyring;
		plain.type = &key_type_test;
		ring.description = plain.description = d;
		ring.prefix = plain.prefix = (u32)strlen(d);
		keyring_index_hash(&ring);
		keyring_index_hash(&plain);
		// Zero low bits put all keyrings under one slot at the root of the tree, so a recursive
		// search finds nested keyrings without looking through the other keys.
		EXPECT_EQ(ring.hash & 15, 0u) << d;
		EXPECT_NE(plain.hash & 15, 0u) << d;
		// No domain was given, and hashing filled in the default one.
		EXPECT_EQ(ring.domain_tag, &key_default_domain_tag);
	}
}

TEST_F(keys, index_chunks_and_differences_agree)
{
	struct key_index a = {}, b = {};
	a.type = b.type = &key_type_test;
	a.description = "abcdefghij";
	b.description = "abcdefgXij";
	a.prefix = b.prefix = 10;
	keyring_index_hash(&a);
	b.hash = a.hash;
	keyring_index_hash(&b);
	// The different descriptions gave different hashes, which would be reported first. With equal
	// hashes the comparison has to go on to the text.
	b.hash = a.hash; // force the difference into the description
	// Bytes 2-5 in chunk 4, 6-9 in chunk 5.
	EXPECT_EQ(keyring_index_chunk(&a, 4 * 32), 0x63646566ul);
	// Characters are packed with the first one highest: g, h, i, j are 0x67, 0x68, 0x69, 0x6a.
	EXPECT_EQ(keyring_index_chunk(&a, 5 * 32), 0x6768696aul);
	EXPECT_EQ(keyring_index_chunk(&a, 6 * 32), 0ul) << "past the end";
	// The strings differ at byte 7, h (0x68) against X (0x58). Byte 7 lies in chunk 5, so the
	// reported bit must fall within 160 to 191.
	int bit = keyring_index_diff(&a, &b);
	ASSERT_GE(bit, 5 * 32);
	ASSERT_LT(bit, 6 * 32);
	unsigned long ca = keyring_index_chunk(&a, bit), cb = keyring_index_chunk(&b, bit);
	// The tree picks slots from the chunks and splits nodes at the reported bit. If the two
	// disagreed, two different keys could end up in the same slot at the split.
	EXPECT_TRUE(((ca ^ cb) >> (bit % 32)) & 1) << "the reported bit differs in the chunks";
	EXPECT_EQ(keyring_index_diff(&a, &a), -1);
	// A short description reads nothing past its end.
	struct key_index s = {};
	s.type = &key_type_test;
	s.description = "xyz";
	s.prefix = 3;
	keyring_index_hash(&s);
	// Just byte 2, z (0x7a), is left for this chunk; it goes in the highest place and the rest is
	// zero.
	EXPECT_EQ(keyring_index_chunk(&s, 4 * 32), 0x7a000000ul);
}

// ---- Keyrings ---------------------------------------------------------------------------------

TEST_F(keys, links_that_would_make_a_cycle_or_nest_too_deep_are_refused)
{
	struct key *top = test_keyring("top"), *mid = test_keyring("mid");
	ASSERT_FALSE(IS_ERR(top) || IS_ERR(mid));
	// A keyring cannot hold itself, the shortest possible cycle.
	EXPECT_EQ(key_link(top, top), -EDEADLK);
	ASSERT_EQ(key_link(top, mid), 0);
	EXPECT_EQ(key_link(mid, top), -EDEADLK) << "top already holds mid";
	// A chain of seven keyrings below the one linked is too deep.
	std::vector<struct key *> chain;
	char name[8];
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof(name), "c%d", i);
		chain.push_back(test_keyring(name));
		if (i)
			ASSERT_EQ(key_link(chain[i - 1], chain[i]), 0) << i;
	}
	struct key *host = test_keyring("host");
	// c1 has c2 to c7 below it, six levels, and may be linked. c0 has one more, c1 to c7, and is
	// refused.
	EXPECT_EQ(key_link(host, chain[1]), 0) << "six levels below";
	EXPECT_EQ(key_link(host, chain[0]), -ELOOP) << "seven levels below";
	// The refused link must leave the host as it was, with c1 alone.
	EXPECT_EQ(keyring_link_count(host), 1u);
	for (auto *k : chain)
		key_put(k);
	key_put(host), key_put(mid), key_put(top);
}

TEST_F(keys, link_quota_replacement_move_unlink_and_read)
{
	struct key *ring = test_keyring("r"), *other = test_keyring("o");
	// k1 and k2 have the same type and description and so the same index key: a keyring can hold
	// one of them at a time.
	struct key *k1 = test_key("same"), *k2 = test_key("same"), *k3 = test_key("three");
	ASSERT_FALSE(IS_ERR(ring) || IS_ERR(other) || IS_ERR(k1) || IS_ERR(k2) || IS_ERR(k3));
	ASSERT_EQ(key_link(ring, k1), 0);
	// Each link takes 4 bytes of the keyring's length, the size of a serial.
	EXPECT_EQ(ring->data_len, 4);
	ASSERT_EQ(key_link(ring, k2), 0) << "same index key: replaces k1";
	EXPECT_EQ(ring->data_len, 4) << "a replacing link charges nothing";
	EXPECT_EQ(keyring_link_count(ring), 1u);
	tagged_key found = keyring_find_exact(possessed(ring), &k1->index_key);
	EXPECT_EQ(tagged_key_ptr(found), k2);
	tagged_key_put(found);

	ASSERT_EQ(key_link(other, k1), 0);
	EXPECT_EQ(key_move(k1, other, ring, KEY_MOVE_EXCLUSIVE), -EEXIST);
	EXPECT_EQ(keyring_link_count(other), 1u);
	// Without the exclusive flag the move replaces k2 in ring and removes the link from other, so
	// ring still has one link.
	EXPECT_EQ(key_move(k1, other, ring, 0), 0);
	EXPECT_EQ(keyring_link_count(other), 0u);
	EXPECT_EQ(other->data_len, 0);
	EXPECT_EQ(key_unlink(other, k1), -ENOENT);
	EXPECT_EQ(key_unlink(k3, k1), -ENOTDIR);
	EXPECT_EQ(keyring_clear(k3), -ENOTDIR);
	EXPECT_EQ(key_link(k3, k1), -ENOTDIR);
	EXPECT_EQ(key_move(k1, k3, ring, 0), -ENOTDIR);

	ASSERT_EQ(key_link(ring, k3), 0);
	ASSERT_EQ(key_link(ring, other), 0);
	// Three links, k1, k3 and other, at 4 bytes each.
	EXPECT_EQ(ring->data_len, 12);
	key_serial_t serials[3] = {};
	// A buffer length that is not a multiple of 4 is refused. With 4 bytes one serial is written,
	// and the result is still 12, the size needed for all.
	EXPECT_EQ(key_type_of(ring)->read(ring, (char *)serials, 6), -EINVAL);
	EXPECT_EQ(key_type_of(ring)->read(ring, (char *)serials, 4), 12);
	// The order of the links depends on their hashes, so any of the three may come first.
	EXPECT_TRUE(serials[0] == k1->serial || serials[0] == k3->serial || serials[0] == other->serial);
	EXPECT_EQ(serials[1], 0) << "one serial fits";
	EXPECT_EQ(describe(ring), "r: 3");
	EXPECT_EQ(keyring_clear(ring), 0);
	EXPECT_EQ(ring->data_len, 0);
	EXPECT_EQ(describe(ring), "r: empty");
	for (auto *k : {ring, other, k1, k2, k3})
		key_put(k);
}

TEST_F(keys, restrictions_are_set_once_and_reject_links)
{
	struct key *ring = test_keyring("restricted"), *k = test_key("x");
	// Neither a type nor a restriction means that the keyring refuses all links from now on. It
	// cannot be replaced, hence -EEXIST for the second call.
	ASSERT_EQ(keyring_restrict(possessed(ring), nullptr, nullptr), 0);
	EXPECT_EQ(keyring_restrict(possessed(ring), nullptr, nullptr), -EEXIST);
	EXPECT_EQ(key_link(ring, k), -EPERM);
	EXPECT_EQ(ring->data_len, 0) << "the refused link gave its bytes back";
	EXPECT_EQ(keyring_restrict(possessed(k), nullptr, nullptr), -ENOTDIR);
	EXPECT_EQ(keyring_restrict(possessed(test_keyring("r2")), "test", ""), -ENOENT);
	// The restriction also covers the link that a rejection makes, so a negative key does not get
	// in either.
	EXPECT_EQ(key_reject_and_link(k, 1, ENOKEY, ring, nullptr), -EPERM);
	key_put(ring), key_put(k);
}

TEST_F(keys, named_keyrings_are_found_unless_dotted)
{
	struct key *named = test_keyring("findme"), *dotted = test_keyring(".hidden");
	struct key *f = keyring_find_named("findme", false);
	EXPECT_EQ(f, named);
	key_put(f);
	EXPECT_EQ(PTR_ERR(keyring_find_named(".hidden", false)), -ENOKEY);
	// With true, keyrings that are not marked as user keyrings are passed over, even when the name
	// matches.
	EXPECT_EQ(PTR_ERR(keyring_find_named("findme", true)), -ENOKEY) << "not a user keyring";
	EXPECT_EQ(PTR_ERR(keyring_find_named(nullptr, false)), -EINVAL);
	key_revoke(named);
	// Revoking takes the keyring out of the name lookup at once, although the test still holds it.
	EXPECT_EQ(PTR_ERR(keyring_find_named("findme", false)), -ENOKEY);
	key_put(named), key_put(dotted);
}

TEST_F(keys, keys_sharing_a_long_prefix_are_each_found)
{
	struct key *ring = test_keyring("many", 0);
	std::vector<struct key *> held;
	char desc[24];
	for (int i = 0; i < 300; i++) {
		// The descriptions share their first six characters and have the same length, so they are
		// told apart by their hash and last three digits. 300 of them need several layers of
		// nodes.
		snprintf(desc, sizeof(desc), "prefix%03d", i);
		struct key *k = test_key(desc, 0);
		ASSERT_FALSE(IS_ERR(k));
		ASSERT_EQ(key_instantiate_and_link(k, "v", 1, ring, nullptr), 0) << i;
		held.push_back(k);
	}
	EXPECT_EQ(keyring_link_count(ring), 300u);
	for (int i = 0; i < 300; i++) {
		snprintf(desc, sizeof(desc), "prefix%03d", i);
		tagged_key r = keyring_search(possessed(ring), &key_type_test, desc, false);
		ASSERT_FALSE(IS_ERR(r)) << desc;
		EXPECT_EQ(tagged_key_ptr(r), held[i]);
		tagged_key_put(r);
	}
	// A name of the same shape that was not added must miss, and not land on a neighbour.
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(ring), &key_type_test, "prefix300", false)), -EAGAIN);
	for (auto *k : held)
		key_put(k);
	key_put(ring);
}

TEST_F(keys, nested_searches_report_by_priority)
{
	struct key *top = test_keyring("top"), *inner = test_keyring("inner");
	struct key *neg = test_key("neg", 0), *pos = test_key("deep", 0);
	ASSERT_EQ(key_link(top, inner), 0);
	ASSERT_EQ(key_instantiate_and_link(pos, "v", 1, inner, nullptr), 0);
	ASSERT_EQ(key_reject_and_link(neg, 60, ENOKEY, inner, nullptr), 0);
	// Without recursion the inner keyring is not entered, so there is nothing to report but
	// -EAGAIN.
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(top), &key_type_test, "deep", false)), -EAGAIN);
	tagged_key r = keyring_search(possessed(top), &key_type_test, "deep", true);
	EXPECT_EQ(tagged_key_ptr(r), pos);
	tagged_key_put(r);
	// A negative key is a better answer than nothing: its own error is returned. A revoked one,
	// below, is reported the same way.
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(top), &key_type_test, "neg", true)), -ENOKEY);
	key_revoke(pos);
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(top), &key_type_test, "deep", true)), -EKEYREVOKED);
	// Without search permission on the keyring as a non-possessor.
	top->perm = KEY_POS_ALL;
	become(1000, 1000);
	EXPECT_EQ(PTR_ERR(keyring_search(make_tagged_key(top, false), &key_type_test, "neg", true)), -EACCES);
	// Whether it is a keyring is checked before the permission: the key has no rights for this
	// caller either, yet the answer is -ENOTDIR.
	EXPECT_EQ(PTR_ERR(keyring_search(make_tagged_key(neg, false), &key_type_test, "neg", true)), -ENOTDIR);
	for (auto *k : {top, inner, neg, pos})
		key_put(k);
}

// ---- Permissions and lookups -----------------------------------------------------------------

TEST_F(keys, permission_bytes_by_owner_group_other_and_possession)
{
	struct key *k = test_key("perm", 1000);
	// The caller is uid 1001 in group 2000, so a key of uid 1000 can match by its group or not at
	// all.
	become(1001, 2000);
	struct {
		kuid_t uid;
		kgid_t gid;
		u32 perm;
		bool possessed;
		int want;
	} cases[] = {
		{1001, 5, 0x00010000, false, 0},	   // owner byte
		{1000, 2000, 0x00000100, false, 0},	   // group byte, fsgid
		{1000, 2000, 0x00010001, false, 0},	   // group byte empty: the other byte applies
		{1000, 2000, 0x00010000, false, -EACCES},  // ... and grants nothing here
		{1000, 2001, 0x00000001, false, 0},	   // other byte
		{1000, INVALID_GID, 0x0000ff00, false, -EACCES}, // no group never grants the group byte
		{1000, 2001, 0x01000000, true, 0},	   // possessor byte
		{1000, 2001, 0x01000000, false, -EACCES},
	};
	for (auto &c : cases) {
		// The fields are written directly, which lets one key stand for all cases without going
		// through chown and setperm.
		k->uid = c.uid, k->gid = c.gid, k->perm = c.perm;
		EXPECT_EQ(key_task_permission(make_tagged_key(k, c.possessed), current_cred(), KEY_NEED_VIEW), c.want)
			<< std::hex << c.perm;
	}
	k->perm = 0;
	// KEY_NEED_UNLINK asks nothing of the key itself, so even an empty mask passes.
	EXPECT_EQ(key_task_permission(make_tagged_key(k, false), current_cred(), KEY_NEED_UNLINK), 0);
	key_put(k);
}

TEST_F(keys, a_possessor_only_key_is_viewable_once_in_the_session_keyring)
{
	struct key *k = test_key("mine", 0, KEY_POS_ALL);
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	// Root owns the key, but the owner byte is empty and ownership alone gives no view.
	EXPECT_EQ(PTR_ERR(lookup_user_key(k->serial, 0, KEY_NEED_VIEW)), -EACCES);
	tagged_key ses = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	ASSERT_FALSE(IS_ERR(ses));
	ASSERT_EQ(key_link(tagged_key_ptr(ses), k), 0);
	// The same call succeeds now: the lookup finds the key from the session keyring, treats the
	// caller as its possessor and applies the top byte.
	tagged_key r = lookup_user_key(k->serial, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_TRUE(tagged_key_possessed(r));
	tagged_key_put(r);
	tagged_key_put(ses);
	key_put(k);
}

TEST_F(keys, special_ids)
{
	EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_GROUP_KEYRING, 0, KEY_NEED_VIEW)), -EINVAL);
	EXPECT_EQ(PTR_ERR(lookup_user_key(0, 0, KEY_NEED_VIEW)), -EINVAL);
	EXPECT_EQ(PTR_ERR(lookup_user_key(-9, 0, KEY_NEED_VIEW)), -EINVAL);
	// Thread and process keyrings are made on demand, and just when the create flag is given;
	// without it their absence is -ENOKEY. An id with no meaning, such as 0 or -9, is -EINVAL.
	EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_THREAD_KEYRING, 0, KEY_NEED_VIEW)), -ENOKEY);
	EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_AUTH_KEY, 0, KEY_NEED_VIEW)), -ENOKEY);
	EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_REQUESTOR_KEYRING, 0, KEY_NEED_VIEW)), -ENOKEY);
	tagged_key t = lookup_user_key(KEY_SPEC_THREAD_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(tagged_key_ptr(t), current_cred()->thread_keyring);
	EXPECT_STREQ(key_description(tagged_key_ptr(t)), "_tid");
	EXPECT_EQ(tagged_key_ptr(t)->perm, 0x3f010000u);
	tagged_key_put(t);
	tagged_key p = lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(key_description(tagged_key_ptr(p)), "_pid");
	tagged_key_put(p);
	// The user keyring is there without the create flag: looking it up is enough to make it.
	tagged_key u = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(u));
	EXPECT_STREQ(key_description(tagged_key_ptr(u)), "_uid.0");
	EXPECT_EQ(tagged_key_ptr(u)->perm, 0x1f3f0000u);
	tagged_key_put(u);
	EXPECT_EQ(PTR_ERR(lookup_user_key(0x7ffffffe, 0, KEY_NEED_VIEW)), -ENOKEY);
	EXPECT_EQ(PTR_ERR(lookup_user_key(1, 0, KEY_NEED_VIEW)), -ENOKEY) << "positive: a serial, none below 3";
}

TEST_F(keys, the_first_session_lookup_installs_the_user_session_keyring)
{
	// The new credentials have no session keyring, which the following lookup depends on.
	become(0, 0);
	// Without the create flag the task is given the user session keyring, which the user's tasks
	// share. With it, as below, the task gets an anonymous keyring of its own in its place.
	tagged_key s = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(s));
	EXPECT_STREQ(key_description(tagged_key_ptr(s)), "_uid_ses.0");
	EXPECT_EQ(current_cred()->session_keyring, tagged_key_ptr(s));
	EXPECT_TRUE(key_flag(tagged_key_ptr(s), KEY_FLAG_USER_KEYRING));
	tagged_key c = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_STREQ(key_description(tagged_key_ptr(c)), "_ses") << "create replaces a user keyring";
	EXPECT_EQ(tagged_key_ptr(c)->perm, 0x3f030000u);
	tagged_key_put(s), tagged_key_put(c);
}

TEST_F(keys, a_session_that_cannot_be_installed_is_no_key)
{
	become(0, 0);
	// Makes the user keyrings beforehand, so that the failure below falls on installing the
	// session and not on creating them.
	tagged_key u = lookup_user_key(KEY_SPEC_USER_SESSION_KEYRING, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(u));
	tagged_key_put(u);
	{
		auto fail = ScopedAllocFailure::all();
		// The failed installation is reported as a missing key, not as -ENOMEM, and the
		// credentials stay as they were.
		EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_VIEW)), -ENOKEY);
	}
	EXPECT_EQ(current_cred()->session_keyring, nullptr);
}

TEST_F(keys, a_fresh_task_with_create_gets_an_anonymous_session)
{
	become(0, 0);
	// With the flag given from the start, the user session keyring is not used as a step on the
	// way.
	tagged_key c = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_STREQ(key_description(tagged_key_ptr(c)), "_ses");
	tagged_key_put(c);
}

TEST_F(keys, joining_a_named_session_twice_gives_0)
{
	long serial = session_keyring_join("club");
	ASSERT_GT(serial, 0);
	EXPECT_EQ(current_cred()->session_keyring->serial, serial);
	EXPECT_EQ(current_cred()->session_keyring->perm, 0x3f130000u);
	// Joining the session the task is already in returns 0 and not the serial, so a caller cannot
	// take 0 for a failure.
	EXPECT_EQ(session_keyring_join("club"), 0);
	long anon = session_keyring_join(nullptr);
	EXPECT_GT(anon, 0);
	EXPECT_NE(anon, serial);
	// The owner may not search it as non-possessor: the name finds nothing.
	struct key *club = keyring_find_named("club", false);
	EXPECT_EQ(PTR_ERR(club), -ENOKEY);
}

TEST_F(keys, a_child_user_namespace_has_its_own_user_keyrings)
{
	tagged_key outer = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(outer));
	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	for (struct id_map *map : {&c->user_ns->uid_map, &c->user_ns->gid_map}) {
		// Maps all ids to themselves, so uid 0 stays uid 0 on both sides and the namespace is the
		// one thing that differs.
		map->extent[0] = {0, 0, 4294967295U};
		map->nr_extents = 1;
	}
	commit_creds(c);
	tagged_key inner = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(inner));
	EXPECT_NE(tagged_key_ptr(inner), tagged_key_ptr(outer));
	EXPECT_STREQ(key_description(tagged_key_ptr(inner)), "_uid.0");
	// Each namespace keeps its own register of user keyrings, so the same name "_uid.0" leads to
	// different keys.
	EXPECT_NE(current_user_ns()->user_keyring_register, init_user_ns.user_keyring_register);
	tagged_key_put(inner), tagged_key_put(outer);
}

TEST_F(keys, a_lookup_waits_for_construction_unless_partial)
{
	struct key *k = test_key("building", 0, KEY_POS_ALL | KEY_USR_ALL);
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &k->flags);
	// PARTIAL accepts a key that is still being built, so this returns instead of blocking the
	// test itself.
	tagged_key partial = lookup_user_key(k->serial, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	ASSERT_FALSE(IS_ERR(partial));
	tagged_key_put(partial);

	tagged_key waited = nullptr;
	struct task_struct *t = spawn("waiter", [&] { waited = lookup_user_key(k->serial, 0, KEY_NEED_VIEW); });
	EXPECT_FALSE(ktest_task_done(t)) << "blocked on the construction";
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(tagged_key_ptr(waited), k);
	tagged_key_put(waited);

	struct key *k2 = test_key("interrupted", 0, KEY_POS_ALL | KEY_USR_ALL);
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &k2->flags);
	tagged_key sig = nullptr;
	struct task_struct *s = spawn("signalled", [&] {
		// The signal is pending before the lookup begins, so the wait ends with -ERESTARTSYS and
		// the task finishes within spawn, although the key is never built.
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		sig = lookup_user_key(k2->serial, 0, KEY_NEED_VIEW);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	});
	ASSERT_TRUE(ktest_task_done(s));
	EXPECT_EQ(PTR_ERR(sig), -ERESTARTSYS);
	key_put(k), key_put(k2);
}

// ---- Collector ---------------------------------------------------------------------------------

TEST_F(keys, expired_links_stay_for_the_delay)
{
	struct key *ring = test_keyring("gc"), *k = test_key("exp");
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, ring, nullptr), 0);
	key_set_timeout(k, 10);
	// An expired key's link is kept for gc_delay seconds more, during which a search can still say
	// why the key is unusable. Here that is 10 + 300 = 310 seconds: at 309 the link stays, at 310
	// it goes.
	gc_delay = 300;
	ktest_clock_advance_ns(309'000'000'000ULL);
	// The clock was moved without running timers, so the scan is started by hand and the drain
	// carries it out.
	key_collector_scan_links();
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 1u) << "at now + 309";
	ktest_clock_advance_ns(1'000'000'000ULL);
	key_collector_scan_links();
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 0u) << "at now + 310";
	EXPECT_EQ(ring->data_len, 0);

	struct key *k2 = test_key("exp2");
	ASSERT_EQ(key_instantiate_and_link(k2, "v", 1, ring, nullptr), 0);
	key_set_timeout(k2, 10);
	// With no delay the link goes as soon as the expiry is reached, at exactly 10 seconds.
	gc_delay = 0;
	ktest_clock_advance_ns(10'000'000'000ULL);
	key_collector_scan_links();
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 0u);
	key_put(k), key_put(k2), key_put(ring);
}

TEST_F(keys, revoked_keys_leave_keyrings_after_the_delay)
{
	struct key *ring = test_keyring("gcr"), *k = test_key("rev");
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, ring, nullptr), 0);
	gc_delay = 60;
	key_revoke(k);
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 1u);
	EXPECT_EQ(PTR_ERR(keyring_search(possessed(ring), &key_type_test, "rev", false)), -EKEYREVOKED)
		<< "refused at once";
	// Ticks are used here, not the clock alone, because the collector's own timer must fire
	// without being asked.
	ktest_tick(59 * HZ);
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 1u);
	// The wheel may fire a timer this far out up to an eighth late.
	ktest_tick(10 * HZ);
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 0u) << "the collector's timer fired";
	key_put(k), key_put(ring);
}

TEST_F(keys, without_a_delay_a_revoked_key_leaves_at_once)
{
	struct key *ring = test_keyring("gc0"), *k = test_key("rev0");
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, ring, nullptr), 0);
	// Finishes earlier work first, so the removal below comes from the revocation under the new
	// delay.
	keys_drain();
	gc_delay = 0;
	key_revoke(k);
	keys_drain();
	EXPECT_EQ(keyring_link_count(ring), 0u);
	key_put(k), key_put(ring);
}

TEST_F(keys, freeing_returns_quota_and_counts)
{
	struct key *neg = test_key("n"), *blank = test_key("b");
	struct key_account *a = neg->user;
	// An extra reference: neg and blank are about to be freed, and the counters are read after
	// that.
	key_account_get(1000);
	// A rejected key counts as instantiated, so freeing it must take one off that count. Freeing
	// the blank key must not, or the count would drift below the truth.
	ASSERT_EQ(key_reject_and_link(neg, 60, ENOKEY, nullptr, nullptr), 0);
	int owned = atomic_read(&a->owned_keys), inst = atomic_read(&a->instantiated_keys);
	key_put(neg);
	keys_drain();
	EXPECT_EQ(atomic_read(&a->instantiated_keys), inst - 1);
	EXPECT_EQ(atomic_read(&a->owned_keys), owned - 1);
	key_put(blank);
	keys_drain();
	EXPECT_EQ(atomic_read(&a->instantiated_keys), inst - 1) << "an uninstantiated key was never counted";
	EXPECT_EQ(atomic_read(&a->owned_keys), owned - 2);
	EXPECT_EQ(a->charged_keys, 0);
	key_account_release(a);
}

namespace {
int reap_destroyed;
void reap_destroy(struct key *) { reap_destroyed++; }
int allow_all(struct key *, const struct key_type *, const union key_payload *, struct key *) { return 0; }
// Must be set before a keyring is restricted through the reap type, as the function below takes
// its reference from here.
struct key *restriction_holder;
struct link_restriction *reap_restriction(const char *)
{
	auto *r = (struct link_restriction *)kzalloc(sizeof(struct link_restriction), GFP_KERNEL);
	r->check = allow_all;
	// The restriction owns this reference. Whoever removes the restriction has to drop it, which
	// the test checks by the pointer going to null.
	r->key = key_get(restriction_holder);
	return r;
}
} // namespace

TEST_F(keys, unregistering_a_type_kills_its_keys)
{
	static struct key_type reap = key_type_test;
	reap.name = "reap";
	reap.destroy = reap_destroy;
	reap.link = {};
	ASSERT_EQ(register_key_type(&reap), 0);
	// Without keys the reap ends after one pass.
	struct task_struct *t = spawn("unreg", [&] { unregister_key_type(&reap); });
	unsigned int passes = 0;
	// The limit of 10 turns a collector that never finishes into a failed check instead of a hang.
	while (!ktest_task_done(t) && passes < 10) {
		passes += ktest_run_work();
		ktest_run_tasks();
	}
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(passes, 1u);

	// The node was used by the first registration and is cleared before the type is registered
	// again.
	reap.link = {};
	reap.lookup_restriction = reap_restriction;
	ASSERT_EQ(register_key_type(&reap), 0);
	struct key *ring = test_keyring("reapring");
	struct key *restricted = test_keyring("restricted_by_reap");
	restriction_holder = test_keyring("holder");
	ASSERT_EQ(keyring_restrict(possessed(restricted), "reap", "any"), 0);
	EXPECT_EQ(restricted->restriction->keytype, &reap);
	struct key *k = key_alloc(&reap, "r", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr);
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, ring, nullptr), 0);
	reap_destroyed = 0;
	t = spawn("unreg2", [&] { unregister_key_type(&reap); });
	for (int i = 0; i < 10 && !ktest_task_done(t); i++) {
		// Frees that wait for a grace period are let through before each round of work, so the
		// reap can go on.
		rcu_barrier();
		ktest_run_work();
		ktest_run_tasks();
	}
	ASSERT_TRUE(ktest_task_done(t));
	// The test still holds k, so the key outlives its type: it is switched to the dead type, loses
	// all permissions, and has its payload destroyed by the old type and then overwritten.
	EXPECT_EQ(key_type_of(k), &dead_key_type);
	EXPECT_TRUE(key_flag(k, KEY_FLAG_DEAD));
	EXPECT_EQ(k->perm, 0u);
	EXPECT_EQ(reap_destroyed, 1);
	EXPECT_EQ((unsigned long)k->payload.data[0], 0xbdbdbdbdul);
	EXPECT_EQ(keyring_link_count(ring), 0u) << "links to dead keys go";
	// The check belonged to the type that is going away. Refusing all links takes its place, so
	// the keyring does not become open to everything.
	EXPECT_EQ(restricted->restriction->check, link_restriction_reject_all) << "the dead type's check is gone";
	EXPECT_EQ(restricted->restriction->key, nullptr);
	EXPECT_EQ(restricted->restriction->keytype, nullptr);
	key_put(k), key_put(ring), key_put(restricted), key_put(restriction_holder);
	keys_drain();
	// Freeing the key now goes through the dead type, so the old destroy is not called again on a
	// payload that is already gone.
	EXPECT_EQ(reap_destroyed, 1) << "a dead key's payload is not destroyed twice";
}

TEST_F(keys, a_far_expiry_does_not_make_the_collector_spin)
{
	struct key *k = test_key("far");
	ASSERT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	// Finishes the work left by creating the key, so that the passes counted below are due to the
	// expiry.
	keys_drain();
	key_set_timeout(k, 400 * 86400);
	unsigned int passes = 0;
	for (int i = 0; i < 600; i++) {
		ktest_tick(HZ);
		// 600 seconds pass, one at a time. A collector that set its timer again at once for an
		// expiry 400 days away would run in nearly all of them; two passes at most are allowed.
		passes += ktest_run_work();
	}
	EXPECT_LE(passes, 2u);
	key_put(k);
}

TEST_F(keys, the_settings_are_bounded)
{
	char buf[16];
	size_t len;
	loff_t pos = 0;
	struct ctl_table &t = key_sysctls[0];
	// The entry is picked by position, and the name check catches a table whose order has changed.
	ASSERT_STREQ(t.procname, "maxkeys");
	buf[0] = '0', buf[1] = 0;
	len = 1;
	// Writes "0", which is below the minimum. The old value, 200, must remain.
	EXPECT_EQ(proc_dointvec_minmax(&t, 1, buf, &len, &pos), -EINVAL);
	EXPECT_EQ(key_quota_maxkeys, 200u);
	unsigned int old = gc_delay;
	struct ctl_table &g = key_sysctls[4];
	ASSERT_STREQ(g.procname, "gc_delay");
	buf[0] = '0', buf[1] = 0;
	// The handler moves len and pos on as it consumes input, so both are set again before the
	// second write.
	len = 1;
	pos = 0;
	// Unlike the key limit, the delay may be 0, which the collector takes as removal without
	// waiting.
	EXPECT_EQ(proc_dointvec_minmax(&g, 1, buf, &len, &pos), 0);
	EXPECT_EQ(gc_delay, 0u);
	gc_delay = old;
}
