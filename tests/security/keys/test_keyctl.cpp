// Keys for programs: the "user" and "logon" types, the /proc files, the
// system calls over simulated user memory, and key construction.
#include "keys_env.h"
#include <uapi/keyctl.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/bitops.h>
#include <zelvo/uaccess.h>
#include <zelvo/completion.h>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// The tests share fixed slots in user memory: 0x100, 0x200 and 0x300 for strings, 0x3000 for
// results, 0x5000 and 0x10000 for payloads. Two arguments of one call need different slots, or the
// later copy overwrites the earlier one.
unsigned long uaddr(unsigned long off) { return HOST_USER_START + off; }
template <typename T> T *uptr(unsigned long off) { return (T *)uaddr(off); }
// A string placed in user memory.
const char *ustr(unsigned long off, const char *s)
{
	// The terminator is copied too, so a short string written over a longer one in the same slot
	// still ends in the right place.
	memcpy(uptr<char>(off), s, strlen(s) + 1);
	return uptr<const char>(off);
}

// Null pointers pass through as null, which lets a test check how the call treats a missing
// description. Anything else is first copied into user memory, because key_add_key takes user
// addresses.
long add_key(const char *type, const char *desc, const void *payload, size_t plen, key_serial_t ring)
{
	// memcpy returns its destination, so the call gets the user copy and not the caller's buffer.
	// C++ leaves the order of these copies open, which does no harm as the three slots do not
	// overlap.
	return key_add_key(type ? ustr(0x100, type) : nullptr, desc ? ustr(0x200, desc) : nullptr,
			   payload ? memcpy(uptr<char>(0x10000), payload, plen) : nullptr, plen, ring);
}

// Signed ids and -1 convert to unsigned long by sign extension, so KEY_SPEC_ values can be passed
// as they are. Arguments left out are 0.
long keyctl(int cmd, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
	return key_keyctl(cmd, a2, a3, a4, a5);
}

// Every line of a listing, as its seq_file operations give it to the current task.
std::vector<std::string> listing(const struct seq_operations *ops)
{
	std::vector<std::string> lines;
	// One buffer serves all records. It is static to keep 8 KiB off the stack, and the lines are
	// copied out of it before it is used again.
	static char buf[8192];
	struct seq_file m = {};
	loff_t pos = 0;

	m.buf = buf;
	m.size = sizeof(buf);
	for (void *v = ops->start(&m, &pos); v; v = ops->next(&m, v, &pos)) {
		// Rewinding before show makes each record start at the front of the buffer, so one vector
		// element holds one record. A record for which show writes nothing leaves count at 0 and
		// adds no element.
		m.count = 0;
		ops->show(&m, v);
		if (m.count)
			lines.emplace_back(buf, m.count);
	}
	// stop is called even when start returned nothing, as the seq_file protocol pairs it with
	// start in both cases.
	ops->stop(&m, nullptr);
	return lines;
}

std::string proc_line(key_serial_t serial)
{
	char want[16];
	// Eight zero-padded hex digits and a space: serial 0x2a gives "0000002a ". The match is made
	// at the start of the line, and the flags column therefore begins at offset 9.
	snprintf(want, sizeof(want), "%08x ", serial);
	for (auto &l : listing(key_proc_keys_ops))
		if (l.rfind(want, 0) == 0)
			return l;
	// Empty stands both for a serial that does not exist and for a key the current task may not
	// see; the namespace test relies on the second.
	return "";
}

std::string expiry_text(time64_t expiry, time64_t now)
{
	char buf[16];
	key_proc_expiry_text(expiry, now, buf, sizeof(buf));
	return buf;
}

} // namespace

class keyctl_test : public KeysTest {
protected:
	void SetUp() override
	{
		KeysTest::SetUp();
		// Runs before each test, since the helpers reuse the same slots from test to test.
		host_user_reset();
	}
};

// ---- Types and files ------------------------------------------------------------------------

TEST_F(keyctl_test, user_payload_limits_and_quota)
{
	static char big[32768];
	memset(big, 'x', sizeof(big));
	// Run as uid 0, whose byte quota is far above this size, so -EINVAL comes from the length
	// rule: 32767 bytes is the most a new key takes.
	EXPECT_EQ(add_key("user", "big", big, 32768, KEY_SPEC_SESSION_KEYRING), -EINVAL);
	long root = add_key("user", "big", big, 32767, KEY_SPEC_SESSION_KEYRING);
	EXPECT_GT(root, 0) << "uid 0's byte limit";
	become(1000, 1000);
	// 4 bytes of description, then the payload: over 20000.
	EXPECT_EQ(add_key("user", "big", big, 32767, KEY_SPEC_SESSION_KEYRING), -EDQUOT);
	// 19000 + 4 = 19004 stays below 20000. It also shows that the refused key left no charge
	// behind, as 32771 bytes still on the account would make this fail too.
	EXPECT_GT(add_key("user", "big", big, 19000, KEY_SPEC_SESSION_KEYRING), 0);
}

TEST_F(keyctl_test, a_payload_that_cannot_be_kept_is_refused)
{
	// The session keyring is made before allocations start to fail, so the -ENOMEM below belongs
	// to the new key and not to the keyring.
	tagged_key ses = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	ASSERT_FALSE(IS_ERR(ses));
	struct key_account *a = key_account_get(0);
	int keys_before = a->charged_keys;
	{
		// The block limits the failure to the one call; allocation works again by the time the
		// counters are checked and the references dropped.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(key_create_or_update(ses, "user", "nomem", "abc", 3, KEY_PERM_UNDEF, 0), ERR_PTR(-ENOMEM));
	}
	EXPECT_EQ(a->charged_keys, keys_before) << "nothing charged";
	key_account_release(a);
	tagged_key_put(ses);
}

