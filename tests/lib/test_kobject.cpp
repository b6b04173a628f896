// Kernel objects and sets on the sysfs hierarchy: names and paths, the
// directory each object owns, duplicates, set membership and its
// references, default groups, rename and move (also when sysfs refuses),
// teardown up the parent chain, the misuse warnings, and namespace types.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"

#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// Tags in the order of release, which lets the tests check teardown order as well as the fact of
// it.
std::vector<std::string> released;

// The tag identifies an object independently of its kobject name, since two objects here may ask
// for the same name.
struct obj {
	struct kobject kobj;
	const char *tag;
};

// Nothing is freed: the objects live on the tests' stacks, so their fields can still be read after
// release.
void obj_release(struct kobject *kobj) { released.push_back(container_of(kobj, struct obj, kobj)->tag); }

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf) { return sysfs_emit(buf, "42\n"); }
struct kobj_attribute value_attr = __ATTR(value, 0444, value_show, nullptr);
// With neither show nor store, access to this one has to fail in the dispatcher.
struct kobj_attribute bare_attr = __ATTR(bare, 0644, nullptr, nullptr);
struct attribute *plain_attrs[] = {&value_attr.attr, &bare_attr.attr, nullptr};
const struct attribute_group plain_group = {.attrs = plain_attrs};
const struct attribute_group *plain_groups[] = {&plain_group, nullptr};

const struct kobj_type obj_type = {.release = obj_release, .sysfs_ops = &kobj_sysfs_ops};
const struct kobj_type grouped_type = {
	.release = obj_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = plain_groups};

// Two files of one name: the group can never be created.
struct attribute *twice_attrs[] = {&value_attr.attr, &value_attr.attr, nullptr};
const struct attribute_group twice_group = {.attrs = twice_attrs};
const struct attribute_group *twice_groups[] = {&twice_group, nullptr};
// The type still needs a release, because an object whose add failed is put like any other.
const struct kobj_type broken_type = {
	.release = obj_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = twice_groups};

class kobject_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { released.clear(); }

	// The lookup's reference is dropped before returning, so the result is borrowed: it is good
	// for comparing, and for use only while the directory keeps the node.
	static struct kernfs_node *child(struct kernfs_node *dir, const char *name)
	{
		struct kernfs_node *kn = kernfs_find_and_get_ns(dir, name, nullptr);
		if (kn)
			kernfs_put(kn);
		return kn;
	}
	// A missing path becomes the text "(null)", so tests can compare it as a string; kfree accepts
	// the null pointer.
	static std::string path(struct kobject *k)
	{
		char *p = kobject_get_path(k, GFP_KERNEL);
		std::string s = p ? p : "(null)";
		kfree(p);
		return s;
	}
	static unsigned int count(struct kobject *k) { return kref_read(&k->kref); }
	// Reads a file of the object's directory the way sysfs does: through
	// the object type's dispatcher, into a zeroed, page-aligned page.
	static std::string show(struct kobject *k, const char *name)
	{
		struct kernfs_node *kn = child(k->sd, name);
		if (!kn)
			return "(no file)";
		char *page = (char *)kzalloc(4096, GFP_KERNEL);
		// For an attribute file, priv holds the attribute that the dispatcher needs.
		ssize_t n = k->ktype->sysfs_ops->show(k, (struct attribute *)kn->priv, page);
		// The byte count sets the string's length; a negative count is turned into text, so -EIO
		// reads "error -5".
		std::string s = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
		kfree(page);
		return s;
	}
};

