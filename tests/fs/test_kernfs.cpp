// The kernfs node tree: hashes clamped away from the read positions, adding
// and its failures, rename, removal while callers still hold active
// references (also from inside a node's own operation, on real kernel
// threads), hiding, release warnings, and lookups by name, path and id with
// the text form of paths.
#include <string>
#include <unordered_map>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/kernfs.h>
#include <zelvo/printk.h>
#include "../../fs/kernfs/kernfs-internal.h"
#include "support/kwarn.h"
#include <zelvo/completion.h>
#include <zelvo/fs.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

// The hash before its clamp: the test's own statement of the formula.
u32 raw_hash(const std::string &name, u32 seed = 0)
{
	// For "x", byte 120, with seed 0 the one step gives (1920 + 7) * 11 = 21197. The arithmetic is
	// unsigned, so overflow simply wraps.
	u32 h = seed;
	for (unsigned char c : name)
		h = (h + ((u32)c << 4) + (c >> 4)) * 11;
	// The factor is odd, so on the low 31 bits this last step is one-to-one. That lets
	// name_hashing_to undo it with an inverse.
	return (h * 0x61C88647u) & 0x7fffffff;
}

u32 inverse_mod_2_31(u32 a)
{
	// a must be odd, as even numbers have no inverse here. The start is right to three bits, since
	// a * a is 1 modulo 8 (11 * 11 = 121), so the steps reach 6, 12, 24 and 48 bits, past the 31
	// needed.
	u32 x = a; // Newton's iteration doubles the correct low bits each step.
	for (int i = 0; i < 5; i++)
		x *= 2 - a * x;
	return x & 0x7fffffff;
}

// A seven-character name whose raw hash is target. Three characters are
// undone backward from the target; the four in front start from 0, so the
// state they must reach is 11 * (g1*11^3 + g2*11^2 + g3*11 + g4), small
// enough to solve for directly.
std::string name_hashing_to(u32 target)
{
	// Letters and digits only, so a found name has no slash and stays a single path component.
	static const char alphabet[] =
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	const u32 mask = 0x7fffffff;
	// The amount raw_hash adds for one byte. It grows strictly with the byte ('0' gives 771, 'z'
	// gives 1959), so by_g maps each value back to exactly one character.
	auto g = [](unsigned char c) { return ((u32)c << 4) + (c >> 4); };
	std::unordered_map<u32, char> by_g;
	for (const char *a = alphabet; *a; a++)
		by_g[g((unsigned char)*a)] = *a;
	u32 inv11 = inverse_mod_2_31(11), invm = inverse_mod_2_31(0x61C88647u);
	// The state after the seventh character, before raw_hash multiplies and masks it.
	u32 end = (target * invm) & mask;
	for (const char *a = alphabet; *a; a++)
		for (const char *b = alphabet; *b; b++)
			for (const char *c = alphabet; *c; c++) {
				// A forward step is (h + g) * 11, so its reverse multiplies by the inverse of 11
				// and then subtracts g. The last character has to be undone first, hence the order
				// c, b, a.
				u32 h = end;
				for (char ch : {*c, *b, *a})
					h = (h * inv11 - g((unsigned char)ch)) & mask;
				// Takes off the fourth character's factor of 11, leaving g1 * 1331 + g2 * 121 + g3
				// * 11 + g4.
				u32 w = (h * inv11) & mask;
				// Four characters reach at most 1959 * 1464 = 2867976, so a larger w has no
				// solution. Skipping it here avoids the three inner loops for nearly all suffixes.
				if (w >= 3000000)
					continue;
				for (auto &[g1, c1] : by_g)
					for (auto &[g2, c2] : by_g)
						for (auto &[g3, c3] : by_g) {
							// Signed, so that a leading part larger than w shows as a negative g4.
							// The cast in the lookup below would hide that, which is why g4 > 0 is
							// tested as well.
							long g4 = (long)w - (long)(g1 * 1331 + g2 * 121 + g3 * 11);
							auto it = by_g.find((u32)g4);
							if (g4 > 0 && it != by_g.end())
								return std::string{c1, c2, c3, it->second, *a, *b, *c};
						}
			}
	// No suffix worked. The caller checks for the empty string before it uses the name.
	return "";
}

