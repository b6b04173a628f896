// The environment of the key tests: tasks, credentials and user namespaces
// as start-up makes them, the key service started, a test key type whose
// payload is its data length, and helpers to run as another user.
#pragma once

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/timekeeping.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// The test type: instantiate and update charge the payload length.
static inline int test_key_instantiate(struct key *key, struct key_prep *prep)
{
	return key_payload_reserve(key, prep->data_len);
}
static inline long test_key_read(const struct key *key, char *buffer, size_t buflen) { return key->data_len; }

inline struct key_type key_type_test = {
	.name = "test",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = test_key_instantiate,
	.update = test_key_instantiate,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = nullptr,
	.destroy = nullptr,
	.describe = nullptr,
	.read = test_key_read,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};

// A type that can be updated but not read.
inline struct key_type key_type_test_noread = [] {
	struct key_type t = key_type_test;
	t.name = "test_noread";
	t.read = nullptr;
	return t;
}();

static inline void keys_test_boot()
{
	static bool done;
	ktest_sched_boot();
	local_irq_enable();
	if (done)
		return;
	done = true;
	user_ns_cache_init();
	user_ns_sysctl_init();
	for (long &max : init_user_ns.ucount_max)
		max = 1000;
	for (long &max : init_user_ns.rlimit_max)
		max = INT_MAX;
	keys_start();
	EXPECT_EQ(register_key_type(&key_type_test), 0);
	EXPECT_EQ(register_key_type(&key_type_test_noread), 0);
}

// Frees what the collector would free now: the work and grace periods it waits for.
static inline void keys_drain()
{
	for (int i = 0; i < 8; i++) {
		rcu_barrier();
		if (!ktest_run_work())
			break;
	}
	rcu_barrier();
}

// Credentials of an ordinary user (everything but the keyrings as given).
static inline struct cred *keys_user_cred(kuid_t uid, kgid_t gid)
{
	struct cred *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = uid;
	c->gid = c->egid = c->sgid = c->fsgid = gid;
	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	free_uid(c->user);
	c->user = user_struct_find_or_alloc(uid);
	key_put(c->session_keyring);
	key_put(c->process_keyring);
	key_put(c->thread_keyring);
	c->session_keyring = c->process_keyring = c->thread_keyring = nullptr;
	return c;
}

// A key of the test type, uninstantiated.
static inline struct key *test_key(const char *desc, kuid_t uid = 1000, u32 perm = KEY_POS_ALL | KEY_USR_ALL,
				   unsigned long flags = 0)
{
	return key_alloc(&key_type_test, desc, uid, uid, current_cred(), perm, flags, nullptr);
}

// A positive keyring owned by uid.
static inline struct key *test_keyring(const char *desc, kuid_t uid = 0, u32 perm = KEY_POS_ALL | KEY_USR_ALL)
{
	return keyring_alloc(desc, uid, uid, current_cred(), perm, KEY_ALLOC_CHARGE, nullptr, nullptr);
}

class KeysTest : public testing::Test {
protected:
	static void SetUpTestSuite() { keys_test_boot(); }

	void SetUp() override
	{
		keys_drain();
		saved_ = get_cred(current_cred());
		saved_delay_ = gc_delay;
	}

	void TearDown() override
	{
		gc_delay = saved_delay_;
		for (auto *t : tasks_)
			ktest_task_finish(t);
		// Back to the boot identity without keyrings the test made.
		struct cred *c = prepare_creds();
		struct cred *orig = (struct cred *)saved_;
		c->uid = orig->uid, c->euid = orig->euid, c->suid = orig->suid, c->fsuid = orig->fsuid;
		c->gid = orig->gid, c->egid = orig->egid, c->sgid = orig->sgid, c->fsgid = orig->fsgid;
		c->cap_effective = orig->cap_effective, c->cap_permitted = orig->cap_permitted;
		free_uid(c->user);
		c->user = get_uid(orig->user);
		put_user_ns(c->user_ns);
		c->user_ns = get_user_ns(orig->user_ns);
		for (struct key **k : {&c->session_keyring, &c->process_keyring, &c->thread_keyring, &c->request_key_auth}) {
			key_put(*k);
			*k = nullptr;
		}
		c->request_key_dest = orig->request_key_dest;
		commit_creds(c);
		put_cred(saved_);
		keys_drain();
	}

	// Runs as another user until the end of the test.
	void become(kuid_t uid, kgid_t gid) { commit_creds(keys_user_cred(uid, gid)); }

	struct task_struct *spawn(const char *name, std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create(name, std::move(body));
		tasks_.push_back(t);
		ktest_run_tasks();
		return t;
	}

	std::vector<struct task_struct *> tasks_;
	const struct cred *saved_ = nullptr;
	unsigned int saved_delay_ = 0;
};