TEST_F(keyctl_test, logon_descriptions_and_no_read)
{
	struct {
		const char *desc;
		bool ok;
	} cases[] = {{"a:b", true}, {"ab", false}, {":b", false}, {"a:", true}};
	// A logon description needs a colon with at least one character before it. "a:" passes because
	// the part after the colon may be empty, while ":b" has nothing in front and "ab" has no
	// colon.
	for (auto &c : cases) {
		long r = add_key("logon", c.desc, "secret", 6, KEY_SPEC_SESSION_KEYRING);
		if (c.ok)
			EXPECT_GT(r, 0) << c.desc;
		else
			EXPECT_EQ(r, -EINVAL) << c.desc;
	}
	long k = add_key("logon", "svc:x", "secret", 6, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(k, 0);
	// The key is in the session keyring and so possessed, yet reading fails with -EOPNOTSUPP and
	// not -EACCES: the type offers no read at all.
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 64), -EOPNOTSUPP);
	char desc[64] = {};
	ASSERT_GT(keyctl(KEYCTL_DESCRIBE, k, uaddr(0x3000), 64), 0);
	// 63 bytes go into a zeroed buffer of 64, so the text is terminated whatever the call wrote.
	memcpy(desc, uptr<char>(0x3000), 63);
	// The possessor byte is 3d where a "user" key has 3f: the missing 0x02 is the read bit, left
	// out because the type cannot be read.
	EXPECT_STREQ(desc, "logon;0;0;3d010000;svc:x");
}

TEST_F(keyctl_test, update_replaces_the_payload_and_clears_a_timeout)
{
	long k = add_key("user", "upd", "one", 3, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(k, 0);
	EXPECT_EQ(keyctl(KEYCTL_SET_TIMEOUT, k, 100), 0);
	// 100 seconds shows as 1m, since the listing cuts down to whole units.
	EXPECT_NE(proc_line(k).find(" 1m "), std::string::npos) << proc_line(k);
	memcpy(uptr<char>(0x5000), "second", 6);
	EXPECT_EQ(keyctl(KEYCTL_UPDATE, k, uaddr(0x5000), 6), 0);
	// The update removed the expiry: the column reads perm where it read 1m before.
	EXPECT_NE(proc_line(k).find(" perm "), std::string::npos) << proc_line(k);
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 64), 6);
	EXPECT_EQ(memcmp(uptr<char>(0x3000), "second", 6), 0);
	// An update takes at most 4096 bytes, although add_key accepts up to 32767 for the same type.
	EXPECT_EQ(keyctl(KEYCTL_UPDATE, k, uaddr(0x5000), 4097), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_UPDATE, k, uaddr(0x5000), 4096), 0);
	keys_drain();
}