// Gives each test a hierarchy of its own. A test that needs other flags destroys this root and
// calls make_root again, because TearDown destroys whatever root points to at the end.
struct kernfs_tree : ::testing::Test {
	struct kernfs_root *root = nullptr;
	struct kernfs_node *top = nullptr;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { make_root(0); }
	void TearDown() override
	{
		// The root goes first, so that work its destruction leaves to a grace period or to a task
		// can finish here and not in the next test.
		kernfs_destroy_root(root);
		rcu_test_end_grace_period();
		ktest_run_tasks();
	}
	void make_root(unsigned int flags, const struct kernfs_root_ops *ops = nullptr)
	{
		// The function returns void because ASSERT macros need that. A failed one leaves only
		// make_root, not the test that called it.
		root = kernfs_create_root(ops, flags, nullptr);
		ASSERT_FALSE(IS_ERR(root));
		top = kernfs_root_to_node(root);
	}
	struct kernfs_node *dir(struct kernfs_node *parent, const char *name, const void *ns = nullptr)
	{
		// Failure comes back as an error pointer, unlike file() below, which returns null and
		// stores the error in err.
		return kernfs_make_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr,
					  ns);
	}
	// A file node as the file side adds them; the tree's reference is the caller's.
	struct kernfs_node *file(struct kernfs_node *parent, const char *name, int *err = nullptr,
				 const void *ns = nullptr)
	{
		// Creating the node and adding it are separate steps: until kernfs_add_node succeeds the
		// node has a parent but cannot be found in it.
		struct kernfs_node *kn = kernfs_new_child_node(parent, name, S_IFREG | 0644,
							       GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
							       KERNFS_NODE_FILE);
		// The tag has to be in place before the add, which checks it against the directory.
		kn->ns = ns;
		int ret = kernfs_add_node(kn);
		if (err)
			*err = ret;
		if (ret) {
			// A node that was not added has only the caller's reference, so this put releases it
			// together with its hold on the parent.
			kernfs_put(kn);
			return nullptr;
		}
		return kn;
	}
	std::string path(struct kernfs_node *to, struct kernfs_node *from = nullptr, size_t size = 256)
	{
		// size may be smaller than the buffer, to test short ones, but must not exceed 256.
		char buf[256];
		int n = kernfs_path_from_node(to, from, buf, size);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf);
	}
	struct kernfs_node *walk(const char *p)
	{
		// The reference is dropped at once, so the result is good for comparing with nodes the
		// tree still holds. A miss passes null through kernfs_put.
		struct kernfs_node *kn = kernfs_walk_and_get_ns(top, p, nullptr);
		kernfs_put(kn);
		return kn;
	}
};

TEST_F(kernfs_tree, hashes_at_read_positions_are_clamped)
{
	const struct {
		// The two lowest values move up by two and the highest moves down by one, so stored hashes
		// lie between 2 and 0x7ffffffe.
		u32 raw, stored;
	} cases[] = {{0, 2}, {1, 3}, {0x7fffffff, 0x7ffffffe}};
	for (auto c : cases) {
		std::string name = name_hashing_to(c.raw);
		ASSERT_FALSE(name.empty()) << c.raw;
		ASSERT_EQ(raw_hash(name), c.raw) << name;
		EXPECT_EQ(kernfs_hash_name(name.c_str(), nullptr), c.stored) << name;
		// The add has to store the same clamped value that the helper returns. The three names
		// differ, so they can share one directory.
		struct kernfs_node *kn = file(top, name.c_str());
		ASSERT_NE(kn, nullptr);
		EXPECT_EQ(kn->hash, c.stored);
	}
	// The tag's address seeds the hash.
	u32 seeded = raw_hash("x", 0x1234);
	// Nothing lives at 0x1234, so the hash can only use the pointer's value. The expected side
	// repeats the clamp at the low end in case the seeded hash lands on 0 or 1.
	EXPECT_EQ(kernfs_hash_name("x", (const void *)0x1234), seeded < 2 ? seeded + 2 : seeded);
}

