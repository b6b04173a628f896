/*
 * Checks capability tests, the capget and capset calls, and the change of capability sets when ids
 * change, by running them under hand-built credentials and comparing results, sets and log lines.
 * A test usually copies the current credentials with prepare_creds, edits the copy and installs it
 * with become; credentials passed straight to a check are released by the test instead. The two
 * system calls go through fixed places in simulated user memory, so every helper call overwrites
 * the header left by the one before. Several tests build on the sets an earlier step left behind,
 * so their steps cannot be reordered freely.
 */
#include "cred_env.h"
#include "support/kwarn.h"
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>

namespace {

class capability : public CredTest {};

constexpr u32 V1 = CAPABILITY_VERSION_1, V2 = CAPABILITY_VERSION_2,
	      V3 = CAPABILITY_VERSION_3;

// User memory: the header at 0, the data records at 64.
struct __user_cap_header_struct *hdr() { return uptr<struct __user_cap_header_struct>(0); }
struct __user_cap_data_struct *data() { return uptr<struct __user_cap_data_struct>(64); }
// A dataptr of 0 turns the call into a version probe. The kernel may write its preferred version
// into the header, so tests read hdr()->version again afterwards.
long capget(u32 version, int pid, unsigned long dataptr = uaddr(64))
{
	hdr()->version = version;
	hdr()->pid = pid;
	return sc(sys_capget, uaddr(0), dataptr);
}
long capset(u32 version, int pid, kernel_cap_t eff, kernel_cap_t perm, kernel_cap_t inh)
{
	hdr()->version = version;
	hdr()->pid = pid;
	// Each 64-bit set is split over two records, low word first: capability 40 becomes bit 8 of
	// record 1. Both records are filled even for V1, which takes just the first, so high bits
	// passed with V1 have no effect.
	for (int i = 0; i < 2; i++)
		data()[i] = {(u32)(eff >> (32 * i)), (u32)(perm >> (32 * i)), (u32)(inh >> (32 * i))};
	return sc(sys_capset, uaddr(0), uaddr(64));
}

// The constant must be 64 bits wide, because capability numbers go up to 40 and shifting a 32-bit
// one that far is undefined.
constexpr kernel_cap_t bit(int cap) { return 1ULL << cap; }

} // namespace

// Only a successful test through the capable family marks the task as
// having used privilege.
TEST_F(capability, superuser_mark)
{
	// Lacks CAP_SYS_NICE alone, so one row can fail while the others succeed under the same
	// credentials.
	struct cred *weak = prepare_creds();
	cap_lower(weak->cap_effective, CAP_SYS_NICE);
	become(weak);
	struct {
		const char *what;
		std::function<bool()> test;
		// Whether the privilege mark must be set afterwards, not whether the check succeeds. The
		// has_capability rows succeed and still expect false.
		bool want;
	} cases[] = {
		{"capable held", [] { return capable(CAP_SYS_ADMIN); }, true},
		{"ns_capable held", [] { return ns_capable(&init_user_ns, CAP_SYS_ADMIN); }, true},
		{"noaudit held", [] { return ns_capable_noaudit(&init_user_ns, CAP_KILL); }, true},
		{"setid held", [] { return ns_capable_setid(&init_user_ns, CAP_SETUID); }, true},
		{"capable missing", [] { return capable(CAP_SYS_NICE); }, false},
		{"has_capability held", [] { return has_capability(current, CAP_SYS_ADMIN); }, false},
		{"has_capability_noaudit held", [] { return has_capability_noaudit(current, CAP_SYSLOG); }, false},
		{"has_capability_in_ns held", [] { return has_capability_in_ns(current, &init_user_ns, CAP_CHOWN); }, false},
	};
	for (auto &t : cases) {
		// Cleared for each row, or the mark from an earlier success would still be there when
		// "capable missing" is checked.
		current->flags &= ~TASKF_SUPERPRIV;
		bool held = t.test();
		// The expected result comes from the label: a row must succeed exactly when its text
		// contains "held", so rewording a label can change what is tested.
		EXPECT_EQ(held, std::string(t.what).find("held") != std::string::npos) << t.what;
		EXPECT_EQ((current->flags & TASKF_SUPERPRIV) != 0, t.want) << t.what;
	}
}