// The text is the largest unit that fits, rounded down: 90 s is 1m, 3599 s is 59m, 86399 s is 23h
// and 604799 s is 6d. An expiry equal to now already counts as expired, so 0 gives expd and the
// last second shown is 1s.
TEST_F(keyctl_test, expiry_texts)
{
	struct {
		time64_t in;
		const char *text;
	} cases[] = {{59, "59s"}, {60, "1m"}, {90, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"},
		     {86400, "1d"}, {604799, "6d"}, {604800, "1w"}, {0, "expd"}, {-5, "expd"}};
	// Times are taken relative to 1000, so that the case of -5 is an ordinary past time, 995, and
	// not a negative one.
	for (auto &c : cases)
		EXPECT_EQ(expiry_text(1000 + c.in, 1000), c.text) << c.in;
	EXPECT_EQ(expiry_text(KEY_EXPIRY_NEVER, 1000), "perm");
}

TEST_F(keyctl_test, proc_keys_flags_and_namespaces)
{
	tagged_key ses = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	ASSERT_FALSE(IS_ERR(ses));
	// In 0x3f010000 the second byte gives the owner view, so root sees both keys by owning them,
	// whether or not they are linked.
	struct key *neg = key_alloc(&key_type_user, "neg", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
	struct key *pending = key_alloc(&key_type_user, "pend", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
	ASSERT_EQ(key_reject_and_link(neg, 60, ENOKEY, tagged_key_ptr(ses), nullptr), 0);
	// The flag is set by hand to imitate a key whose construction has begun; nothing here will
	// finish it, so the test must not wait on this key.
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &pending->flags);
	ASSERT_EQ(key_link(tagged_key_ptr(ses), pending), 0);
	std::string n = proc_line(neg->serial), p = proc_line(pending->serial);
	EXPECT_EQ(n.substr(9, 7), "I--Q-N-") << n;
	// Exactly 60 seconds remain, which reads 1m; one second later it would read 59s.
	EXPECT_NE(n.find(" 1m 3f010000     0     0 user      neg\n"), std::string::npos) << n;
	EXPECT_EQ(p.substr(9, 7), "---QU--") << p;
	// Owned by uid 1000, but the last byte, 01, gives view to everyone else, so root can see it
	// through that byte.
	struct key *other = key_alloc(&key_type_user, "theirs", 1000, 1000, current_cred(), 0x3f010101, 0, nullptr);
	ASSERT_FALSE(proc_line(other->serial).empty()) << "others' byte grants view";

	// A reader whose namespace maps only uid 1000 sees only its keys.
	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	// Inside id 0 stands for outside id 1000, for one id. Root's own id 0 has no mapping here,
	// which hides the keys it owns. The maps are filled in before commit_creds makes the namespace
	// current.
	c->user_ns->uid_map.extent[0] = {0, 1000, 1};
	c->user_ns->uid_map.nr_extents = 1;
	c->user_ns->gid_map.extent[0] = {0, 1000, 1};
	c->user_ns->gid_map.nr_extents = 1;
	commit_creds(c);
	EXPECT_TRUE(proc_line(neg->serial).empty());
	std::string mine = proc_line(other->serial);
	// The same key is now listed with owner and group 0, as the ids are translated for the reader.
	EXPECT_NE(mine.find(" 3f010101     0     0 user "), std::string::npos) << mine;
	// The per-user file is filtered the same way, so root's account is missing from it.
	for (auto &l : listing(key_proc_users_ops))
		EXPECT_EQ(l.rfind("    0: ", 0), 0u) << "only uid 1000, seen as 0: " << l;
	key_put(neg), key_put(pending), key_put(other);
	tagged_key_put(ses);
}

TEST_F(keyctl_test, key_users_lines)
{
	// Creating a key for uid 1000 makes sure that its account exists and has a line to show.
	struct key *k = key_alloc(&key_type_user, "u", 1000, 1000, current_cred(), 0, 0, nullptr);
	char want[2][96];
	for (kuid_t uid : {0u, 1000u}) {
		struct key_account *a = key_account_get(uid);
		// The lookup just above holds a reference of its own, so usage is printed less one: that
		// is the count once it has been released and the listing runs. The limits are 200 keys and
		// 20000 bytes for ordinary users, 1000000 and 25000000 for uid 0.
		snprintf(want[uid ? 1 : 0], sizeof(want[0]), "%5u: %5d %d/%d %d/%s %d/%s\n", uid,
			 refcount_read(&a->usage) - 1, atomic_read(&a->owned_keys), atomic_read(&a->instantiated_keys),
			 a->charged_keys, uid ? "200" : "1000000", a->charged_bytes, uid ? "20000" : "25000000");
		key_account_release(a);
	}
	auto lines = listing(key_proc_users_ops);
	EXPECT_NE(std::find(lines.begin(), lines.end(), want[0]), lines.end()) << want[0];
	EXPECT_NE(std::find(lines.begin(), lines.end(), want[1]), lines.end()) << want[1];
	key_put(k);
}

// ---- System calls --------------------------------------------------------------------------------

TEST_F(keyctl_test, add_key_argument_rules)
{
	// Descriptions of keyrings and names of types that begin with a dot are refused to user space
	// with -EPERM, without asking whether such a type exists.
	EXPECT_EQ(add_key("keyring", ".x", nullptr, 0, KEY_SPEC_SESSION_KEYRING), -EPERM);
	EXPECT_EQ(add_key(".dead", "x", "a", 1, KEY_SPEC_SESSION_KEYRING), -EPERM);
	EXPECT_EQ(add_key("", "x", "a", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL);
	// The type name must fit in 32 bytes with its terminator. 31 characters are copied and then
	// fail the type lookup with -ENODEV; 32 leave no room for the terminator and give -EINVAL.
	EXPECT_EQ(add_key("abcdefghijabcdefghijabcdefghijab", "x", "a", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL)
		<< "32 characters";
	EXPECT_EQ(add_key("abcdefghijabcdefghijabcdefghija", "x", "a", 1, KEY_SPEC_SESSION_KEYRING), -ENODEV)
		<< "31 characters: copied, no such type";
	for (const char *type : {"user", "logon", "keyring"}) {
		// A keyring with a payload fails with -EINVAL as well, so it gets none here; otherwise the
		// check could not tell a bad description from a bad payload.
		const void *payload = strcmp(type, "keyring") ? "a" : nullptr;
		size_t plen = payload ? 1 : 0;
		EXPECT_EQ(add_key(type, "", payload, plen, KEY_SPEC_SESSION_KEYRING), -EINVAL) << type;
		EXPECT_EQ(add_key(type, nullptr, payload, plen, KEY_SPEC_SESSION_KEYRING), -EINVAL) << type;
	}
	EXPECT_EQ(key_add_key(ustr(0x100, "user"), ustr(0x200, "x"), uptr<char>(0), 1048576,
			      KEY_SPEC_SESSION_KEYRING),
		  -EINVAL);
	// TASK_SIZE is the first address past user space, so the description cannot be copied in.
	EXPECT_EQ(key_add_key(ustr(0x100, "user"), (const char *)TASK_SIZE, "a", 1, KEY_SPEC_SESSION_KEYRING), -EFAULT);
	long ring = add_key("keyring", "sub", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
	EXPECT_GT(ring, 0);
	EXPECT_EQ(add_key("keyring", "sub2", "x", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL) << "a keyring takes no payload";
}

TEST_F(keyctl_test, revoking_needs_write_or_set_attribute)
{
	long k = add_key("user", "zelvo:rv", "v", 1, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(k, 0);
	// 0x29 is 0x01 view, 0x08 search and 0x20 set attribute. Without write, it is the set
	// attribute bit that lets the revocation through.
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k, 0x29000000), 0) << "possessor view, search, set attribute";
	EXPECT_EQ(keyctl(KEYCTL_REVOKE, k), 0);
	long k2 = add_key("user", "zelvo:rv2", "v", 1, KEY_SPEC_SESSION_KEYRING);
	// The same mask without 0x20, and now revoking is refused.
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k2, 0x09000000), 0);
	EXPECT_EQ(keyctl(KEYCTL_REVOKE, k2), -EACCES);
	// A kept key is never revoked.
	struct key *kept = key_lookup_serial((key_serial_t)k2);
	// Written straight into the key, so that permission is no longer what stops the revocation and
	// -EPERM can only come from the keep flag.
	kept->perm = 0x3f010000;
	set_bit(KEY_FLAG_KEEP, &kept->flags);
	EXPECT_EQ(keyctl(KEYCTL_REVOKE, k2), -EPERM);
	EXPECT_FALSE(key_flag(kept, KEY_FLAG_REVOKED));
	clear_bit(KEY_FLAG_KEEP, &kept->flags);
	key_put(kept);
	keys_drain();
}

TEST_F(keyctl_test, describe_and_read)
{
	long k = add_key("user", "zelvo:d", "hello", 5, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(k, 0);
	// 25 characters and the terminator make 26, which is the length that DESCRIBE returns whether
	// or not the buffer is large enough.
	const size_t full = strlen("user;0;0;3f010000;zelvo:d") + 1;
	memset(uptr<char>(0x3000), '#', 64);
	EXPECT_EQ(keyctl(KEYCTL_DESCRIBE, k, uaddr(0x3000), full - 1), (long)full);
	EXPECT_EQ(*uptr<char>(0x3000), '#') << "a short buffer gets nothing";
	EXPECT_EQ(keyctl(KEYCTL_DESCRIBE, k, uaddr(0x3000), full), (long)full);
	EXPECT_STREQ(uptr<char>(0x3000), "user;0;0;3f010000;zelvo:d");

	// With no buffer the call just reports the length, so a caller can ask for the size first and
	// then read.
	EXPECT_EQ(keyctl(KEYCTL_READ, k, 0, 0), 5);
	memset(uptr<char>(0x3000), '#', 64);
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 3), 5) << "the whole length, nothing copied";
	EXPECT_EQ(*uptr<char>(0x3000), '#');
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 5000), 5) << "past the working size";
	EXPECT_EQ(memcmp(uptr<char>(0x3000), "hello", 5), 0);

	long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
	ASSERT_GT(ses, 0);
	// A keyring is read as an array of 4-byte serials, and a buffer that cannot hold one is an
	// error. A "user" key with a short buffer reports its full length instead.
	EXPECT_EQ(keyctl(KEYCTL_READ, ses, uaddr(0x3000), 3), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_READ, ses, uaddr(0x3000), 4), 4);
	EXPECT_EQ(*uptr<key_serial_t>(0x3000), (key_serial_t)k);
	EXPECT_EQ(keyctl(KEYCTL_READ, 0x7ffffffe, uaddr(0x3000), 4), -ENOKEY);

	// Possessed without the read bit still reads; not possessed it does not.
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k, 0x3d000000), 0);
	// 0x3d lacks the read bit 0x02. The read passes because the key can be found from the session
	// keyring and still grants search to its possessor.
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 64), 5);
	// Each byte of the mask has six valid bits, 0x3f. Here 0x80, and 0x40 on the next line, fall
	// outside them and the whole mask is refused.
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k, 0x80), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k, 0x3f000040), -EINVAL);
}

