// The algorithm manager: which names it probes and how it splits them into
// a template and parameters, what it answers on the chain, and the probe
// thread's retries of a template's create.
#include "crypto_fixture.h"

#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>

namespace {

// What a capturing template's create was handed.
struct capture {
	int calls = 0;
	std::string tmpl;
	std::vector<std::string> params;
	struct crypto_attr_type type = {};
	struct task_struct *task = nullptr;
	struct completion *gate = nullptr;
	int result = -ENOENT;
};
capture cap;

int capture_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	cap.calls++;
	cap.task = current;
	cap.tmpl = tmpl->name;
	cap.params.clear();
	for (int i = 1; tb[i]; i++)
		cap.params.push_back(crypto_attr_alg_name(tb[i]));
	cap.type = *crypto_get_attr_type(tb);
	if (cap.gate && cap.calls == 1)
		wait_for_completion(cap.gate);
	// A probe that never stops retrying fails the test instead of hanging it.
	if (cap.result == -EAGAIN && cap.calls >= 100)
		return -ENOENT;
	return cap.result;
}

struct manager : crypto_test {
	struct crypto_template cap_tmpl = {}, gcm_tmpl = {};

	void SetUp() override
	{
		crypto_test::SetUp();
		cap = {};
		for (auto *t : {&cap_tmpl, &gcm_tmpl})
			t->create = capture_create;
		strscpy(cap_tmpl.name, "cap", sizeof(cap_tmpl.name));
		strscpy(gcm_tmpl.name, "gcm_base", sizeof(gcm_tmpl.name));
		ASSERT_EQ(crypto_register_template(&cap_tmpl), 0);
		ASSERT_EQ(crypto_register_template(&gcm_tmpl), 0);
	}
	void TearDown() override
	{
		crypto_unregister_template(&cap_tmpl);
		crypto_unregister_template(&gcm_tmpl);
		crypto_test::TearDown();
	}

	// Offers a request larval for name to the chain as a lookup would; waits
	// for the probe when one started. The chain's answer.
	static int offer(const std::string &name, u32 type = TST_TYPE, u32 mask = 0xf)
	{
		struct crypto_larval *larval = crypto_larval_alloc(name.c_str(), type, mask);
		EXPECT_FALSE(IS_ERR(larval));
		refcount_set(&larval->alg.refcnt, 1);
		int threads = probe_threads();
		int answer = blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_REQUEST, larval);
		if (answer == NOTIFY_STOP)
			wait_for_completion(&larval->completion);
		else
			EXPECT_EQ(probe_threads(), threads) << name << ": no thread started";
		crypto_alg_put(&larval->alg);
		ktest_run_tasks();
		return answer;
	}
};

std::string params(int n)
{
	std::string s = "cap(";
	for (int i = 0; i < n; i++)
		s += (i ? ",p" : "p") + std::to_string(i);
	return s + ")";
}

} // namespace

TEST_F(manager, names_split_into_a_template_and_its_parameters)
{
	using strings = std::vector<std::string>;
	struct {
		std::string name;
		std::string tmpl; // empty: not probed
		strings params;
	} cases[] = {
		{"gcm_base(ctr(aes),ghash)", "gcm_base", {"ctr(aes)", "ghash"}},
		{"cap(a)", "cap", {"a"}},
		{"cap(ctr(cbc(aes)))", "cap", {"ctr(cbc(aes))"}},
		{"cap(a-b_c,D9,x(y,z(w)))", "cap", {"a-b_c", "D9", "x(y,z(w))"}},
		{"cap(a)ignored", "cap", {"a"}},
		{params(31), "cap", {}},
		{"cap(ctr(cbc(aes)", "", {}},
		{params(32), "", {}},
		{"cap()", "", {}},
		{"cap(a,)", "", {}},
		{"cap(,a)", "", {}},
		{"cap(a;b)", "", {}},
		{"cap(a", "", {}},
		{"cap", "", {}},
		{"(a)", "", {}},
		{"cap (a)", "", {}},
		{"c\xe4p(a)", "", {}}, // letters of ASCII only
		{"cap(\xe4)", "", {}},
	};
	for (auto &c : cases) {
		cap.calls = 0;
		int answer = offer(c.name);
		if (c.tmpl.empty()) {
			EXPECT_EQ(answer, NOTIFY_OK) << c.name;
			EXPECT_EQ(cap.calls, 0) << c.name;
			continue;
		}
		EXPECT_EQ(answer, NOTIFY_STOP) << c.name;
		EXPECT_EQ(cap.calls, 1) << c.name;
		EXPECT_EQ(cap.tmpl, c.tmpl) << c.name;
		if (!c.params.empty())
			EXPECT_EQ(cap.params, c.params) << c.name;
	}
	offer(params(31));
	ASSERT_EQ(cap.params.size(), 31u);
	EXPECT_EQ(cap.params[30], "p30");
}