TEST_F(kobject_test, slashes_become_bangs_in_the_directory_and_the_path)
{
	obj a = {{}, "a"}, c = {{}, "c"};
	ASSERT_EQ(kobject_init_and_add(&a.kobj, &obj_type, nullptr, "%s", "a/b"), 0);
	ASSERT_EQ(kobject_init_and_add(&c.kobj, &obj_type, &a.kobj, "c%d", 1), 0);
	EXPECT_STREQ(kobject_name(&a.kobj), "a!b");
	EXPECT_EQ(child(sysfs_root_node, "a!b"), a.kobj.sd);
	EXPECT_EQ(child(a.kobj.sd, "c1"), c.kobj.sd);
	// The directory node points back to its object, so the two can be reached from each other.
	EXPECT_EQ(a.kobj.sd->priv, &a.kobj);
	EXPECT_EQ(path(&c.kobj), "/a!b/c1");

	// A constant name is kept as it is; a set name without format stays.
	EXPECT_EQ(kobject_set_name(&c.kobj, nullptr), 0);
	EXPECT_STREQ(kobject_name(&c.kobj), "c1");

	// This drops only the creator's reference. The child took another on its parent when it was
	// added.
	kobject_put(&a.kobj);
	EXPECT_TRUE(released.empty()) << "the child holds its parent";
	kobject_put(&c.kobj);
	// The last put of c removes and releases it, then gives back its reference on a, which is
	// released in turn.
	EXPECT_EQ(released, (std::vector<std::string>{"c", "a"})) << "torn down child first, up the chain";
	EXPECT_EQ(child(sysfs_root_node, "a!b"), nullptr);
}

TEST_F(kobject_test, a_second_object_of_one_name_fails_and_leaves_the_first_alone)
{
	obj parent = {{}, "p"}, first = {{}, "first"}, second = {{}, "second"};
	ASSERT_EQ(kobject_init_and_add(&parent.kobj, &obj_type, nullptr, "dup_parent"), 0);
	ASSERT_EQ(kobject_init_and_add(&first.kobj, &obj_type, &parent.kobj, "x"), 0);
	// One reference belongs to the test and one to the first child.
	EXPECT_EQ(count(&parent.kobj), 2u);

	KlogCapture log;
	EXPECT_EQ(kobject_init_and_add(&second.kobj, &obj_type, &parent.kobj, "x"), -EEXIST);
	EXPECT_TRUE(log.contains("kobject: kobject_add_internal failed for x with -EEXIST, don't try to register "
				 "things with the same name in the same directory."))
		<< log.joined();
	EXPECT_EQ(second.kobj.parent, nullptr);
	EXPECT_EQ(second.kobj.sd, nullptr);
	EXPECT_EQ(count(&parent.kobj), 2u) << "the failed add gave its parent reference back";

	// A failed add does not undo the init, so the caller still owes a put to run the release.
	kobject_put(&second.kobj);
	EXPECT_EQ(released, std::vector<std::string>{"second"});
	// Cleaning up the failed object must not remove the directory of the same name, which belongs
	// to the first.
	EXPECT_EQ(child(parent.kobj.sd, "x"), first.kobj.sd);
	kobject_put(&first.kobj);
	kobject_put(&parent.kobj);
	EXPECT_EQ(released.size(), 3u);
}