TEST_F(capability, invalid_number_stops_the_capable_family)
{
	ktest_expect_warning("kernel/capability.cpp:");
	KlogCapture log;
	std::string msg;
	// CAP_LAST_CAP + 1 is 41, the number the log line below must show. The panic is caught so the
	// test can go on to read the log.
	EXPECT_TRUE(ktest_catch_panic([] { capable(CAP_LAST_CAP + 1); }, &msg));
	ASSERT_FALSE(log.lines().empty());
	EXPECT_EQ(log.lines()[0].text, "capability: capable() called with invalid cap=41");
	EXPECT_EQ(log.lines()[0].level, 2);
	EXPECT_TRUE(ktest_catch_panic([] { ns_capable_setid(&init_user_ns, -1); }));
	EXPECT_TRUE(has_capability(current, CAP_LAST_CAP)) << "40 is the last valid number";
	EXPECT_EQ(cap_last_cap, 40);
}

// The test walks from the target namespace up towards the credentials' own.
TEST_F(capability, namespace_walk)
{
	// Creating the namespace replaces owner->user_ns with the new child, which is why child is
	// read only after the call. The child belongs to uid 1000.
	struct cred *owner = user_cred(1000, 1000);
	ASSERT_EQ(user_ns_create(owner), 0);
	struct user_namespace *child = owner->user_ns;
	map_all_ids(child);
	// Same uid as the owner but placed in the child by hand, so it gets no capabilities there. The
	// old namespace reference is dropped before the pointer is replaced.
	struct cred *inside = user_cred(1000, 1000);
	put_user_ns(inside->user_ns);
	inside->user_ns = get_user_ns(child);
	struct cred *grandchild_owner = prepare_creds();
	put_user_ns(grandchild_owner->user_ns);
	grandchild_owner->user_ns = get_user_ns(child);
	// Set before the namespace is created, since the creator's euid becomes the owner of the
	// grandchild.
	grandchild_owner->euid = 7;
	ASSERT_EQ(user_ns_create(grandchild_owner), 0);
	struct user_namespace *grandchild = grandchild_owner->user_ns;
	// Stays in the initial namespace, unlike owner, which moved into the child by creating it.
	struct cred *uid1000 = user_cred(1000, 1000);

	struct {
		const char *what;
		const struct cred *cred;
		struct user_namespace *ns;
		int cap;
		int want;
	} cases[] = {
		{"own namespace, effective set", owner, child, CAP_SYS_ADMIN, 0},
		{"creator holds all of its child", uid1000, child, CAP_SYS_ADMIN, 0},
		{"but nothing in the parent", uid1000, &init_user_ns, CAP_SYS_ADMIN, -EPERM},
		{"inside without the set", inside, child, CAP_SYS_ADMIN, -EPERM},
		{"a child may not act upwards", owner, &init_user_ns, CAP_CHOWN, -EPERM},
		{"owner of a grandchild's parent", uid1000, grandchild, CAP_SYS_ADMIN, 0},
		{"grandchild owned by 7, not 1000", inside, grandchild, CAP_SYS_ADMIN, -EPERM},
		{"full boot set", &boot_cred, grandchild, CAP_SYS_ADMIN, 0},
	};
	// For uid1000 against grandchild the walk goes from grandchild to child, whose parent is the
	// initial namespace and whose owner is 1000, so it is granted. For inside it meets a
	// grandchild owned by 7, then its own namespace with an empty effective set, and ends in
	// -EPERM.
	for (auto &t : cases)
		EXPECT_EQ(cap_capable(t.cred, t.ns, t.cap, CAP_OPT_NONE), t.want) << t.what;
	for (auto *c : {owner, inside, grandchild_owner, uid1000})
		put_cred(c);
	(void)grandchild;
}