TEST_F(keyctl_test, command_table)
{
	EXPECT_EQ(keyctl(22), -EOPNOTSUPP);
	EXPECT_EQ(keyctl(23), -EOPNOTSUPP);
	EXPECT_EQ(keyctl(32), -EOPNOTSUPP);
	EXPECT_EQ(keyctl(-1), -EOPNOTSUPP);
	// The argument that must be 0 is checked first: with 0 the command reports that it is
	// unsupported, with 1 the call is simply invalid.
	EXPECT_EQ(keyctl(KEYCTL_PKEY_QUERY, 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(keyctl(KEYCTL_PKEY_QUERY, 1, 1), -EINVAL);

	memset(uptr<char>(0x3000), '#', 16);
	// The result is the 2 bytes there are to give, not the 8 asked for. The rest of the 8 is
	// zeroed, and the ninth byte keeps its '#', so nothing is written past the buffer.
	EXPECT_EQ(keyctl(KEYCTL_CAPABILITIES, uaddr(0x3000), 8), 2);
	const unsigned char want[9] = {0xe1, 0x03, 0, 0, 0, 0, 0, 0, '#'};
	EXPECT_EQ(memcmp(uptr<char>(0x3000), want, 9), 0);
	memset(uptr<char>(0x3000), '#', 16);
	// A buffer of 1 gets the first byte, and the result is still 2, which tells the caller that
	// there is more.
	EXPECT_EQ(keyctl(KEYCTL_CAPABILITIES, uaddr(0x3000), 1), 2);
	EXPECT_EQ(*uptr<unsigned char>(0x3000), 0xe1);
	EXPECT_EQ(*uptr<char>(0x3001), '#');

	// Each call returns the setting in force before it, and -1 asks without changing it. Traced: 0
	// at first; 6 and 8 are refused and change nothing; 1 returns 0; 7 returns 1; -1 returns 7;
	// the last call returns 7 and restores 0.
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, (unsigned long)-1), 0);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 6), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 8), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 1), 0);
	// Choosing the thread keyring as the destination creates it at once.
	EXPECT_NE(current_cred()->thread_keyring, nullptr);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 7), 1);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, (unsigned long)-1), 7);
	EXPECT_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 0), 7);

	// The error to reject with must lie in 1 to 4094, so 0, 4095 and 512 look alike from outside;
	// 512 is refused although it is in that span.
	EXPECT_EQ(keyctl(KEYCTL_REJECT, 5, 10, 512, 0), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_REJECT, 5, 10, 4095, 0), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_REJECT, 5, 10, 0, 0), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_REJECT, 5, 10, 4094, 0), -EPERM) << "in range: no authority";
	EXPECT_EQ(keyctl(KEYCTL_INSTANTIATE, 5, 0, 0, 0), -EPERM);
	EXPECT_EQ(keyctl(KEYCTL_INSTANTIATE, 5, uaddr(0), 1048576, 0), -EINVAL) << "the length first";
	// One byte less passes the length check and is stopped by the missing authority, before the
	// payload is read.
	EXPECT_EQ(keyctl(KEYCTL_INSTANTIATE, 5, uaddr(0), 1048575, 0), -EPERM);
	EXPECT_EQ(keyctl(KEYCTL_ASSUME_AUTHORITY, (unsigned long)-1), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_ASSUME_AUTHORITY, 5), -ENOKEY);
	// An unknown flag is refused before the ids are looked up; a lookup of key 1 would have given
	// -ENOKEY.
	EXPECT_EQ(keyctl(KEYCTL_MOVE, 1, 2, 3, 2), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (unsigned long)ustr(0x100, ".x")), -EPERM);
}