TEST_F(kernfs_tree, new_nodes_ids_and_counts)
{
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *b = dir(top, "b");
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	// The first generation is 1, and inode numbers are handed out one after the other.
	EXPECT_EQ(kernfs_gen(a), 1u);
	EXPECT_EQ(kernfs_ino(b), kernfs_ino(a) + 1);
	EXPECT_EQ(a->mode, S_IFDIR | 0755);
	EXPECT_EQ(atomic_read(&a->active), 0);
	EXPECT_EQ(top->dir.subdirs, 2u);
	EXPECT_EQ(a->parent, top);
	// The child's reference on its parent.
	EXPECT_EQ(atomic_read(&top->count), 3);

	int err = 0;
	// A name is taken whatever the kind of node: file "a" collides with directory "a".
	EXPECT_EQ(file(top, "a", &err), nullptr);
	EXPECT_EQ(err, -EEXIST);
	EXPECT_EQ(PTR_ERR(dir(top, "b")), -EEXIST);
	struct kernfs_node *f = file(a, "f");
	ASSERT_NE(f, nullptr);
	// f is a file and cannot be a parent, which is a different error from a taken name.
	EXPECT_EQ(file(f, "g", &err), nullptr);
	EXPECT_EQ(err, -EINVAL);

	// A permanently empty directory loses its write bits and turns children away with -ENOENT.
	struct kernfs_node *empty = kernfs_make_empty_dir(top, "mnt");
	ASSERT_FALSE(IS_ERR(empty));
	EXPECT_EQ(empty->mode, S_IFDIR | 0555);
	EXPECT_EQ(file(empty, "x", &err), nullptr);
	EXPECT_EQ(err, -ENOENT);
}

TEST_F(kernfs_tree, owner_and_set_group_id_inheritance)
{
	// The owner is 5 and the group 7. Anything other than the global root ids needs an attribute
	// record, so iattr must exist.
	struct kernfs_node *d = kernfs_make_dir_ns(top, "g", S_ISGID | 0775, 5, 7, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(d));
	ASSERT_NE(d->iattr, nullptr);
	// Group 0 is asked for, but the parent's set-group-ID bit overrides it: the new directory gets
	// group 7 and carries the bit on to its own children.
	struct kernfs_node *sub = kernfs_make_dir_ns(d, "s", 0755, 5, 0, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(sub));
	EXPECT_EQ(sub->mode, S_IFDIR | S_ISGID | 0755);
	ASSERT_NE(sub->iattr, nullptr);
	EXPECT_EQ(sub->iattr->ia_gid, 7u);
	// A node owned by the global root needs no record, and none is allocated.
	EXPECT_EQ(file(top, "plain")->iattr, nullptr);
}