TEST_F(kobject_test, a_member_without_parent_lives_under_its_set_and_holds_it_twice)
{
	struct kset *set = kset_create_and_add("members", nullptr, nullptr);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(count(&set->kobj), 1u);

	obj m = {{}, "m"}, n = {{}, "n"};
	kobject_init(&m.kobj, &obj_type);
	// The set has to be assigned before the add, which joins the set and, with no parent given,
	// uses it as parent.
	m.kobj.kset = set;
	ASSERT_EQ(kobject_add(&m.kobj, nullptr, "m"), 0);
	EXPECT_EQ(m.kobj.parent, &set->kobj);
	// The creator's 1, plus one as parent and one for membership.
	EXPECT_EQ(count(&set->kobj), 3u) << "parent and membership";
	EXPECT_EQ(child(set->kobj.sd, "m"), m.kobj.sd);
	EXPECT_EQ(path(&m.kobj), "/members/m");

	kobject_init(&n.kobj, &obj_type);
	n.kobj.kset = set;
	ASSERT_EQ(kobject_add(&n.kobj, nullptr, "n"), 0);

	struct kobject *found = kset_find_obj(set, "n");
	EXPECT_EQ(found, &n.kobj);
	// The search returns the object with an extra reference, which the caller must put.
	EXPECT_EQ(count(&n.kobj), 2u);
	kobject_put(found);
	EXPECT_EQ(kset_find_obj(set, "nobody"), nullptr);

	// A member on its way out (count at zero) is not revived.
	refcount_set(&n.kobj.kref.refcount, 0);
	EXPECT_EQ(kset_find_obj(set, "n"), nullptr);
	// The count is restored by hand, as the later put has to bring it from 1 to 0.
	refcount_set(&n.kobj.kref.refcount, 1);

	kobject_del(&m.kobj);
	// Two members had raised the count to 1 + 2 * 2 = 5; removing m returns its two references at
	// once, before m itself is released.
	EXPECT_EQ(count(&set->kobj), 3u);
	EXPECT_TRUE(list_empty(&m.kobj.entry));
	EXPECT_EQ(kset_find_obj(set, "m"), nullptr);
	kobject_put(&m.kobj);
	kobject_put(&n.kobj);
	// n was never deleted explicitly: its last put took it out of the set and returned both
	// references.
	EXPECT_EQ(count(&set->kobj), 1u);
	kset_unregister(set);
	EXPECT_EQ(child(sysfs_root_node, "members"), nullptr);
}

TEST_F(kobject_test, default_groups_come_and_go_with_the_directory)
{
	obj g = {{}, "g"}, b = {{}, "b"};
	ASSERT_EQ(kobject_init_and_add(&g.kobj, &grouped_type, nullptr, "grouped"), 0);
	EXPECT_EQ(show(&g.kobj, "value"), "42\n");
	EXPECT_EQ(show(&g.kobj, "bare"), "error -5") << "no show of the attribute's own";
	// The dispatcher is called directly; with no store function it returns -EIO.
	EXPECT_EQ(g.kobj.ktype->sysfs_ops->store(&g.kobj, &bare_attr.attr, "1", 1), -EIO);
	// Deleting removes the directory while the object stays alive; only the put after it runs the
	// release.
	kobject_del(&g.kobj);
	EXPECT_EQ(child(sysfs_root_node, "grouped"), nullptr);
	kobject_put(&g.kobj);

	// Groups that fail take the new directory with them.
	KlogCapture log;
	// The second file named "value" collides with the first, so the add fails after the directory
	// was made and has to remove it again.
	EXPECT_EQ(kobject_init_and_add(&b.kobj, &broken_type, nullptr, "broken"), -EEXIST);
	EXPECT_EQ(child(sysfs_root_node, "broken"), nullptr);
	EXPECT_EQ(b.kobj.sd, nullptr);
	kobject_put(&b.kobj);
	EXPECT_EQ(released, (std::vector<std::string>{"g", "b"}));
}