TEST_F(manager, what_the_chain_hears)
{
	// The type attribute: the larval's type and mask without the tested bit.
	EXPECT_EQ(offer("cap(a)", TST_TYPE | CRYPTO_ALG_TESTED, 0xf | CRYPTO_ALG_TESTED | CRYPTO_ALG_INTERNAL),
		  NOTIFY_STOP);
	EXPECT_EQ(cap.type.type, CRYPTO_ALG_LARVAL | TST_TYPE);
	EXPECT_EQ(cap.type.mask, 0xf | CRYPTO_ALG_INTERNAL);

	// An unknown template: the probe asks for its module, builds nothing.
	ktest_module_requests.clear();
	EXPECT_EQ(offer("nosuch(a)"), NOTIFY_STOP);
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"crypto-nosuch"});

	// Other events are not the manager's.
	struct crypto_alg *alg = add("ev", "ev-base");
	EXPECT_EQ(blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_REGISTER, alg), NOTIFY_DONE);
	EXPECT_EQ(blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_LOADED, alg), NOTIFY_DONE);
	EXPECT_EQ(alg_test("ev-base", "ev", TST_TYPE, 0xf), 0) << "every algorithm passes";

	// Out of memory for the probe's record: declined.
	{
		struct crypto_larval *larval = crypto_larval_alloc("cap(a)", 0, 0);
		ASSERT_FALSE(IS_ERR(larval));
		refcount_set(&larval->alg.refcnt, 1);
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_REQUEST, larval), NOTIFY_OK);
		crypto_alg_put(&larval->alg);
	}

	// A lookup of a plain unknown name: declined at once.
	cap.calls = 0;
	EXPECT_EQ(lookup("plain"), "-2");
	EXPECT_EQ(cap.calls, 0);
}

TEST_F(manager, the_probe_retries_create_while_it_answers_eagain)
{
	add("rt", "rt-base");
	tst_ctl.create_again = 2;
	EXPECT_EQ(lookup("tst(rt)"), "tst(rt-base)");
	EXPECT_EQ(tst_ctl.creates, 3);

	// Until a signal is pending for the probe thread: then the waiters
	// are woken with nothing.
	struct completion gate;
	init_completion(&gate);
	cap.gate = &gate;
	cap.result = -EAGAIN;
	std::string result;
	struct task_struct *t = ktest_task_create("lookup", [&result] {
		struct crypto_alg *alg = crypto_alg_mod_lookup("cap(rt)", 0, 0);
		result = IS_ERR(alg) ? std::to_string(PTR_ERR(alg)) : alg->driver_name;
	});
	ktest_run_tasks();
	ASSERT_EQ(cap.calls, 1);
	ASSERT_NE(cap.task, nullptr);
	EXPECT_STREQ(cap.task->command_name, "cryptomgr_probe");
	// Kernel threads ignore what is sent to them: the signal is marked
	// pending as the signal code marks one for a thread that takes it.
	sigset_add(&cap.task->pending.signal, SIGKILL);
	set_tsk_thread_flag(cap.task, _TIF_SIGPENDING);
	complete_all(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(result, "-2");
	EXPECT_EQ(cap.calls, 1) << "no retry with the signal pending";
	ktest_task_put(t);
}