TEST_F(capability, capget_header_versions)
{
	// A probe without data learns the preferred version.
	EXPECT_EQ(capget(0x12345678, 0, 0), 0);
	EXPECT_EQ(hdr()->version, V3);
	// With a data pointer the unknown version is an error, but the preferred version is still
	// written back.
	EXPECT_EQ(capget(0x12345678, 0), -EINVAL);
	EXPECT_EQ(hdr()->version, V3);
	EXPECT_EQ(capget(V3, 0, 0), 0);
	EXPECT_EQ(capget(V3, -1), -EINVAL);
	EXPECT_EQ(capget(V3, current->pid + 99), -ESRCH);
	EXPECT_EQ(sc(sys_capget, 0xc0001000UL, uaddr(64)), -EFAULT);
	hdr()->version = 1;
	// A read-only header can be read but not updated. sys_capget is called directly because the
	// capget helper would itself write to that page.
	host_user_set_pages(uaddr(0), 1, HOST_USER_RO);
	EXPECT_EQ(sc(sys_capget, uaddr(0), 0), -EFAULT) << "the version cannot be written back";
}

TEST_F(capability, capget_copies_the_sets)
{
	struct cred *c = prepare_creds();
	// The permitted set covers both words: CAP_SETUID falls in record 0, while CAP_SYSLOG and 40
	// fall in record 1 as bits 2 and 8.
	c->cap_permitted = bit(CAP_SETUID) | bit(CAP_SYSLOG) | bit(40);
	c->cap_effective = bit(CAP_SYSLOG);
	c->cap_inheritable = bit(CAP_CHOWN);
	become(c);

	// The fill pattern reaches one record past the two that V3 writes, so a write too far would
	// show.
	memset(data(), 0xee, 3 * sizeof(*data()));
	ASSERT_EQ(capget(V3, 0), 0);
	EXPECT_EQ(data()[0].permitted, bit(CAP_SETUID));
	EXPECT_EQ(data()[1].permitted, (u32)((bit(CAP_SYSLOG) | bit(40)) >> 32));
	EXPECT_EQ(data()[0].effective, 0u);
	EXPECT_EQ(data()[1].effective, (u32)(bit(CAP_SYSLOG) >> 32));
	EXPECT_EQ(data()[0].inheritable, 1u);
	EXPECT_EQ(data()[2].effective, 0xeeeeeeeeu) << "two records only";

	memset(data(), 0xee, 2 * sizeof(*data()));
	ASSERT_EQ(capget(V1, current->pid), 0);
	EXPECT_EQ(data()[0].permitted, bit(CAP_SETUID));
	EXPECT_EQ(data()[1].permitted, 0xeeeeeeeeu) << "one record for the 32-bit version";

	// The version is stored while the page is still writable. V3 needs no write-back, so the fault
	// comes from copying the sets out.
	hdr()->version = V3;
	host_user_set_pages(uaddr(64), 1, HOST_USER_RO);
	EXPECT_EQ(sc(sys_capget, uaddr(0), uaddr(64)), -EFAULT);
}