TEST_F(kobject_test, rename_and_move_keep_their_references_also_when_sysfs_refuses)
{
	obj p1 = {{}, "p1"}, p2 = {{}, "p2"}, o = {{}, "o"}, sib = {{}, "sib"};
	ASSERT_EQ(kobject_init_and_add(&p1.kobj, &obj_type, nullptr, "p1"), 0);
	ASSERT_EQ(kobject_init_and_add(&p2.kobj, &obj_type, nullptr, "p2"), 0);
	ASSERT_EQ(kobject_init_and_add(&o.kobj, &obj_type, &p1.kobj, "o"), 0);
	ASSERT_EQ(kobject_init_and_add(&sib.kobj, &obj_type, &p1.kobj, "sib"), 0);

	ASSERT_EQ(kobject_rename(&o.kobj, "renamed"), 0);
	EXPECT_STREQ(kobject_name(&o.kobj), "renamed");
	EXPECT_EQ(child(p1.kobj.sd, "renamed"), o.kobj.sd);
	// Any reference the rename holds while it works must be gone by now.
	EXPECT_EQ(count(&o.kobj), 1u);

	EXPECT_EQ(kobject_rename(&o.kobj, "sib"), -EEXIST);
	// The old name must survive a refused rename, or the object and its directory would disagree.
	EXPECT_STREQ(kobject_name(&o.kobj), "renamed");
	EXPECT_EQ(count(&o.kobj), 1u) << "the failed rename dropped its reference";

	obj top = {{}, "top"};
	ASSERT_EQ(kobject_init_and_add(&top.kobj, &obj_type, nullptr, "lonely"), 0);
	// The object sits at the sysfs root with a null parent, and rename refuses that before it
	// touches anything.
	EXPECT_EQ(kobject_rename(&top.kobj, "x"), -EINVAL) << "no parent";
	EXPECT_EQ(count(&top.kobj), 1u);
	EXPECT_EQ(kobject_rename(nullptr, "x"), -EINVAL);

	ASSERT_EQ(kobject_move(&o.kobj, &p2.kobj), 0);
	EXPECT_EQ(o.kobj.parent, &p2.kobj);
	// The move hands o's parent reference from p1 to p2: p1 keeps its own and sib's, and p2 now
	// has its own and o's.
	EXPECT_EQ(count(&p1.kobj), 2u) << "only sib holds p1 now";
	EXPECT_EQ(count(&p2.kobj), 2u);
	EXPECT_EQ(path(&o.kobj), "/p2/renamed");
	EXPECT_EQ(child(p2.kobj.sd, "renamed"), o.kobj.sd);

	// p1 already has a "sib": the move fails and nothing changes hands.
	ASSERT_EQ(kobject_rename(&o.kobj, "sib"), 0);
	// The rename just above gave o the name that is taken under p1, so sysfs refuses. The parent
	// pointer and the counts must then still describe p2.
	EXPECT_EQ(kobject_move(&o.kobj, &p1.kobj), -EEXIST);
	EXPECT_EQ(o.kobj.parent, &p2.kobj);
	EXPECT_EQ(count(&p1.kobj), 2u);
	EXPECT_EQ(count(&p2.kobj), 2u);
	EXPECT_EQ(count(&o.kobj), 1u);

	// Children are put before their parents, so each put here is the last one and releases its
	// object.
	for (obj *x : {&o, &sib, &top, &p1, &p2})
		kobject_put(&x->kobj);
	EXPECT_EQ(released.size(), 5u);
}

TEST_F(kobject_test, plain_objects_and_paths)
{
	// Objects made this way are allocated by the library and have its own type, so their release
	// does not appear in released.
	struct kobject *dir = kobject_create_and_add("plain", nullptr);
	ASSERT_NE(dir, nullptr);
	struct kobject *sub = kobject_create_and_add("sub", dir);
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(path(sub), "/plain/sub");

	KlogCapture log;
	EXPECT_EQ(kobject_create_and_add("sub", dir), nullptr);
	// -17 is -EEXIST. The caller gets only a null pointer, so the log is where the reason shows.
	EXPECT_TRUE(log.contains("kobject: kobject_create_and_add: kobject_add error: -17")) << log.joined();
	// The count is the test's reference plus sub's; the failed object left none behind.
	EXPECT_EQ(count(dir), 2u);

	// An unnamed ancestor: no path.
	obj anon = {{}, "anon"};
	kobject_init(&anon.kobj, &obj_type);
	anon.kobj.parent = sub;
	EXPECT_EQ(path(&anon.kobj), "(null)");
	// The parent was set by hand without taking a reference, so it is cleared before the put,
	// which would otherwise give back one that sub never granted.
	anon.kobj.parent = nullptr;
	kobject_put(&anon.kobj);

	kobject_put(sub);
	kobject_put(dir);
	EXPECT_EQ(child(sysfs_root_node, "plain"), nullptr);
}

