// Uevents as the helper program gets them: its arguments and environment
// in order, the sequence number (and when none is taken), the set's filter,
// name and variables, the environment's limits, MODALIAS dropped on unbind,
// the automatic "remove", "move" after rename, and synthetic events written
// to a "uevent" file.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/kobject.h>
#include <zelvo/umh.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

struct helper_call {
	std::string path;
	std::vector<std::string> argv, envp;
};
std::vector<helper_call> calls;

} // namespace

// Every helper request passes here (the link wraps the real function).
extern "C" int __real__Z24call_usermodehelper_execP16usermode_requesti(struct usermode_request *req, int wait);
extern "C" int __wrap__Z24call_usermodehelper_execP16usermode_requesti(struct usermode_request *req, int wait)
{
	helper_call c;
	c.path = req->path;
	for (char **a = req->argv; *a; a++)
		c.argv.push_back(*a);
	for (char **e = req->envp; *e; e++)
		c.envp.push_back(*e);
	calls.push_back(c);
	return __real__Z24call_usermodehelper_execP16usermode_requesti(req, wait);
}

namespace {

int filter_answer = 1;
int ops_filter(const struct kobject *) { return filter_answer; }
const char *ops_name(const struct kobject *) { return "mysub"; }
std::vector<std::string> extra_vars;
int ops_uevent(const struct kobject *, struct kobj_uevent_env *env)
{
	for (auto &v : extra_vars)
		if (int r = add_uevent_var(env, "%s", v.c_str()))
			return r;
	return 0;
}
const struct kset_uevent_ops test_ops = {ops_filter, ops_name, ops_uevent};

void plain_release(struct kobject *) {}
const struct kobj_type plain_type = {.release = plain_release, .sysfs_ops = &kobj_sysfs_ops};

class uevent : public ::testing::Test {
protected:
	static struct kset *set;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		set = kset_create_and_add("bus_x", &test_ops, nullptr);
		ASSERT_NE(set, nullptr);
	}
	void SetUp() override
	{
		calls.clear();
		extra_vars.clear();
		filter_answer = 1;
		usermodehelper_set_state(UMH_ENABLED);
		strscpy(uevent_helper, "/sbin/hotplug", sizeof(uevent_helper));
	}
	void TearDown() override { ktest_vfs_settle(); }
	static void add(struct kobject *k, const char *name)
	{
		kobject_init(k, &plain_type);
		k->kset = set;
		ASSERT_EQ(kobject_add(k, nullptr, "%s", name), 0);
	}
	static std::string seq(u64 n) { return "SEQNUM=" + std::to_string(n); }
	static std::vector<std::string> tail_vars(u64 n)
	{
		return {seq(n), "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
	}
	static std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
	{
		a.insert(a.end(), b.begin(), b.end());
		return a;
	}
};
struct kset *uevent::set;

TEST_F(uevent, the_helper_gets_its_path_the_subsystem_and_the_variables_in_order)
{
	struct kobject k = {};
	add(&k, "dev0");
	u64 before = uevent_seqnum;
	extra_vars = {"X=1"};
	char extra[] = "EXTRA=yes";
	char *envp[] = {extra, nullptr};
	ASSERT_EQ(kobject_uevent_env(&k, KOBJ_CHANGE, envp), 0);
	EXPECT_EQ(uevent_seqnum, before + 1);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].path, "/sbin/hotplug");
	EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/hotplug", "mysub"}));
	EXPECT_EQ(calls[0].envp, cat({"ACTION=change", "DEVPATH=/bus_x/dev0", "SUBSYSTEM=mysub", "EXTRA=yes", "X=1"},
				     tail_vars(before + 1)));

	// Without a helper the event still takes its number and succeeds.
	uevent_helper[0] = '\0';
	EXPECT_EQ(kobject_uevent(&k, KOBJ_ONLINE), 0);
	EXPECT_EQ(uevent_seqnum, before + 2);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(uevent_next_seqnum(), before + 3);
	kobject_put(&k);
}

TEST_F(uevent, events_held_back_take_no_number)
{
	ktest_expect_warning("lib/kobject_uevent.cpp:");
	struct kobject k = {}, lone = {};
	add(&k, "held");
	u64 before = uevent_seqnum;

	filter_answer = 0;
	EXPECT_EQ(kobject_uevent(&k, KOBJ_CHANGE), 0);
	filter_answer = 1;
	k.uevent_suppress = 1;
	EXPECT_EQ(kobject_uevent(&k, KOBJ_CHANGE), 0);
	k.uevent_suppress = 0;
	// A failing variable callback of the set aborts before the number.
	extra_vars = std::vector<std::string>(70, "V=1");
	KlogCapture log;
	EXPECT_EQ(kobject_uevent(&k, KOBJ_CHANGE), -ENOMEM);
	extra_vars.clear();

	ASSERT_EQ(kobject_init_and_add(&lone, &plain_type, nullptr, "lone"), 0);
	EXPECT_EQ(kobject_uevent(&lone, KOBJ_ADD), -EINVAL) << "no set anywhere up the tree";
	EXPECT_EQ(uevent_seqnum, before);
	EXPECT_TRUE(calls.empty());
	kobject_put(&lone);
	kobject_put(&k);
}

