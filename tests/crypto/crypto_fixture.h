/*
 * The host tests' registry fixture: real kernel threads and work queues,
 * the manager's notifier on the chain, the test template registered,
 * module requests recorded (none loads anything), and every algorithm a
 * test registers taken off again, so that each test starts and ends with
 * an empty registry. Include in one file of a test program only.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmodule_requests.h"
#include "tst_template.h"

#include <crypto/manager.h>
#include <crypto/templates.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/scatterlist.h>
#include <zelvo/sched/signal.h>

/* The bytes of a hexadecimal string: test vectors as published. */
static inline std::vector<u8> hex(const char *s)
{
	std::vector<u8> out;
	for (; s[0] && s[1]; s += 2)
		out.push_back((u8)std::stoi(std::string(s, 2), nullptr, 16));
	return out;
}

/* A scatterlist over buf, cut into entries of the given lengths. */
static inline std::vector<struct scatterlist> sg_list(u8 *buf, const std::vector<unsigned int> &lens)
{
	std::vector<struct scatterlist> sg(lens.size());
	sg_init_table(sg.data(), (unsigned int)sg.size());
	for (size_t i = 0; i < lens.size(); i++) {
		sg_set_buf(&sg[i], buf, lens[i]);
		buf += lens[i];
	}
	return sg;
}

class crypto_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(crypto_manager_start(), 0);
		}
	}
	void SetUp() override
	{
		tst_ctl = {};
		ASSERT_EQ(crypto_register_template(&tst_template), 0);
		ktest_run_tasks();
		ktest_module_requests.clear();
	}
	void TearDown() override
	{
		if (tst_ctl.gate)
			complete_all(tst_ctl.gate);
		tst_ctl.gate = nullptr;
		ktest_run_tasks();
		for (auto it = algs_.rbegin(); it != algs_.rend(); ++it)
			if (on_list(it->get()))
				crypto_unregister_alg(it->get());
		if (!list_empty(&tst_template.list))
			crypto_unregister_template(&tst_template);
		ktest_run_tasks();
		EXPECT_TRUE(list_empty(&crypto_alg_list)) << "the registry is empty again";
		EXPECT_EQ(probe_threads(), 0) << "every probe thread has ended";
	}

	// A registered test algorithm, taken off at the end of the test.
	struct crypto_alg *add(const char *name, const char *driver, int priority = 100)
	{
		struct crypto_alg *alg = fresh(name, driver, priority);
		EXPECT_EQ(crypto_register_alg(alg), 0) << driver;
		return alg;
	}
	// A test algorithm record, not registered; freed with the fixture.
	struct crypto_alg *fresh(const char *name, const char *driver, int priority = 100)
	{
		algs_.push_back(std::make_unique<struct crypto_alg>());
		struct crypto_alg *alg = algs_.back().get();
		tst_alg_fill(alg, name, driver, priority);
		return alg;
	}
	static bool on_list(const struct crypto_alg *alg)
	{
		const struct crypto_alg *q;
		list_for_each_entry(q, &crypto_alg_list, list)
			if (q == alg)
				return true;
		return false;
	}
	// A lookup's algorithm's driver name (the reference dropped), or its error.
	static std::string lookup(const char *name, u32 type = 0, u32 mask = 0)
	{
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
		if (IS_ERR(alg))
			return std::to_string(PTR_ERR(alg));
		std::string driver = alg->driver_name;
		crypto_mod_put(alg);
		return driver;
	}
	static void set_flags(struct crypto_alg *alg, u32 set, u32 clear)
	{
		down_write(&crypto_alg_sem);
		alg->flags = (alg->flags | set) & ~clear;
		up_write(&crypto_alg_sem);
	}

	// The manager's threads alive now.
	static int probe_threads()
	{
		struct task_struct *p;
		int n = 0;
		rcu_read_lock();
		for_each_process(p)
			n += !strcmp(p->command_name, "cryptomgr_probe") && !p->exit_state;
		rcu_read_unlock();
		return n;
	}

	std::vector<std::unique_ptr<struct crypto_alg>> algs_;
};