TEST_F(kobject_test, misuse_is_reported_and_survived)
{
	KlogCapture log;
	kobject_init(nullptr, &obj_type);
	EXPECT_TRUE(log.contains("invalid kobject pointer!")) << log.joined();

	obj o = {{}, "o"};
	kobject_init(&o.kobj, nullptr);
	EXPECT_TRUE(log.contains("must have a ktype to be initialized properly!"));
	// The refused init leaves the object unmarked, which the add below relies on to detect it.
	EXPECT_FALSE(o.kobj.state_initialized);

	EXPECT_EQ(kobject_add(&o.kobj, nullptr, "o"), -EINVAL);
	EXPECT_TRUE(log.contains("tried to add an uninitialized object, something is seriously wrong."));

	// A get or put of an uninitialised object warns and still counts.
	o.kobj.ktype = &obj_type;
	// Only the count is set up by hand; the initialised flag stays clear, so get and put have a
	// valid count to work on while they warn.
	kref_init(&o.kobj.kref);
	unsigned int warnings = ktest_warning_count();
	kobject_get(&o.kobj);
	EXPECT_TRUE(log.contains("is not initialized, yet kobject_get() is being called."));
	EXPECT_EQ(count(&o.kobj), 2u);
	kobject_put(&o.kobj);
	EXPECT_TRUE(log.contains("is not initialized, yet kobject_put() is being called."));
	EXPECT_EQ(count(&o.kobj), 1u);
	// One warning for the get and one for the put.
	EXPECT_EQ(ktest_warning_count(), warnings + 2);

	kobject_init(&o.kobj, &obj_type);
	// The second init is the misuse; the first one was in order.
	kobject_init(&o.kobj, &obj_type);
	EXPECT_TRUE(log.contains("tried to init an initialized object, something is seriously wrong."));
	// The format expands to nothing, so the name is empty even though a format was given.
	EXPECT_EQ(kobject_add(&o.kobj, nullptr, "%s", ""), -EINVAL);
	EXPECT_TRUE(log.contains("attempted to be registered with empty name!"));
	EXPECT_EQ(kobject_add(nullptr, nullptr, "x"), -EINVAL);
	kobject_put(&o.kobj);
	// After the repeated init and the refused add, one put still releases the object exactly once.
	EXPECT_EQ(released, std::vector<std::string>{"o"});

	// A zeroed set has no ktype, without which it could not be released.
	struct kset bad = {};
	EXPECT_EQ(kset_register(&bad), -EINVAL);
	EXPECT_EQ(kset_register(nullptr), -EINVAL);
}

// The answer lives outside the test because the callbacks are plain functions and cannot capture
// locals.
bool may_mount_answer;
bool ns_may_mount() { return may_mount_answer; }
// The address serves only as a recognisable non-null pointer; nothing here reads through it.
void *ns_grab() { return (void *)&may_mount_answer; }

TEST_F(kobject_test, only_one_network_namespace_type_registers)
{
	struct kobj_ns_type_operations none = {}, net = {}, other = {};
	none.type = KOBJ_NS_TYPE_NONE;
	other.type = (enum kobj_ns_type)2;
	net.type = KOBJ_NS_TYPE_NET;
	net.current_may_mount = ns_may_mount;
	net.grab_current_ns = ns_grab;

	// This must come before the registration, while the slot is still empty; after it, the
	// registered callback decides.
	EXPECT_TRUE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET)) << "an empty slot allows";
	EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), nullptr);
	EXPECT_EQ(kobj_ns_register_type(&none), -EINVAL);
	EXPECT_EQ(kobj_ns_register_type(&other), -EINVAL);
	EXPECT_EQ(kobj_ns_register_type(&net), 0);
	// The slot holds one entry, so even the same operations are refused a second time.
	EXPECT_EQ(kobj_ns_register_type(&net), -EBUSY);
	may_mount_answer = false;
	EXPECT_FALSE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET));
	// The type has no entry of its own, so the refusal set for the network type does not reach it.
	EXPECT_TRUE(kobj_ns_may_mount((enum kobj_ns_type)2));
	EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), (void *)&may_mount_answer);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, nullptr); // no drop function: nothing happens
}

} // namespace