TEST_F(uevent, the_environment_holds_64_variables_in_2048_bytes)
{
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0) << i;
	KlogCapture log;
	int used = env->buflen;
	EXPECT_EQ(add_uevent_var(env, "K64=v"), -ENOMEM);
	EXPECT_TRUE(log.contains("add_uevent_var: too many keys")) << log.joined();
	EXPECT_EQ(env->envp_idx, 64);
	EXPECT_EQ(env->buflen, used);
	EXPECT_STREQ(env->envp[63], "K63=v");

	memset(env, 0, sizeof(*env));
	std::string big(2040, 'a');
	ASSERT_EQ(add_uevent_var(env, "%s", big.c_str()), 0);
	EXPECT_EQ(add_uevent_var(env, "%s", "B=1234567"), -ENOMEM) << "8 bytes left, 10 needed";
	EXPECT_TRUE(log.contains("add_uevent_var: buffer size too small"));
	EXPECT_EQ(env->envp_idx, 1);
	EXPECT_EQ(env->buflen, 2041);
	EXPECT_EQ(add_uevent_var(env, "%s", "B=1234"), 0) << "exactly the 7 bytes left";
	EXPECT_EQ(env->buflen, 2048);
	kfree(env);
}

TEST_F(uevent, unbind_drops_every_modalias_and_keeps_the_rest_in_order)
{
	struct kobject k = {};
	add(&k, "bound");
	extra_vars = {"MODALIAS=of:Nfoo", "DRIVER=bar", "MODALIAS=platform:foo", "LAST=1"};
	u64 before = uevent_seqnum;
	ASSERT_EQ(kobject_uevent(&k, KOBJ_UNBIND), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].envp, cat({"ACTION=unbind", "DEVPATH=/bus_x/bound", "SUBSYSTEM=mysub", "DRIVER=bar", "LAST=1"},
				     tail_vars(before + 1)));

	// Other actions keep them.
	ASSERT_EQ(kobject_uevent(&k, KOBJ_BIND), 0);
	EXPECT_EQ(calls[1].envp[3], "MODALIAS=of:Nfoo");
	kobject_put(&k);
}

TEST_F(uevent, remove_is_announced_exactly_once)
{
	auto removes = [] {
		int n = 0;
		for (auto &c : calls)
			n += c.envp[0] == "ACTION=remove";
		return n;
	};
	struct kobject a = {}, b = {}, quiet = {};
	add(&a, "auto");
	ASSERT_EQ(kobject_uevent(&a, KOBJ_ADD), 0);
	kobject_del(&a);
	EXPECT_EQ(removes(), 1) << "the owner never said remove";
	EXPECT_EQ(calls.back().envp[1], "DEVPATH=/bus_x/auto");
	kobject_put(&a);
	EXPECT_EQ(removes(), 1);

	add(&b, "explicit");
	ASSERT_EQ(kobject_uevent(&b, KOBJ_ADD), 0);
	ASSERT_EQ(kobject_uevent(&b, KOBJ_REMOVE), 0);
	kobject_put(&b);
	EXPECT_EQ(removes(), 2);

	// Never added, never removed.
	add(&quiet, "quiet");
	kobject_put(&quiet);
	EXPECT_EQ(removes(), 2);
}

TEST_F(uevent, rename_sends_move_with_the_old_path)
{
	struct kobject k = {};
	add(&k, "old");
	ASSERT_EQ(kobject_rename(&k, "new"), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].envp[0], "ACTION=move");
	EXPECT_EQ(calls[0].envp[1], "DEVPATH=/bus_x/new");
	EXPECT_EQ(calls[0].envp[3], "DEVPATH_OLD=/bus_x/old");
	kobject_put(&k);
}

TEST_F(uevent, synthetic_events_from_uevent_file_writes)
{
	struct kobject k = {};
	add(&k, "synth");
	const std::string uuid = "4a2b3c4d-1111-2222-3333-444455556666";
	struct {
		std::string text;
		int ret;
		std::vector<std::string> synth; // the variables after SUBSYSTEM
		const char *reason;
	} cases[] = {
		{"add", 0, {"SYNTH_UUID=0"}, nullptr},
		{"change\n", 0, {"SYNTH_UUID=0"}, nullptr},
		{"add " + uuid + " A=1 B=2\n", 0, {"SYNTH_UUID=" + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_B=2"}, nullptr},
		{"online " + uuid, 0, {"SYNTH_UUID=" + uuid}, nullptr},
		{"add x", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add ", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + " A=1 ", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + "  A=1", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + " A=", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + " =1", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + " A-1", -EINVAL, {}, "incorrect uevent action arguments"},
		{"add " + uuid + "x", -EINVAL, {}, "incorrect uevent action arguments"},
		{"adding", -EINVAL, {}, "unknown uevent action string"},
		{"ad", -EINVAL, {}, "unknown uevent action string"},
		{"\n", -EINVAL, {}, "unknown uevent action string"},
	};
	for (auto &c : cases) {
		calls.clear();
		KlogCapture log;
		u64 before = uevent_seqnum;
		EXPECT_EQ(kobject_synth_uevent(&k, c.text.data(), c.text.size()), c.ret) << c.text;
		if (c.ret) {
			EXPECT_TRUE(log.contains(std::string("synth uevent: /bus_x/synth: ") + c.reason)) << c.text;
			EXPECT_TRUE(calls.empty()) << c.text;
			EXPECT_EQ(uevent_seqnum, before) << c.text;
			continue;
		}
		ASSERT_EQ(calls.size(), 1u) << c.text;
		std::vector<std::string> got(calls[0].envp.begin() + 3, calls[0].envp.end() - 3);
		EXPECT_EQ(got, c.synth) << c.text;
		std::string action = c.text.substr(0, c.text.find_first_of(" \n"));
		EXPECT_EQ(calls[0].envp[0], "ACTION=" + action);
	}
	kobject_put(&k);
}

} // namespace