TEST_F(kernfs_tree, namespace_tags_must_match_the_directory)
{
	// Only the addresses of these serve as tags; their values are not used.
	static int tag_a, tag_b;
	struct kernfs_node *ns_dir = dir(top, "net");
	kernfs_set_ns_mode(ns_dir);

	KlogCapture log;
	int err = 0;
	// Both mismatches are refused: a node without a tag in a tagged directory, and below, a tagged
	// node in a plain one. The root's name is empty, hence the '' in the second message.
	EXPECT_EQ(file(ns_dir, "lo", &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_TRUE(log.contains("kernfs: ns required in 'net' for 'lo'")) << log.joined();
	EXPECT_EQ(file(top, "lo", &err, &tag_a), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_TRUE(log.contains("kernfs: ns invalid in '' for 'lo'")) << log.joined();

	// One name under two tags: two nodes, each found by its own tag only.
	struct kernfs_node *a = file(ns_dir, "lo", nullptr, &tag_a);
	struct kernfs_node *b = file(ns_dir, "lo", nullptr, &tag_b);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	struct kernfs_node *found = kernfs_find_and_get_ns(ns_dir, "lo", &tag_b);
	EXPECT_EQ(found, b);
	kernfs_put(found);
	// The lookup below logs the same text as the first failed add, so the old lines must go or the
	// check would pass without it.
	log.clear();
	EXPECT_EQ(kernfs_find_and_get_ns(ns_dir, "lo", nullptr), nullptr);
	EXPECT_TRUE(log.contains("kernfs: ns required in 'net' for 'lo'"));
}

TEST_F(kernfs_tree, rename_and_move)
{
	static int tag;
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *c = dir(top, "c");
	struct kernfs_node *f = file(a, "f");
	file(a, "g");

	// Same parent, tag and name: nothing changes, not even the revision.
	u32 rev = a->dir.rev;
	// Kept as a pointer: the later comparisons ask whether the string is the same object, not
	// whether it reads the same.
	const char *name = f->name;
	EXPECT_EQ(kernfs_rename_ns(f, a, "f", nullptr), 0);
	EXPECT_EQ(a->dir.rev, rev);
	EXPECT_EQ(f->name, name);

	// The root cannot be renamed or moved.
	EXPECT_EQ(kernfs_rename_ns(top, a, "x", nullptr), -EINVAL);
	EXPECT_EQ(kernfs_rename_ns(f, a, "g", nullptr), -EEXIST);
	struct kernfs_node *empty = kernfs_make_empty_dir(top, "mnt");
	EXPECT_EQ(kernfs_rename_ns(f, empty, "f", nullptr), -ENOENT);
	// None of the refused renames may leave the node half moved.
	EXPECT_EQ(f->parent, a);
	EXPECT_EQ(f->name, name);

	EXPECT_EQ(kernfs_rename_ns(f, c, "h", nullptr), 0);
	EXPECT_EQ(walk("a/f"), nullptr);
	EXPECT_EQ(walk("c/h"), f);
	EXPECT_EQ(f->hash, kernfs_hash_name("h", nullptr));
	// Exactly one step for the move out of a; neither the refused renames nor the one that changed
	// nothing counted.
	EXPECT_EQ(a->dir.rev, rev + 1);
	EXPECT_EQ(atomic_read(&a->count), 2); // the tree's and g's

	// Only the tag changes: the name string stays.
	kernfs_set_ns_mode(empty = dir(top, "tagged"));
	struct kernfs_node *t = file(empty, "t", nullptr, &tag);
	static int tag2;
	name = t->name;
	// Parent and name stay the same, yet the tag is part of a node's key, so this is a real change
	// and not the early return tested above.
	EXPECT_EQ(kernfs_rename_ns(t, empty, "t", &tag2), 0);
	EXPECT_EQ(t->name, name);
	EXPECT_EQ(t->ns, &tag2);
}

TEST_F(kernfs_tree, removal_unlinks_the_subtree_and_frees_ids)
{
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *b = dir(a, "b");
	struct kernfs_node *f = file(b, "f");
	// Copied now, because nodes without another reference may be gone after the removal.
	u64 ids[] = {a->id, b->id, f->id};
	// Keeps f readable after the removal. f holds its parent b, and b holds a, so all three stay
	// alive until the put below.
	kernfs_get(f);

	kernfs_remove(a);
	EXPECT_EQ(top->dir.subdirs, 0u);
	EXPECT_TRUE(RB_EMPTY_ROOT(&top->dir.children));
	EXPECT_TRUE(f->flags & KERNFS_NODE_REMOVING);
	// A negative count marks the node as deactivated, and kernfs_active_get refuses from then on.
	EXPECT_LT(atomic_read(&f->active), 0);
	EXPECT_EQ(kernfs_active_get(f), nullptr);
	// Removing twice is harmless.
	kernfs_remove(a);
	// Must come after the second removal, which still uses a. With this last reference gone, none
	// of the three ids may find a node.
	kernfs_put(f);
	for (u64 id : ids)
		EXPECT_EQ(kernfs_get_node_by_id(root, id), nullptr);
	EXPECT_EQ(kernfs_remove_named_ns(top, "a", nullptr), -ENOENT);

	file(top, "named");
	EXPECT_EQ(kernfs_remove_named_ns(top, "named", nullptr), 0);
	EXPECT_EQ(walk("named"), nullptr);
	KlogCapture log;
	EXPECT_EQ(kernfs_remove_named_ns(nullptr, "x", nullptr), -ENOENT);
	EXPECT_TRUE(log.contains("kernfs: can not remove 'x', no directory"));
}

TEST_F(kernfs_tree, releasing_an_active_node_warns)
{
	struct kernfs_node *d = dir(top, "d");
	// Created but never added, so the caller holds the only reference and the put below releases
	// the node.
	struct kernfs_node *kn = kernfs_new_child_node(d, "x", S_IFREG | 0644, GLOBAL_ROOT_UID,
						       GLOBAL_ROOT_GID, KERNFS_NODE_FILE);
	atomic_set(&kn->active, 0); // as if activated and never removed
	KlogCapture log;
	kernfs_put(kn);
	EXPECT_TRUE(log.contains("kernfs_put: d/x: released with incorrect active_ref 0"))
		<< log.joined();
	// The warning does not stop the release: the node's reference on its parent is given back,
	// leaving the one from the tree.
	EXPECT_EQ(atomic_read(&d->count), 1);
}

// Kernel threads holding an active reference as an operation of the node would.
struct kernfs_threads : kernfs_tree {
	// One pair of gates per thread: go lets it take its next step, leave lets it drop its active
	// reference.
	struct completion go[2], leave[2];
	void SetUp() override
	{
		kernfs_tree::SetUp();
		for (int i = 0; i < 2; i++) {
			init_completion(&go[i]);
			init_completion(&leave[i]);
		}
	}
};

TEST_F(kernfs_threads, adding_into_a_directory_being_removed_fails)
{
	struct kernfs_node *d = dir(top, "d");
	struct kernfs_node *f = file(d, "f");
	bool removed = false;
	struct task_struct *op = ktest_task_create("op", [&] {
		// op has to get its reference before rm deactivates the subtree; afterwards this would
		// return null.
		ASSERT_EQ(kernfs_active_get(f), f);
		wait_for_completion(&leave[0]);
		kernfs_active_put(f);
	});
	struct task_struct *rm = ktest_task_create("rm", [&] {
		kernfs_remove(d);
		removed = true;
	});
	ktest_run_tasks();
	// The removal is stuck waiting for op, which holds f, a child of the directory being removed.
	EXPECT_FALSE(removed);
	// d is still linked into its parent at this point, so the -ENOENT below comes from its
	// deactivation and not from a missing directory.
	EXPECT_FALSE(RB_EMPTY_NODE(&d->rb));
	int err = 0;
	EXPECT_EQ(file(d, "late", &err), nullptr);
	EXPECT_EQ(err, -ENOENT);
	complete(&leave[0]);
	ktest_run_tasks();
	EXPECT_TRUE(removed);
	ktest_task_finish(op);
	ktest_task_finish(rm);
}

TEST_F(kernfs_threads, one_of_two_self_removals_wins)
{
	struct kernfs_node *f = file(top, "f");
	kernfs_get(f); // what an open file holds
	// -1 means the call has not returned yet, which keeps it apart from the results 0 and 1.
	int result[2] = {-1, -1};
	struct task_struct *t[2];
	for (int i = 0; i < 2; i++)
		t[i] = ktest_task_create("self", [&, i] {
			ASSERT_EQ(kernfs_active_get(f), f);
			wait_for_completion(&go[i]);
			// The caller still holds an active reference on the node it removes. The removal must
			// not wait for that one, or it would wait for itself.
			result[i] = kernfs_self_remove(f);
			wait_for_completion(&leave[i]);
			kernfs_active_put(f);
		});
	ktest_run_tasks();
	EXPECT_EQ(atomic_read(&f->active), 2);

	complete(&go[0]);
	ktest_run_tasks(); // the winner waits for the other holder
	EXPECT_EQ(result[0], -1);
	// The second thread entering its own self removal stops counting as a holder, and that lets
	// the winner finish with 1.
	complete(&go[1]);
	ktest_run_tasks();
	EXPECT_EQ(result[0], 1);
	EXPECT_EQ(walk("f"), nullptr);
	// The loser returns only once the winner's operation has left, whatever
	// else wakes the queue meanwhile.
	EXPECT_EQ(result[1], -1);
	wake_up_all(&root->deactivate_waitq);
	ktest_run_tasks();
	EXPECT_EQ(result[1], -1);
	complete(&leave[0]);
	ktest_run_tasks();
	EXPECT_EQ(result[1], 0);
	complete(&leave[1]);
	ktest_run_tasks();
	// Exactly the bias: both threads have dropped what they took, and nothing was dropped twice.
	EXPECT_EQ(atomic_read(&f->active), KERNFS_DEACTIVATED_BIAS);
	for (auto *task : t)
		ktest_task_finish(task);
	kernfs_put(f);
}

TEST_F(kernfs_threads, hiding_waits_for_a_reader_in_show)
{
	struct kernfs_node *f = file(top, "f");
	bool in_show = false, hidden = false;
	struct task_struct *reader = ktest_task_create("show", [&] {
		ASSERT_EQ(kernfs_active_get(f), f);
		in_show = true;
		wait_for_completion(&leave[0]);
		kernfs_active_put(f);
	});
	// The reader has to be inside before the hider exists, or there would be nothing to wait for.
	ktest_run_tasks();
	ASSERT_TRUE(in_show);
	struct task_struct *hider = ktest_task_create("hide", [&] {
		kernfs_set_visible(f, false);
		hidden = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(hidden);
	// New references are refused as soon as hiding starts, even though the hider is still waiting
	// for the old one.
	EXPECT_EQ(kernfs_active_get(f), nullptr);
	complete(&leave[0]);
	ktest_run_tasks();
	EXPECT_TRUE(hidden);
	EXPECT_TRUE(f->flags & KERNFS_NODE_HIDDEN);

	// Unlike removal, hiding can be undone, and active references work again.
	kernfs_set_visible(f, true);
	EXPECT_EQ(kernfs_active_get(f), f);
	kernfs_active_put(f);
	ktest_task_finish(reader);
	ktest_task_finish(hider);
}

TEST_F(kernfs_tree, deferred_activation_and_lookup_by_id)
{
	// The flags are given when a root is created, so the one from SetUp has to be replaced.
	kernfs_destroy_root(root);
	make_root(KERNFS_ROOT_DEFER_ACTIVATION);
	struct kernfs_node *a = dir(top, "a");
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_LT(atomic_read(&a->active), 0);
	// A lookup by name finds a node that is not active yet; the lookup by id below does not.
	struct kernfs_node *found = kernfs_find_and_get_ns(top, "a", nullptr);
	EXPECT_EQ(found, a);
	kernfs_put(found);
	EXPECT_EQ(kernfs_get_node_by_id(root, a->id), nullptr);

	kernfs_activate(top);
	EXPECT_EQ(atomic_read(&a->active), 0);
	// An id has the generation in its upper 32 bits and the inode number in the lower 32.
	// Generation 1 and number 5 would give 0x100000005.
	const struct {
		u64 id;
		bool found;
	} cases[] = {
		{a->id, true},
		{(u64)kernfs_ino(a), true}, // generation 0 matches every generation
		{(u64)(kernfs_gen(a) + 1) << 32 | kernfs_ino(a), false},
		{(u64)kernfs_gen(a) << 32 | (kernfs_ino(a) + 100), false},
	};
	for (auto c : cases) {
		struct kernfs_node *kn = kernfs_get_node_by_id(root, c.id);
		EXPECT_EQ(kn, c.found ? a : nullptr) << std::hex << c.id;
		kernfs_put(kn);
	}
}

TEST_F(kernfs_tree, paths_between_nodes)
{
	ktest_expect_warning("fs/kernfs/dir.cpp:");
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *b = dir(a, "b");
	struct kernfs_node *c = dir(top, "c");
	struct kernfs_node *d = dir(c, "d");
	EXPECT_EQ(path(top), "/");
	EXPECT_EQ(path(b), "/a/b");
	// The path climbs from c to the common ancestor, one "/..", and then goes down to b. From d,
	// one level deeper, it climbs twice.
	EXPECT_EQ(path(b, c), "/../a/b");
	EXPECT_EQ(path(b, d), "/../../a/b");
	EXPECT_EQ(path(a, b), "/..");
	EXPECT_EQ(path(nullptr), "(null)");
	EXPECT_EQ(path(b, b), "/");
	// The two climbs "/../.." take six characters and a terminator, one byte more than given.
	// Unlike names, they are not cut but fail.
	EXPECT_EQ(path(b, d, 6), "error -7");
	// Names are cut at the end of the buffer, silently.
	EXPECT_EQ(path(b, nullptr, 4), "/a/");

	// Nodes of two hierarchies have no common ancestor, so no path leads from one to the other.
	struct kernfs_root *other = kernfs_create_root(nullptr, 0, nullptr);
	KlogCapture log;
	EXPECT_EQ(path(b, kernfs_root_to_node(other)), "error -22");
	kernfs_destroy_root(other);

	KlogCapture cont;
	pr_info("at ");
	pr_cont_kernfs_path(b);
	pr_cont("\n");
	EXPECT_TRUE(cont.contains("at /a/b")) << cont.joined();
}

TEST_F(kernfs_tree, path_walks)
{
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *b = dir(a, "b");
	// Leading, doubled and trailing slashes count for nothing.
	EXPECT_EQ(walk("//a///b/"), b);
	EXPECT_EQ(walk("a/b"), b);
	EXPECT_EQ(walk(""), top);
	EXPECT_EQ(walk("a/x"), nullptr);
	EXPECT_EQ(walk("a/b/c"), nullptr);
	// With its terminator this string takes 4097 bytes and is refused. One slash less fits and
	// leads to the start node, so only the length made the difference.
	std::string longpath(4096, '/');
	EXPECT_EQ(walk(longpath.c_str()), nullptr);
	longpath.resize(4095);
	EXPECT_EQ(walk(longpath.c_str()), top);
}

TEST_F(kernfs_tree, link_bodies_are_relative_to_the_links_directory)
{
	struct kernfs_node *a = dir(top, "a");
	struct kernfs_node *b = dir(a, "b");
	struct kernfs_node *c = dir(b, "c");
	struct kernfs_node *d = dir(a, "d");
	struct kernfs_node *e = file(d, "e");
	struct kernfs_node *cd = dir(c, "d");
	struct kernfs_node *target_owner = kernfs_make_dir_ns(top, "owned", 0755, 5, 6, nullptr, nullptr);
	// Link bodies climb from the directory holding the link. For the first, /a/b/c to /a/d/e, two
	// steps up reach a and "d/e" leads down. The last target is an ancestor: the path climbs past
	// a, so that it can end in its name.
	const struct {
		struct kernfs_node *parent, *target;
		const char *body;
	} cases[] = {
		{c, e, "../../d/e"},
		{b, cd, "c/d"},
		{top, e, "a/d/e"},
		{e->parent, a, "../../a"},
	};
	int n = 0;
	for (auto t : cases) {
		std::string name = "l" + std::to_string(n++);
		struct kernfs_node *link = kernfs_make_link(t.parent, name.c_str(), t.target);
		ASSERT_FALSE(IS_ERR(link));
		EXPECT_EQ(link->mode, S_IFLNK | 0777);
		std::vector<char> body(KERNFS_LINK_MAX, 0);
		ASSERT_EQ(kernfs_link_body(link, body.data()), 0);
		EXPECT_STREQ(body.data(), t.body);
	}
	// The link holds its target; removing the link lets it go.
	struct kernfs_node *link = kernfs_make_link(top, "lo", target_owner);
	ASSERT_FALSE(IS_ERR(link));
	ASSERT_NE(link->iattr, nullptr);
	// A link takes the owner of its target.
	EXPECT_EQ(link->iattr->ia_uid, 5u);
	EXPECT_EQ(atomic_read(&target_owner->count), 2);
	kernfs_remove(link);
	EXPECT_EQ(atomic_read(&target_owner->count), 1);
	// A link that could not be added must not keep its target, so the count of e below stays at
	// three.
	EXPECT_EQ(PTR_ERR(kernfs_make_link(top, "a", e)), -EEXIST);
	EXPECT_EQ(atomic_read(&e->count), 3); // the tree's and two links'
}

TEST_F(kernfs_tree, ids_take_a_new_generation_when_numbers_wrap)
{
	struct kernfs_node *a = dir(top, "a");
	// Jump the cyclic allocator to its last number.
	idr_set_cursor(&root->node_ids, 0x7fffffff);
	struct kernfs_node *last = dir(top, "last");
	struct kernfs_node *wrapped = dir(top, "wrapped");
	ASSERT_FALSE(IS_ERR(wrapped));
	// The last number still belongs to generation 1. Only the next allocation wraps and moves on
	// to generation 2.
	EXPECT_EQ(last->id, (u64)1 << 32 | 0x7fffffff);
	EXPECT_EQ(kernfs_gen(wrapped), 2u);
	EXPECT_LT(kernfs_ino(wrapped), kernfs_ino(last));
	// Numbers still in use are passed over after the wrap.
	EXPECT_NE(kernfs_ino(wrapped), kernfs_ino(a));
	// The old generation no longer names the new node.
	EXPECT_EQ(kernfs_get_node_by_id(root, (u64)1 << 32 | kernfs_ino(wrapped)), nullptr);
}

} // namespace