TEST_F(keyctl_test, handing_the_session_to_a_parent_needs_a_real_parent)
{
	long ret = 0;
	ASSERT_TRUE(ktest_as_process([&] {
		// Joining an anonymous session first gives the process a session keyring to hand over, so
		// the refusal is not for lack of one.
		keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
		ret = keyctl(KEYCTL_SESSION_TO_PARENT);
	}));
	EXPECT_EQ(ret, -EPERM);
}

TEST_F(keyctl_test, link_unlink_search_move_and_clear)
{
	long ring = add_key("keyring", "r1", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
	long ring2 = add_key("keyring", "r2", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
	long k = add_key("user", "zelvo:s", "v", 1, ring);
	ASSERT_GT(ring, 0);
	ASSERT_GT(k, 0);
	// The key is linked in r1 and not in the session keyring itself, so the search has to go down
	// one level.
	EXPECT_EQ(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)ustr(0x100, "user"),
			 (unsigned long)ustr(0x200, "zelvo:s"), 0),
		  k);
	EXPECT_EQ(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)ustr(0x100, "user"),
			 (unsigned long)ustr(0x200, "nothing"), 0),
		  -ENOKEY);
	EXPECT_EQ(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)ustr(0x100, "user"),
			 (unsigned long)ustr(0x200, "zelvo:s"), ring2),
		  k);
	EXPECT_EQ(keyctl(KEYCTL_READ, ring2, uaddr(0x3000), 4), 4) << "linked into the destination";
	EXPECT_EQ(*uptr<key_serial_t>(0x3000), (key_serial_t)k);
	EXPECT_EQ(keyctl(KEYCTL_UNLINK, k, ring2), 0);
	EXPECT_EQ(keyctl(KEYCTL_LINK, k, ring2), 0);
	// The key is already in both rings, so an exclusive move refuses to replace the link and
	// leaves both as they were. That is why the unlink from ring2 that follows succeeds.
	EXPECT_EQ(keyctl(KEYCTL_MOVE, k, ring, ring2, KEY_MOVE_EXCLUSIVE), -EEXIST);
	EXPECT_EQ(keyctl(KEYCTL_UNLINK, k, ring2), 0);
	EXPECT_EQ(keyctl(KEYCTL_UNLINK, k, ring2), -ENOENT);
	EXPECT_EQ(keyctl(KEYCTL_MOVE, k, ring, ring2, 0), 0);
	EXPECT_EQ(keyctl(KEYCTL_READ, ring, uaddr(0x3000), 4), 0);
	// The type and the restriction go together: one without the other is invalid. With neither, as
	// two lines below, the keyring refuses all further links.
	EXPECT_EQ(keyctl(KEYCTL_RESTRICT_KEYRING, ring, 0, (unsigned long)ustr(0x100, "x")), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_RESTRICT_KEYRING, ring, (unsigned long)ustr(0x200, "user"), 0), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_RESTRICT_KEYRING, ring, 0, 0), 0);
	EXPECT_EQ(keyctl(KEYCTL_LINK, k, ring), -EPERM);
	// An empty label is returned as its terminator alone, hence a length of 1.
	EXPECT_EQ(keyctl(KEYCTL_GET_SECURITY, k, uaddr(0x3000), 4), 1);
	EXPECT_EQ(*uptr<char>(0x3000), 0);
	EXPECT_EQ(keyctl(KEYCTL_REVOKE, k), 0);
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 4), -EKEYREVOKED);
	EXPECT_EQ(keyctl(KEYCTL_CLEAR, ring2), 0);
	EXPECT_EQ(keyctl(KEYCTL_READ, ring2, 0, 0), 0);
	EXPECT_EQ(keyctl(KEYCTL_INVALIDATE, ring2), 0);
	// The move took k out of r1 and the clear took it out of r2. Without possession the owner
	// byte, 01, gives view but not read, so the answer changes from -EKEYREVOKED to -EACCES.
	EXPECT_EQ(keyctl(KEYCTL_READ, k, uaddr(0x3000), 4), -EACCES) << "no longer reachable: not possessed";
	keys_drain();
}