TEST_F(capability, capset_rules)
{
	const kernel_cap_t all = CAP_FULL_SET;
	// The 32-bit version leaves the high words zero: 32-40 go from every set.
	ASSERT_EQ(capset(V1, 0, ~0ULL, ~0ULL, 0), 0);
	EXPECT_EQ(current_cred()->cap_effective, 0xffffffffULL);
	EXPECT_EQ(current_cred()->cap_permitted, 0xffffffffULL);
	EXPECT_EQ(capset(V3, 0, all, all, 0), -EPERM) << "permitted never grows";

	// The rows run in order on the same task, and each accepted one sets the start for the next.
	// The third leaves CAP_SYS_ADMIN permitted, which the fourth needs to make it inheritable, and
	// drops CAP_SETPCAP from the effective set for the rows after it. Its bit 45 is masked off
	// first, so it does not count as growing permitted.
	struct {
		const char *what;
		int pid;
		kernel_cap_t eff, perm, inh;
		long want;
	} cases[] = {
		{"another task", 99, 0, 0, 0, -EPERM},
		{"effective beyond permitted", 0, bit(CAP_KILL) | bit(CAP_CHOWN), bit(CAP_KILL), 0, -EPERM},
		{"bits above 40 are dropped", 0, bit(CAP_KILL), bit(CAP_KILL) | bit(CAP_SYS_ADMIN) | bit(45), 0, 0},
		// Without CAP_SETPCAP the inheritable set stays within the old
		// inheritable and permitted sets.
		{"inheritable within old permitted", 0, 0, bit(CAP_KILL) | bit(CAP_SYS_ADMIN), bit(CAP_SYS_ADMIN), 0},
		{"inheritable beyond them", 0, 0, bit(CAP_KILL), bit(CAP_NET_RAW), -EPERM},
	};
	for (auto &t : cases)
		EXPECT_EQ(capset(V3, t.pid, t.eff, t.perm, t.inh), t.want) << t.what;
	// These are the sets of the fourth row; the refused fifth row must leave them untouched.
	EXPECT_EQ(current_cred()->cap_permitted, bit(CAP_KILL) | bit(CAP_SYS_ADMIN));
	EXPECT_EQ(current_cred()->cap_inheritable, bit(CAP_SYS_ADMIN));

	// With CAP_SETPCAP only the bounding set limits the inheritable set.
	struct cred *c = prepare_creds();
	c->cap_effective = c->cap_permitted = bit(CAP_SETPCAP);
	cap_lower(c->cap_bounding, CAP_NET_ADMIN);
	become(c);
	// CAP_NET_RAW is in neither the old permitted nor the old inheritable set here, so the
	// bounding set alone lets it through.
	EXPECT_EQ(capset(V3, 0, bit(CAP_SETPCAP), bit(CAP_SETPCAP), bit(CAP_NET_RAW)), 0);
	EXPECT_EQ(capset(V3, 0, bit(CAP_SETPCAP), bit(CAP_SETPCAP), bit(CAP_NET_ADMIN)), -EPERM);

	// Ambient capabilities survive only within permitted and inheritable.
	c = prepare_creds();
	c->cap_ambient = c->cap_inheritable = bit(CAP_NET_RAW);
	c->cap_permitted |= bit(CAP_NET_RAW);
	become(c);
	// CAP_NET_RAW stays inheritable but leaves permitted, and losing one of the two is enough to
	// clear it from ambient.
	ASSERT_EQ(capset(V3, 0, bit(CAP_SETPCAP), bit(CAP_SETPCAP), bit(CAP_NET_RAW)), 0);
	EXPECT_EQ(current_cred()->cap_ambient, 0u);

	EXPECT_EQ(capset(0x1, 0, 0, 0, 0), -EINVAL);
	host_user_set_pages(uaddr(8192), 4096, HOST_USER_ABSENT);
	EXPECT_EQ(sc(sys_capset, uaddr(0), uaddr(8192)), -EFAULT);
}

TEST_F(capability, legacy_version_warnings_once_per_boot)
{
	// Earlier V1 or V2 calls may have used up the once-only warnings, so the marks are reset
	// first.
	clear_once_marks();
	KlogCapture log;
	// The second round repeats every call, yet the log must hold two lines in all, one for each
	// kind of warning.
	for (int i = 0; i < 2; i++) {
		capget(V1, 0);
		capget(V2, 0);
		capset(V1, 0, ~0ULL, ~0ULL, 0);
		capget(V2, 0, 0);
	}
	std::vector<klog_line> lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].text, "capability: warning: `swapper' uses 32-bit capabilities (legacy support in use)");
	EXPECT_EQ(lines[1].text,
		  "capability: warning: `swapper' uses deprecated v2 capabilities in a way that may be insecure");
	EXPECT_EQ(lines[0].level, 6);
	EXPECT_EQ(lines[1].level, 6);
}

TEST_F(capability, kernel_addresses_and_tracers)
{
	ktest_expect_warning("kernel/capability.cpp:");
	int saved = kptr_restrict;
	struct cred *nosyslog = prepare_creds();
	cap_lower(nosyslog->cap_effective, CAP_SYSLOG);
	for (int level : {0, 1, 2}) {
		kptr_restrict = level;
		EXPECT_EQ(cred_may_see_kernel_addresses(&boot_cred), level < 2) << level;
		EXPECT_FALSE(cred_may_see_kernel_addresses(nosyslog)) << level;
	}
	kptr_restrict = saved;

	// A copy of the boot task, so the tracer can be changed without touching the running task.
	struct task_struct t = init_task;
	t.tracer_cred = nullptr;
	EXPECT_TRUE(tracer_capable(&t, &init_user_ns)) << "untraced";
	// Lacks CAP_SYSLOG but keeps CAP_SYS_PTRACE, and the tracer check asks for the latter.
	t.tracer_cred = nosyslog;
	EXPECT_TRUE(tracer_capable(&t, &init_user_ns));
	struct cred *noptrace = prepare_creds();
	cap_lower(noptrace->cap_effective, CAP_SYS_PTRACE);
	t.tracer_cred = noptrace;
	EXPECT_FALSE(tracer_capable(&t, &init_user_ns));

	// A file remembers who opened it.
	struct file f = {};
	f.f_cred = noptrace;
	EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, CAP_SYS_PTRACE));
	EXPECT_TRUE(file_ns_capable(&f, &init_user_ns, CAP_SYS_ADMIN));
	// Unlike capable, an invalid number here gives false and one more warning, without a panic.
	unsigned int warnings = ktest_warning_count();
	EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, 41));
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	put_cred(nosyslog);
	put_cred(noptrace);
}

// What a uid change does to the capability sets.
TEST_F(capability, uid_change_fixups)
{
	const kernel_cap_t full = CAP_FULL_SET;
	// Every row starts with all ids 0 and full sets. In "saved root keeps permitted" suid stays 0,
	// so permitted and ambient survive, but euid goes from 0 to 5 and effective is cleared.
	struct {
		const char *what;
		int kind;
		unsigned int securebits;
		kuid_t uid, euid, suid, fsuid;
		kernel_cap_t want_perm, want_eff, want_ambient;
		int ret;
	} cases[] = {
		{"root leaves every id", SETID_UID, 0, 5, 5, 5, 5, 0, 0, 0, 0},
		{"keep-caps keeps permitted", SETID_REUID, 1u << SECURE_KEEP_CAPS, 5, 5, 5, 5, full, 0, 0, 0},
		{"saved root keeps permitted", SETID_RESUID, 0, 5, 5, 0, 5, full, 0, bit(CAP_KILL), 0},
		{"euid stays root", SETID_RESUID, 0, 5, 0, 5, 0, full, full, bit(CAP_KILL), 0},
		{"no fix-up", SETID_UID, 1u << SECURE_NO_SETUID_FIXUP, 5, 5, 5, 5, full, full, bit(CAP_KILL), 0},
		{"fsuid leaves root", SETID_FSUID, 0, 0, 0, 0, 5, full, full & ~CAP_FS_MASK, bit(CAP_KILL), 0},
		{"unknown kind", 3, 0, 5, 5, 5, 5, full, full, bit(CAP_KILL), -EINVAL},
	};
	for (auto &t : cases) {
		struct cred *old = prepare_creds();
		old->securebits = t.securebits;
		// Ambient must lie within inheritable as well as permitted, so both are set to get a valid
		// start.
		old->cap_ambient = old->cap_inheritable = bit(CAP_KILL);
		become(old);
		struct cred *n = prepare_creds();
		n->uid = t.uid;
		n->euid = t.euid;
		n->suid = t.suid;
		n->fsuid = t.fsuid;
		EXPECT_EQ(cap_task_fix_setuid(n, old, t.kind), t.ret) << t.what;
		EXPECT_EQ(n->cap_permitted, t.want_perm) << t.what;
		EXPECT_EQ(n->cap_effective, t.want_eff) << t.what;
		EXPECT_EQ(n->cap_ambient, t.want_ambient) << t.what;
		abort_creds(n);
		// Back to the saved credentials, so the securebits and sets of one row do not reach the
		// next.
		become((struct cred *)get_cred(saved_));
	}

	// Coming back to root: effective is the permitted set again, and an fsuid
	// of root raises the file-system capabilities it is permitted.
	struct cred *old = prepare_creds();
	old->euid = old->fsuid = 5;
	old->cap_effective = 0;
	old->cap_permitted = bit(CAP_CHOWN) | bit(CAP_KILL);
	become(old);
	struct cred *n = prepare_creds();
	// fsuid goes from 5 to 0, which raises the permitted file-system capabilities: CAP_CHOWN is
	// one, CAP_KILL is not. The later euid change from 5 to 0 then copies the whole permitted set.
	n->fsuid = 0;
	EXPECT_EQ(cap_task_fix_setuid(n, old, SETID_FSUID), 0);
	EXPECT_EQ(n->cap_effective, bit(CAP_CHOWN));
	n->euid = 0;
	EXPECT_EQ(cap_task_fix_setuid(n, old, SETID_UID), 0);
	EXPECT_EQ(n->cap_effective, bit(CAP_CHOWN) | bit(CAP_KILL));
	abort_creds(n);
}