TEST_F(keyctl_test, chown_moves_the_charge_under_the_new_owners_limits)
{
	long k = add_key("user", "own", "v", 1, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(k, 0);
	struct key_account *u = key_account_get(1000);
	int keys_before = u->charged_keys, bytes_before = u->charged_bytes;
	// -1 as an id means to leave it alone: the owner changes here and the group does not.
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, k, 1000, (unsigned long)-1), 0);
	EXPECT_EQ(u->charged_keys, keys_before + 1);
	EXPECT_EQ(u->charged_bytes, bytes_before + 5) << "description, terminator, payload";
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, k, 0x3f3f0000), 0) << "root sets another owner's permissions";
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, k, (unsigned long)-1, (unsigned long)-1), 0);
	// Lowering the limit to the present count makes the next key one too many, without having to
	// create 200.
	key_quota_maxkeys = u->charged_keys;
	long k2 = add_key("user", "own2", "v", 1, KEY_SPEC_SESSION_KEYRING);
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, k2, 1000, (unsigned long)-1), -EDQUOT);
	// The limit is global to the program and must be put back for the tests that follow.
	key_quota_maxkeys = 200;
	// Returning the key takes exactly its 5 bytes and one key off the account, which shows that
	// the refused chown of k2 added nothing.
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, k, 0, (unsigned long)-1), 0);
	EXPECT_EQ(u->charged_keys, keys_before);
	EXPECT_EQ(u->charged_bytes, bytes_before);
	key_account_release(u);
	// An ordinary user may not give keys away.
	long mine = 0;
	become(1000, 1000);
	mine = add_key("user", "mine", "v", 1, KEY_SPEC_SESSION_KEYRING);
	ASSERT_GT(mine, 0);
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, 1001, (unsigned long)-1), -EACCES);
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, (unsigned long)-1, 1000), 0) << "its own group";
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, (unsigned long)-1, 5), -EACCES);

	// Its owner sets permissions without privilege; root sets them on any key.
	EXPECT_EQ(keyctl(KEYCTL_SETPERM, mine, 0x3f3f0000), 0);
	long others = 0;
	{
		struct key *o = key_alloc(&key_type_user, "o", 1001, 1001, current_cred(), 0x3f3f3f3f, 0, nullptr);
		// Linked directly into the session keyring, so the caller possesses a key that grants
		// everything and is refused for the single reason that uid 1001 owns it.
		ASSERT_EQ(key_instantiate_and_link(o, "v", 1, current_cred()->session_keyring, nullptr), 0);
		others = o->serial;
		EXPECT_EQ(keyctl(KEYCTL_SETPERM, others, 0x3f3f3f3f), -EACCES) << "not the owner";
		key_put(o);
	}

	// Ids without a mapping in the caller's namespace.
	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	c->user_ns->uid_map.extent[0] = {0, 1000, 1};
	c->user_ns->uid_map.nr_extents = 1;
	c->user_ns->gid_map.extent[0] = {0, 1000, 1};
	c->user_ns->gid_map.nr_extents = 1;
	commit_creds(c);
	// Inside this namespace 5 means no id at all, so the call is invalid. Outside it, group 5 was
	// a real id and the answer was -EACCES.
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, 5, (unsigned long)-1), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, (unsigned long)-1, 5), -EINVAL);
	// Inside id 0 translates to 1000, the present owner and group, so nothing changes hands and no
	// privilege is needed.
	EXPECT_EQ(keyctl(KEYCTL_CHOWN, mine, 0, 0), 0) << "0 is uid 1000 here";
}

// ---- Construction ---------------------------------------------------------------------------------

namespace {

// These variables carry data between a test and test_request_key, which runs inside the request.
// SetUp resets them apart from construct_aux, which each construction overwrites.
int construct_calls;
// False holds the construction at the gate below until the test completes it.
bool construct_go;
struct completion construct_gate;
int construct_result; // 0: instantiate, else fail with it

void *construct_aux;

// Stands in for the helper that builds a key: it finds the target through the authority key, and
// then instantiates or fails it as the test has chosen.
int test_request_key(struct key *authkey, void *aux)
{
	struct request_key_auth *rka = request_key_auth_of(authkey);
	// Counted before the wait, so a test can see that a construction has begun while it is still
	// held at the gate.
	construct_calls++;
	construct_aux = aux;
	if (!construct_go)
		wait_for_completion(&construct_gate);
	// No keyring is passed: linking the new key to its destination is left to the requesting side.
	// Passing authkey ends the authority together with the construction.
	if (construct_result == 0)
		return key_instantiate_and_link(rka->target, "made", 4, nullptr, authkey);
	// A failure must also be reported through the authority key, since the return value alone
	// would not settle the target that others may be waiting for.
	complete_request_key(authkey, construct_result);
	return construct_result;
}

struct key_type key_type_made = [] {
	struct key_type t = key_type_user;
	t.name = "made";
	t.request_key = test_request_key;
	// The copy must not inherit the list node of key_type_user, which belongs to the registry.
	t.link = {};
	return t;
}();

} // namespace

class request_test : public keyctl_test {
protected:
	static void SetUpTestSuite()
	{
		keyctl_test::SetUpTestSuite();
		static bool done;
		// Registering the same name twice gives -EEXIST, and the suite can be set up more than
		// once in a process when tests are repeated.
		if (!done)
			EXPECT_EQ(register_key_type(&key_type_made), 0);
		done = true;
	}
	void SetUp() override
	{
		keyctl_test::SetUp();
		construct_calls = 0;
		construct_go = true;
		construct_result = 0;
		init_completion(&construct_gate);
		// Creates the session keyring now, so that constructed keys have a place to be linked and
		// later requests can find them there.
		tagged_key ses = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		ASSERT_FALSE(IS_ERR(ses));
		tagged_key_put(ses);
	}
};

TEST_F(request_test, keyrings_are_never_constructed)
{
	// Callout information asks for construction when the search fails, and keyrings refuse that
	// with -EPERM. Without it the request is a plain search, and the answer is -ENOKEY.
	EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_keyring, "absent", nullptr, "info")), -EPERM);
	EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_keyring, "absent", nullptr, nullptr)), -ENOKEY);
	EXPECT_EQ(key_request_key(ustr(0x100, "keyring"), ustr(0x200, "absent"), ustr(0x300, "i"), 0), -EPERM);
	EXPECT_EQ(key_request_key(ustr(0x100, "keyring"), ustr(0x200, "absent"), nullptr, 0), -ENOKEY);
	EXPECT_EQ(key_request_key(ustr(0x100, "nosuch"), ustr(0x200, "absent"), nullptr, 0), -ENOKEY);
}

TEST_F(request_test, a_constructed_key_is_linked_and_authority_is_gone)
{
	struct key *k = request_key_tag(&key_type_made, "r1", nullptr, "info");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_TRUE(key_is_positive(k));
	EXPECT_EQ(construct_calls, 1);
	EXPECT_EQ(k->perm, 0x3f010000u);
	// The second request finds the linked key and returns it with a reference of its own, hence
	// the two puts at the end.
	struct key *again = request_key_tag(&key_type_made, "r1", nullptr, "info");
	EXPECT_EQ(again, k) << "found in the session keyring";
	EXPECT_EQ(construct_calls, 1);
	// The authority key ends with the construction, so nobody can instantiate or reject this key
	// through it afterwards.
	EXPECT_EQ(PTR_ERR(key_auth_find(k->serial)), -ENOKEY);
	key_put(again), key_put(k);
}

TEST_F(request_test, the_default_destination_follows_the_setting)
{
	struct {
		long setting;
		key_serial_t spec;
	} cases[] = {{KEY_REQKEY_DEFL_USER_KEYRING, KEY_SPEC_USER_KEYRING},
		     {KEY_REQKEY_DEFL_THREAD_KEYRING, KEY_SPEC_THREAD_KEYRING},
		     {KEY_REQKEY_DEFL_SESSION_KEYRING, KEY_SPEC_SESSION_KEYRING}};
	int i = 0;
	for (auto &c : cases) {
		char desc[16];
		// A new description for each setting forces a new construction; with the same one the
		// request would return the key from the earlier keyring.
		snprintf(desc, sizeof(desc), "dest%d", i++);
		ASSERT_GE(keyctl(KEYCTL_SET_REQKEY_KEYRING, c.setting), 0);
		struct key *k = request_key_tag(&key_type_made, desc, nullptr, "i");
		ASSERT_FALSE(IS_ERR(k)) << desc;
		// Looked up without the create flag, so the request itself must have made the keyring if
		// it was not there.
		tagged_key ring = lookup_user_key(c.spec, 0, KEY_NEED_SEARCH);
		ASSERT_FALSE(IS_ERR(ring));
		// The search does not go into nested keyrings: the key must be linked in this very ring.
		tagged_key found = keyring_search(ring, &key_type_made, desc, false);
		EXPECT_EQ(tagged_key_ptr(found), k) << desc << " linked where the setting says";
		if (!IS_ERR(found))
			tagged_key_put(found);
		tagged_key_put(ring);
		key_put(k);
	}
	// The user keyring holds the key for good: take it out again.
	tagged_key u = lookup_user_key(KEY_SPEC_USER_KEYRING, 0, KEY_NEED_SEARCH);
	EXPECT_EQ(keyring_clear(tagged_key_ptr(u)), 0);
	tagged_key_put(u);
}

TEST_F(request_test, request_key_returns_the_serial)
{
	long serial = key_request_key(ustr(0x100, "made"), ustr(0x200, "bycall"), ustr(0x300, "info"), 0);
	ASSERT_GT(serial, 0);
	struct key *k = key_lookup_serial((key_serial_t)serial);
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_STREQ(key_description(k), "bycall");
	EXPECT_TRUE(key_is_positive(k));
	key_put(k);
	construct_result = -EIO;
	// The request that runs the construction gets its error, -EIO. The next one finds the negative
	// key left behind and gets -ENOKEY, without a new attempt.
	EXPECT_EQ(key_request_key(ustr(0x100, "made"), ustr(0x200, "badcall"), ustr(0x300, "info"), 0), -EIO);
	EXPECT_EQ(key_request_key(ustr(0x100, "made"), ustr(0x200, "badcall"), ustr(0x300, "info"), 0), -ENOKEY);
	int aux = 0;
	construct_result = 0;
	struct key *x = request_key_with_auxdata(&key_type_made, "aux", nullptr, "ci", 2, &aux);
	ASSERT_FALSE(IS_ERR_OR_NULL(x));
	EXPECT_TRUE(key_is_positive(x));
	EXPECT_EQ(construct_aux, &aux);
	key_put(x);
	construct_result = -EIO;
	EXPECT_EQ(PTR_ERR(request_key_with_auxdata(&key_type_made, "aux2", nullptr, "ci", 2, nullptr)), -EIO);
}

TEST_F(request_test, a_second_request_waits_for_the_same_construction)
{
	construct_go = false;
	struct key *first = nullptr, *second = nullptr;
	// spawn returns once the task has blocked, here at the gate, so the counter can be checked
	// straight away.
	struct task_struct *a = spawn("req1", [&] { first = request_key_tag(&key_type_made, "shared", nullptr, "i"); });
	EXPECT_EQ(construct_calls, 1);
	struct task_struct *b = spawn("req2", [&] { second = request_key_tag(&key_type_made, "shared", nullptr, "i"); });
	EXPECT_FALSE(ktest_task_done(b)) << "waits on the key under construction";
	// Opened before the completion is signalled, so that a further construction, if one were
	// wrongly started, would run and be counted instead of hanging.
	construct_go = true;
	complete(&construct_gate);
	ASSERT_TRUE(ktest_run_until_done(a));
	ASSERT_TRUE(ktest_run_until_done(b));
	EXPECT_EQ(construct_calls, 1);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_EQ(first, second);
	key_put(first), key_put(second);
}

TEST_F(request_test, a_failed_construction_is_remembered_for_60_seconds)
{
	construct_result = -EIO;
	EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_made, "fails", nullptr, "i")), -EIO);
	EXPECT_EQ(construct_calls, 1);
	// After 59 seconds the negative key still answers. One more second reaches its expiry, and an
	// expiry equal to now is past, so the request constructs again.
	ktest_clock_advance_ns(59'000'000'000ULL);
	EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_made, "fails", nullptr, "i")), -ENOKEY);
	EXPECT_EQ(construct_calls, 1);
	ktest_clock_advance_ns(1'000'000'000ULL);
	construct_result = 0;
	struct key *k = request_key_tag(&key_type_made, "fails", nullptr, "i");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(construct_calls, 2) << "a new construction after the negative key expired";
	key_put(k);
}

TEST_F(request_test, the_helper_side_commands)
{
	// What a helper does: find the authority, assume it, read the callout, negate.
	struct key *target = key_alloc(&key_type_user, "tgt", 0, 0, current_cred(), 0x3f010000, 0, nullptr);
	set_bit(KEY_FLAG_UNDER_CONSTRUCTION, &target->flags);
	struct key *auth = key_auth_create(target, "create", "callout", 7, nullptr);
	ASSERT_FALSE(IS_ERR(auth));
	// The owner byte 01 gives view; the possessor byte 1b holds no set attribute bit (0x20) and no
	// write bit (0x04).
	EXPECT_EQ(auth->perm, 0x1b010000u);
	char desc[16];
	// The authority key is named by the target's serial in hex, which is how key_auth_find can
	// look it up from the number alone.
	snprintf(desc, sizeof(desc), "%x", target->serial);
	EXPECT_STREQ(key_description(auth), desc);
	// The lookup goes through the caller's own keyrings, so holding a pointer to the key is not
	// enough until it is linked into the session.
	EXPECT_EQ(PTR_ERR(key_auth_find(target->serial)), -ENOKEY) << "not in reach yet";
	ASSERT_EQ(key_link(current_cred()->session_keyring, auth), 0);
	EXPECT_EQ(keyctl(KEYCTL_ASSUME_AUTHORITY, target->serial), auth->serial);
	EXPECT_EQ(current_cred()->request_key_auth, auth);
	EXPECT_EQ(keyctl(KEYCTL_READ, KEY_SPEC_AUTH_KEY, uaddr(0x3000), 64), 7);
	EXPECT_EQ(memcmp(uptr<char>(0x3000), "callout", 7), 0);
	// Assumed authority covers one target, and a neighbouring serial is refused. This and the next
	// two attempts must leave the target untouched, as checked after them.
	EXPECT_EQ(keyctl(KEYCTL_NEGATE, target->serial + 1, 60, 0), -EPERM) << "another key";
	EXPECT_EQ(keyctl(KEYCTL_NEGATE, target->serial, 60, KEY_SPEC_AUTH_KEY), -EINVAL);
	EXPECT_EQ(keyctl(KEYCTL_NEGATE, target->serial, 60, (unsigned long)-9), -ENOKEY);
	EXPECT_EQ(key_read_state(target), 0) << "nothing happened yet";
	// Negating settles the target, wakes anyone waiting by clearing the flag, and uses up the
	// authority: its key is invalidated and the credentials drop it.
	EXPECT_EQ(keyctl(KEYCTL_NEGATE, target->serial, 60, 0), 0);
	EXPECT_EQ(key_read_state(target), -ENOKEY);
	EXPECT_FALSE(key_flag(target, KEY_FLAG_UNDER_CONSTRUCTION));
	EXPECT_TRUE(key_flag(auth, KEY_FLAG_INVALIDATED));
	EXPECT_EQ(current_cred()->request_key_auth, nullptr) << "the authority is dropped";
	key_put(auth), key_put(target);
}
