// Links of a fixture kind: publication in two steps, lookups by id, the
// link file and its fdinfo, release, and the link commands of bpf().
#include "support/kbpf_prog.h"
#include <zelvo/bpf_trampoline.h>
#include "support/klog.h"
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <zelvo/sprintf.h>

using namespace kprog;

namespace {
// The text patcher: refusing, as this processor's does, unless a test lets it patch.
int poke_result = -ENOTSUPP;
// The extension test uses this function's address as the target address of a trampoline.
int traced_function(int x) { return x; }
} // namespace

// Defined outside the unnamed namespace to have external linkage, so the trampoline code can link
// against it. It writes no instruction: with poke_result at 0 the caller is told that the patch
// went in, though the text is unchanged.
int bpf_arch_text_poke(void *, enum bpf_text_poke_type, void *, void *) { return poke_result; }

namespace {

// What the fixture callbacks record, and the results they are told to give. The callbacks get no
// pointer to the test, so this has to be a global.
struct fx_counts {
	int released, dealloced, deferred, detached, updates, map_updates;
	// Returned by fx_update and fx_detach. The zero left by SetUp means success.
	int update_result, detach_result;
	// Kept for comparing addresses; no reference is taken on the program or on the maps below.
	struct bpf_prog *update_old;
	struct bpf_map *map_new, *map_old;
};
// Lives outside the links, so the counts can still be read after a link has been freed.
fx_counts fx;

// The generic link is embedded, and the callbacks get back from it to this record with
// container_of.
struct fx_link {
	struct bpf_link link;
	// Private value of the kind, shown as fx_data in fdinfo and returned as attach_type in the
	// info record.
	u32 data;
};

void fx_release(struct bpf_link *) { fx.released++; }
// Frees the enclosing record, so a test must not touch its link once this has run.
void fx_dealloc(struct bpf_link *link)
{
	fx.dealloced++;
	kfree(container_of(link, struct fx_link, link));
}
// Frees just as fx_dealloc does but has its own counter, which tells a test which of the two
// callbacks was used.
void fx_dealloc_deferred(struct bpf_link *link)
{
	fx.deferred++;
	kfree(container_of(link, struct fx_link, link));
}
// Counts before it returns, so a detach that is told to fail is counted too.
int fx_detach(struct bpf_link *)
{
	fx.detached++;
	return fx.detach_result;
}
// On success the link takes over the caller's reference on new_prog and gives up the one on its
// former program. On failure it takes nothing, and the reference stays with the caller. old_prog
// is recorded but not compared with the link's program.
int fx_update(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	fx.updates++;
	fx.update_old = old_prog;
	// Leaves before the swap, so a refused update has not changed link->prog.
	if (fx.update_result)
		return fx.update_result;
	// The link is switched first and the old program put afterwards, so link->prog does not point
	// at a program whose reference is already gone.
	struct bpf_prog *old = link->prog;
	link->prog = new_prog;
	bpf_prog_put(old);
	return 0;
}
// Keeps bare pointers and takes no references, so the map counts seen by the test show what the
// command itself did.
int fx_update_map(struct bpf_link *, struct bpf_map *new_map, struct bpf_map *old_map)
{
	fx.map_updates++;
	fx.map_new = new_map;
	fx.map_old = old_map;
	return 0;
}
void fx_show(const struct bpf_link *link, struct seq_file *m)
{
	seq_printf(m, "fx_data:\t%u\n", container_of(link, struct fx_link, link)->data);
}
// Fills the cgroup part of the record, matching the default type 3, which fdinfo prints as cgroup.
// The id needs more than 32 bits, so a value cut to 32 bits would show up as 0x22334455.
int fx_fill(const struct bpf_link *link, struct bpf_link_info *info)
{
	info->cgroup.cgroup_id = 0x1122334455ULL;
	info->cgroup.attach_type = container_of(link, struct fx_link, link)->data;
	return 0;
}

// The full kind. It sets dealloc and leaves dealloc_deferred null, because bpf_link_init warns
// when both are given.
const struct bpf_link_ops fx_ops = {
	.release = fx_release,
	.dealloc = fx_dealloc,
	.dealloc_deferred = nullptr,
	.detach = fx_detach,
	.update_prog = fx_update,
	.show_fdinfo = fx_show,
	.fill_link_info = fx_fill,
	.update_map = nullptr,
};
// The operations not named are null. Detach then answers -EOPNOTSUPP and update -EINVAL.
const struct bpf_link_ops fx_bare_ops = {
	.release = fx_release,
	.dealloc = fx_dealloc,
};
// Has no dealloc, so its record is freed through the deferred callback.
const struct bpf_link_ops fx_deferred_ops = {
	.release = fx_release,
	.dealloc_deferred = fx_dealloc_deferred,
};
// With update_map set and no update_prog, the update command reads both of its descriptors as
// maps.
const struct bpf_link_ops fx_map_ops = {
	.release = fx_release,
	.dealloc = fx_dealloc,
	.update_map = fx_update_map,
};

// Fixture with helpers that build a link, publish it and issue the link commands.
struct bpf_links : bpf_prog_test {
	void SetUp() override
	{
		bpf_prog_test::SetUp();
		// Both globals outlive a test, so counts or a permitted patch from an earlier test would
		// otherwise leak into this one.
		fx = {};
		poke_result = -ENOTSUPP;
	}
	// A link of the fixture kind on the program of fd, with its own reference.
	static struct fx_link *new_link(int prog_fd, u32 type = 3, const struct bpf_link_ops *ops = &fx_ops)
	{
		auto *l = (struct fx_link *)kzalloc(sizeof(struct fx_link), GFP_KERNEL);
		// The reference taken here belongs to the link: a freshly loaded program goes from 1 to 2.
		// A negative descriptor makes a link without a program.
		struct bpf_prog *p = prog_fd >= 0 ? bpf_prog_get((u32)prog_fd) : nullptr;
		bpf_link_init(&l->link, (int)type, ops, p);
		l->data = 9;
		return l;
	}
	// Runs both publication steps and returns the installed descriptor. From then on that
	// descriptor holds the link's initial reference, and closing it drops the link.
	static int publish(struct fx_link *l)
	{
		struct bpf_link_primer primer;
		EXPECT_EQ(bpf_link_prime(&l->link, &primer), 0);
		return bpf_link_settle(&primer);
	}
	// Passes old_fd even when flags lack 0x4, so that a test can provoke the refusal of that
	// combination.
	static long link_update(int link_fd, int new_fd, u32 flags, int old_fd)
	{
		union bpf_attr a = {};
		a.link_update.link_fd = (u32)link_fd;
		a.link_update.new_prog_fd = (u32)new_fd;
		a.link_update.flags = flags;
		a.link_update.old_prog_fd = (u32)old_fd;
		return bpf(BPF_LINK_UPDATE, a);
	}
	// Returns a new descriptor that holds its own reference on the link, or a negative error.
	static long by_id(u32 id)
	{
		union bpf_attr a = {};
		a.link_id = id;
		return bpf(BPF_LINK_GET_FD_BY_ID, a);
	}
};

TEST_F(bpf_links, prime_then_settle)
{
	long pfd = load(ret0());
	struct bpf_prog *p = prog_of((int)pfd);
	struct fx_link *l = new_link((int)pfd);
	struct bpf_link_primer primer;

	ASSERT_EQ(bpf_link_prime(&l->link, &primer), 0);
	EXPECT_GT(primer.id, 0u);
	// The reserved id is in the primer, while the link's own id stays 0 until it is settled.
	EXPECT_EQ(l->link.id, 0u);
	// Reserved but not yet handed out.
	EXPECT_EQ(PTR_ERR(bpf_link_by_id(primer.id)), -EAGAIN);
	EXPECT_EQ(by_id(primer.id), -EAGAIN);
	u32 cur = 0;
	// The walk over ids passes over a link that is primed but not settled, and finds nothing here.
	EXPECT_EQ(bpf_link_get_curr_or_next(&cur), nullptr);
	EXPECT_EQ(fget((u32)primer.fd), nullptr) << "the descriptor is not installed yet";

	// Settling stores the id in the link and installs the file under the descriptor number that
	// was reserved earlier.
	int fd = bpf_link_settle(&primer);
	EXPECT_EQ(fd, primer.fd);
	EXPECT_EQ(l->link.id, primer.id);
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	struct bpf_link *got = bpf_link_by_id(primer.id);
	ASSERT_EQ(got, &l->link);
	// One reference for the open descriptor and one taken by the lookup, which has to be put
	// again.
	EXPECT_EQ(atomic64_read(&l->link.refcnt), 2);
	bpf_link_put_direct(got);
	// cur goes in as the id to start from and comes back as the id that was found.
	cur = 0;
	got = bpf_link_get_curr_or_next(&cur);
	EXPECT_EQ(got, &l->link);
	EXPECT_EQ(cur, primer.id);
	bpf_link_put_direct(got);
	u32 next = 0;
	EXPECT_EQ(next_id(BPF_LINK_GET_NEXT_ID, 0, &next), 0);
	EXPECT_EQ(next, primer.id);
	// Ids start above 0, so 0 names no link even while one exists.
	EXPECT_EQ(by_id(0), -ENOENT);

	// A second descriptor by id; the link lives while either is open.
	long fd2 = by_id(primer.id);
	ASSERT_GE(fd2, 0);
	EXPECT_EQ(close_fd(fd), 0);
	EXPECT_EQ(fx.released, 0);
	// One reference is the program descriptor's and one the link's; a second link descriptor adds
	// none.
	EXPECT_EQ(refs(p), 2);

	// The fdinfo text, and the record with the kind's part.
	char tag[17];
	// Byte i fills positions 2*i and 2*i+1. The size 3 covers two digits and a terminator, which
	// the next byte overwrites, so 8 bytes end as 16 digits and one final zero.
	for (int i = 0; i < 8; i++)
		snprintf(tag + 2 * i, 3, "%02x", p->tag[i]);
	// The text is compared whole, so the order is checked too: the common lines first, the kind's
	// own line last.
	EXPECT_EQ(fdinfo_text((int)fd2), "link_type:\tcgroup\nlink_id:\t" + std::to_string(primer.id) +
						 "\nprog_tag:\t" + tag + "\nprog_id:\t" + std::to_string(p->aux->id) +
						 "\nfx_data:\t9\n");
	union bpf_attr ia = {};
	ia.info.bpf_fd = (u32)fd2;
	ia.info.info_len = 64;
	ia.info.info = uptr(INFO);
	// The command reads the caller's record before it writes one, so the buffer must be readable
	// and is filled with zeros first.
	put_user_bytes(INFO, std::string(64, '\0'));
	ASSERT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, ia), 0);
	struct bpf_link_info info;
	std::string s = get_user_bytes(INFO, 64);
	memcpy(&info, s.data(), 64);
	EXPECT_EQ(info.type, 3u);
	EXPECT_EQ(info.id, primer.id);
	EXPECT_EQ(info.prog_id, p->aux->id);
	EXPECT_EQ(info.cgroup.cgroup_id, 0x1122334455ULL);
	EXPECT_EQ(info.cgroup.attach_type, 9u);
	// An address that the command cannot copy from fails with -EFAULT.
	ia.info.info = 0xc0000000ULL;
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, ia), -EFAULT);
	// Read in, but not written back.
	ia.info.info = uptr(INFO);
	// Read-only pages let the copy in succeed and make the copy out fail. Write access is given
	// back afterwards.
	host_user_set_pages(HOST_USER_START + INFO, 64, HOST_USER_RO);
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, ia), -EFAULT);
	host_user_set_pages(HOST_USER_START + INFO, 64, HOST_USER_RW);

	keep_caps({ CAP_BPF });
	// The link is still alive under this id, so the refusal comes from the reduced capabilities
	// and not from a missing link.
	EXPECT_EQ(by_id(primer.id), -EPERM);

	// The last descriptor: released once, freed at once, id gone.
	EXPECT_EQ(close_fd((int)fd2), 0);
	EXPECT_EQ(fx.released, 1);
	EXPECT_EQ(fx.dealloced, 1);
	EXPECT_EQ(refs(p), 1);
	// Asks the lookup function directly, since the command would now answer -EPERM whether or not
	// the id exists.
	EXPECT_EQ(PTR_ERR(bpf_link_by_id(primer.id)), -ENOENT);
	close_fd((int)pfd);
}

// Descriptor 0 is a descriptor like any other.
TEST_F(bpf_links, descriptor_zero)
{
	long pfd = load(ret0());
	// Done after the load, so the program does not take number 0. The next descriptor reserved,
	// the link's, then gets it as the lowest free one.
	close_fd(0);
	struct fx_link *l = new_link((int)pfd);
	ASSERT_EQ(publish(l), 0);
	u32 id = l->link.id;
	long other = by_id(id);
	ASSERT_GE(other, 1);
	// Frees number 0 again while the other descriptor keeps the link alive, so that the lookup by
	// id has to return 0 as a success.
	close_fd(0);
	EXPECT_EQ(by_id(id), 0);
	// One reference for each of the two open descriptors.
	EXPECT_EQ(atomic64_read(&l->link.refcnt), 2);
	close_fd((int)other);
	EXPECT_EQ(fx.released, 0) << "descriptor 0 holds the link";
	close_fd(0);
	EXPECT_EQ(fx.released, 1);
	close_fd((int)pfd);
}

TEST_F(bpf_links, cleaned_up_primer_leaves_nothing)
{
	long pfd = load(ret0());
	struct bpf_prog *p = prog_of((int)pfd);
	struct fx_link *l = new_link((int)pfd);
	struct bpf_link_primer primer;
	ASSERT_EQ(bpf_link_prime(&l->link, &primer), 0);
	// The program descriptor's reference and the one new_link took for the link.
	EXPECT_EQ(refs(p), 2);

	// Undoes the first step: the id and the descriptor are given back and the link is freed
	// without its release callback.
	bpf_link_cleanup(&primer);
	// Runs work that is still pending, so the counts below are final.
	settle();
	EXPECT_EQ(fx.released, 0) << "nothing was attached";
	EXPECT_EQ(fx.dealloced, 1);
	EXPECT_EQ(refs(p), 2) << "the caller keeps its reference";
	// Drops the reference new_link took, which cleanup left to the caller.
	bpf_prog_put(p);
	EXPECT_EQ(PTR_ERR(bpf_link_by_id(primer.id)), -ENOENT);
	u32 next = 0;
	EXPECT_EQ(next_id(BPF_LINK_GET_NEXT_ID, 0, &next), -ENOENT);
	// The lowest free number is handed out, so getting primer.fd again shows that its reservation
	// was given up.
	int fd = get_unused_fd_flags(0);
	EXPECT_EQ(fd, primer.fd) << "the reserved descriptor is free again";
	// No file was installed here, so the number is given back and not closed.
	put_unused_fd((unsigned int)fd);
	close_fd((int)pfd);
}

TEST_F(bpf_links, release_paths)
{
	long pfd = load(ret0());
	struct bpf_prog *p = prog_of((int)pfd);

	// The workqueue put frees later; the direct one at once.
	struct fx_link *l = new_link((int)pfd);
	// Raises the count to 2: the first put leaves the link alive and the second one queues its
	// release.
	bpf_link_inc(&l->link);
	bpf_link_put(&l->link);
	bpf_link_put(&l->link);
	EXPECT_EQ(fx.dealloced, 0);
	settle();
	EXPECT_EQ(fx.released, 1);
	EXPECT_EQ(fx.dealloced, 1);
	EXPECT_EQ(refs(p), 1);

	// A kind that frees after a grace period gets its program reference
	// dropped there, before its record goes.
	l = new_link((int)pfd, 3, &fx_deferred_ops);
	bpf_link_put_direct(&l->link);
	// The release callback runs within the direct put; just the freeing waits. The counts add up
	// over this test, hence 2.
	EXPECT_EQ(fx.released, 2);
	settle();
	EXPECT_EQ(fx.deferred, 1);
	EXPECT_EQ(refs(p), 1);

	// A kind whose program is gone is not released.
	l = new_link(-1);
	// A null program skips the release callback but not the freeing: released stays at 2 and
	// dealloced goes from 1 to 2.
	bpf_link_put_direct(&l->link);
	EXPECT_EQ(fx.released, 2);
	EXPECT_EQ(fx.dealloced, 2);

	// Both ways of freeing: an internal error at init.
	static const struct bpf_link_ops both = {
		.release = fx_release,
		.dealloc = fx_dealloc,
		.dealloc_deferred = fx_dealloc_deferred,
	};
	// Capturing starts before the link is initialised, since that is when the warning is printed.
	KlogCapture k;
	l = new_link(-1, 3, &both);
	EXPECT_TRUE(k.contains("WARNING")) << k.joined();
	// Freed by hand, because this link was neither published nor put.
	kfree(l);
	close_fd((int)pfd);
}

TEST_F(bpf_links, type_without_name)
{
	long pfd = load(ret0());
	// Type 7 has no registered name, so fdinfo prints the number in angle brackets.
	int fd = publish(new_link((int)pfd, 7));
	ASSERT_GE(fd, 0);
	KlogCapture k;
	std::string text = fdinfo_text(fd);
	// Compares the first line with its newline; the lines after it vary with the ids.
	EXPECT_EQ(text.substr(0, text.find('\n') + 1), "link_type:\t<7>\n");
	EXPECT_TRUE(k.contains("missing BPF_LINK_TYPE(...) for link type 7")) << k.joined();
	// Emptied so that the second reading is judged on its own messages.
	k.clear();
	fdinfo_text(fd);
	EXPECT_FALSE(k.contains("missing BPF_LINK_TYPE")) << "warned once";
	// Files of links refuse reads and writes.
	struct file *f = fget((u32)fd);
	// The refusal does not depend on the arguments, so null pointers and a length of 0 will do.
	EXPECT_EQ(f->f_op->read(f, nullptr, 0, nullptr), -EINVAL);
	EXPECT_EQ(f->f_op->write(f, nullptr, 0, nullptr), -EINVAL);
	fput(f);
	close_fd(fd);
	close_fd((int)pfd);
}

TEST_F(bpf_links, update)
{
	long pa = load(ret0()), pb = load(ret0()), pc = load(ret0());
	struct bpf_prog *a = prog_of((int)pa), *b = prog_of((int)pb), *c = prog_of((int)pc);
	int fd = publish(new_link((int)pa));

	EXPECT_EQ(link_update(fd, (int)pb, 0, (int)pa), -EINVAL) << "an old program only with 0x4";
	EXPECT_EQ(fx.updates, 0);
	// The command may have taken a reference on the new program before it refused, and this shows
	// that none is left.
	EXPECT_EQ(refs(b), 1);
	// Bit 0x1 is not a flag this command accepts.
	EXPECT_EQ(link_update(fd, (int)pb, 0x1, 0), -EINVAL);
	EXPECT_EQ(link_update((int)pa, (int)pb, 0, 0), -EINVAL) << "not a link";
	EXPECT_EQ(link_update(999, (int)pb, 0, 0), -EBADF);
	EXPECT_EQ(link_update(fd, 999, 0, 0), -EBADF);

	// With 0x4 the caller names the program it expects on the link. The link's reference moves
	// from a to b: a falls from 2 to 1 and b rises from 1 to 2.
	EXPECT_EQ(link_update(fd, (int)pb, 0x4, (int)pa), 0);
	EXPECT_EQ(fx.update_old, a);
	EXPECT_EQ(refs(a), 1);
	EXPECT_EQ(refs(b), 2);
	EXPECT_EQ(link_update(fd, (int)pc, 0, 0), 0);
	// Without 0x4 the callback is given no expected program.
	EXPECT_EQ(fx.update_old, nullptr);
	EXPECT_EQ(refs(b), 1);
	EXPECT_EQ(refs(c), 2);

	// A refused update keeps the link as it was and drops the new reference.
	fx.update_result = -EPERM;
	// The link holds c here. The callback fails before its swap, so c keeps 2 references, and the
	// one taken on a for this call is dropped.
	EXPECT_EQ(link_update(fd, (int)pa, 0x4, (int)pb), -EPERM);
	EXPECT_EQ(refs(a), 1);
	EXPECT_EQ(refs(b), 1);
	EXPECT_EQ(refs(c), 2);
	close_fd(fd);

	// A kind without the operation.
	fd = publish(new_link((int)pa, 3, &fx_bare_ops));
	// fx.update_result is still -EPERM, so -EINVAL shows that the missing operation is noticed and
	// fx_update is not called.
	EXPECT_EQ(link_update(fd, (int)pb, 0, 0), -EINVAL);
	EXPECT_EQ(refs(b), 1);
	close_fd(fd);

	// A kind updated by map takes maps.
	int m1 = map_create(), m2 = map_create();
	fd = publish(new_link((int)pa, 9, &fx_map_ops));
	// The rule for 0x4 holds for maps as well: an old map without the flag is refused.
	EXPECT_EQ(link_update(fd, m1, 0, m2), -EINVAL);
	EXPECT_EQ(link_update(fd, m1, 0x4, m2), 0);
	// These lookups add the test's own references. With the descriptor's that makes 2, and a
	// reference left over from the update would make 3.
	struct bpf_map *map1 = bpf_map_get((u32)m1), *map2 = bpf_map_get((u32)m2);
	EXPECT_EQ(fx.map_new, map1);
	EXPECT_EQ(fx.map_old, map2);
	EXPECT_EQ(atomic64_read(&map1->refcnt), 2) << "the command's references are dropped";
	EXPECT_EQ(atomic64_read(&map2->refcnt), 2);
	bpf_map_put(map1);
	bpf_map_put(map2);
	// The descriptor is open but of the wrong sort, which gives -EINVAL; a closed one would give
	// -EBADF.
	EXPECT_EQ(link_update(fd, (int)pa, 0, 0), -EINVAL) << "a program is not a map";
	close_fd(fd);
	close_fd(m1);
	close_fd(m2);
	close_fd((int)pa);
	close_fd((int)pb);
	close_fd((int)pc);
}

TEST_F(bpf_links, detach)
{
	long pfd = load(ret0());
	int fd = publish(new_link((int)pfd));
	int bare = publish(new_link((int)pfd, 2, &fx_bare_ops));
	union bpf_attr a = {};
	a.link_detach.link_fd = (u32)fd;
	// Differs from the errors the command raises itself, so seeing it shows that the callback's
	// result is passed through.
	fx.detach_result = -ENOLINK;
	EXPECT_EQ(bpf(BPF_LINK_DETACH, a), -ENOLINK);
	EXPECT_EQ(fx.detached, 1);
	a.link_detach.link_fd = (u32)bare;
	EXPECT_EQ(bpf(BPF_LINK_DETACH, a), -EOPNOTSUPP);
	a.link_detach.link_fd = (u32)pfd;
	EXPECT_EQ(bpf(BPF_LINK_DETACH, a), -EINVAL);
	// The program's descriptor and the two links; a detach does not drop the link's program.
	EXPECT_EQ(refs(prog_of((int)pfd)), 3);
	close_fd(fd);
	close_fd(bare);
	close_fd((int)pfd);
}

TEST_F(bpf_links, create_and_raw_tracepoint_open)
{
	// Has to come before the loads below, which use program types 1, 6 and 28.
	make_loadable({ 1, 6, 28 });
	long ext = load(ret0(), 28), filt = load(ret0(), 1), sys = load(ret0()), xdp = load(ret0(), 6);
	ASSERT_GE(ext, 0);
	ASSERT_GE(xdp, 0);
	struct bpf_prog *e = prog_of((int)ext), *t = prog_of((int)sys);

	union bpf_attr r = {};
	// The length 3 is given so that the terminating zero is copied to user memory as part of the
	// name.
	put_user_bytes(BUF, std::string("tp\0", 3));
	r.raw_tracepoint.name = uptr(BUF);
	r.raw_tracepoint.prog_fd = (u32)ext;
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -EINVAL) << "an extension with a name";
	r.raw_tracepoint.prog_fd = (u32)filt;
	// A socket filter is refused with a name, and below without one.
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -EINVAL);
	r.raw_tracepoint.name = 0;
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -EINVAL) << "a socket filter";
	// Loaded without a target, attached without one: nothing to attach to.
	r.raw_tracepoint.prog_fd = (u32)ext;
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -EINVAL);
	// Back to the descriptor's reference alone, so the refused opens kept none.
	EXPECT_EQ(refs(e), 1);

	union bpf_attr c = {};
	c.link_create.prog_fd = (u32)ext;
	c.link_create.target_fd = (u32)sys;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EINVAL) << "a target descriptor needs a type id";
	// Stays set for the calls below, so their errors no longer come from a missing type id.
	c.link_create.tracing.target_btf_id = 5;
	// Another target than the load's is checked as a load checks it: one without type information is refused.
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EINVAL);
	// A trampoline key has the target program's id in the upper 32 bits and the type id in the
	// lower: id 7 and type 5 give 0x700000005. The refused create must leave no trampoline under
	// it.
	EXPECT_EQ(bpf_trampoline_lookup_existing(((u64)prog_of((int)sys)->aux->id << 32) | 5), nullptr);
	c.link_create.target_fd = 999;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EBADF);
	EXPECT_EQ(refs(e), 1);
	EXPECT_EQ(refs(t), 1);

	// The attach-type check first, then the program type's link kind.
	c = {};
	c.link_create.prog_fd = (u32)sys;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EINVAL);
	c.link_create.prog_fd = (u32)xdp;
	c.link_create.attach_type = 38;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EINVAL) << "an XDP program on a socket-map attach type";
	c.link_create.attach_type = 44;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EINVAL);
	c.link_create.prog_fd = 999;
	c.link_create.attach_type = 37;
	// A closed program descriptor is reported as -EBADF.
	EXPECT_EQ(bpf(BPF_LINK_CREATE, c), -EBADF);
	// None of the refused creates kept a reference on the XDP program.
	EXPECT_EQ(refs(prog_of((int)xdp)), 1);
	for (long fd : { ext, filt, sys, xdp })
		close_fd((int)fd);
}

// What a load with a target prepared (its trampoline, a module type id with
// bit 31 set, and its reference on the target) is what a plain attach uses.
TEST_F(bpf_links, an_extension_attaches_through_its_prepared_trampoline)
{
	make_loadable({ 28 });
	long ext = load(ret0(), 28), sys = load(ret0());
	ASSERT_GE(ext, 0);
	struct bpf_prog *e = prog_of((int)ext), *t = prog_of((int)sys);
	// Type id 5 with bit 31 set in the lower half, the target's id in the upper. The link later
	// reports the type id as 5, without that bit.
	u64 key = ((u64)t->aux->id << 32) | 0x80000005U;
	struct bpf_attach_target_info info = {};
	info.tgt_addr = (long)(unsigned long)traced_function;
	// Returns the trampoline with one reference, which is handed to the program below.
	struct bpf_trampoline *tr = bpf_trampoline_get(key, &info);
	ASSERT_NE(tr, nullptr);
	// Puts the program into the state a load with a target leaves. It now owns the trampoline
	// reference and one on the target, which raises refs(t) to 2.
	e->aux->dst_trampoline = tr;
	e->aux->dst_prog = bpf_prog_get((u32)sys);

	union bpf_attr r = {};
	r.raw_tracepoint.prog_fd = (u32)ext;
	// poke_result is still -ENOTSUPP, so the attach gets as far as patching, and that error
	// reaches the caller.
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -ENOTSUPP);
	EXPECT_EQ(e->aux->dst_trampoline, tr) << "a refused attach keeps what the load prepared";
	EXPECT_EQ(e->aux->dst_prog, t);
	// Any reference the failed attempt took is gone again.
	EXPECT_EQ(tr->refcnt, 1);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0), nullptr) << "no trampoline of its own for an attach without a key";

	// The same request is repeated with patching allowed, which shows that the failed try left
	// everything usable.
	poke_result = 0;
	long lfd = bpf(BPF_RAW_TRACEPOINT_OPEN, r);
	ASSERT_GE(lfd, 0);
	EXPECT_EQ(e->aux->dst_trampoline, nullptr);
	EXPECT_EQ(e->aux->dst_prog, nullptr);
	EXPECT_EQ(tr->extension_prog, e);
	EXPECT_EQ(tr->refcnt, 1) << "the load's reference moved to the link";
	// The target descriptor's reference and the one that went from the program to the link.
	EXPECT_EQ(refs(t), 2);
	std::string text = fdinfo_text((int)lfd);
	char want[96];
	snprintf(want, sizeof(want), "attach_type:\t0\ntarget_obj_id:\t%u\ntarget_btf_id:\t5\n", t->aux->id);
	EXPECT_NE(text.find(want), std::string::npos) << text;
	// Takes a reference on the link so that its operations can be called directly; it is put again
	// below.
	struct bpf_link *link = bpf_link_get_from_fd((u32)lfd);
	ASSERT_FALSE(IS_ERR(link));
	struct bpf_link_info li = {};
	EXPECT_EQ(link->ops->fill_link_info(link, &li), 0);
	EXPECT_EQ((u32)li.tracing.attach_type, 0u);
	EXPECT_EQ((u32)li.tracing.target_obj_id, t->aux->id);
	EXPECT_EQ((u32)li.tracing.target_btf_id, 5u);
	bpf_link_put(link);
	EXPECT_EQ(bpf(BPF_RAW_TRACEPOINT_OPEN, r), -EINVAL) << "the load's target is used up";

	// poke_result is still 0, so the detach can patch as well. The trampoline and the target
	// reference then go with the link.
	EXPECT_EQ(close_fd((int)lfd), 0);
	settle();
	EXPECT_EQ(bpf_trampoline_lookup_existing(key), nullptr);
	EXPECT_EQ(refs(t), 1);

	// A descriptor naming the load's own target reuses what the load prepared
	// (a program without type information would fail a new check) and keeps one reference.
	tr = bpf_trampoline_get(key, &info);
	e->aux->dst_trampoline = tr;
	e->aux->dst_prog = bpf_prog_get((u32)sys);
	union bpf_attr c = {};
	c.link_create.prog_fd = (u32)ext;
	c.link_create.target_fd = (u32)sys;
	// Must equal the lower half of the key, bit 31 included, for the request to name the prepared
	// target.
	c.link_create.tracing.target_btf_id = 0x80000005U;
	lfd = bpf(BPF_LINK_CREATE, c);
	ASSERT_GE(lfd, 0);
	EXPECT_EQ(tr->extension_prog, e);
	EXPECT_EQ(refs(t), 2) << "the descriptor's reference kept, the load's dropped";
	EXPECT_EQ(close_fd((int)lfd), 0);
	settle();
	// The link held one reference on the target, not two, so closing it brings the count back to
	// the descriptor's.
	EXPECT_EQ(refs(t), 1);
	close_fd((int)ext);
	close_fd((int)sys);
}

TEST_F(bpf_links, prog_bind_map_keeps_one_entry)
{
	long pfd = load(ret0());
	int m = map_create();
	struct bpf_prog *p = prog_of((int)pfd);
	struct bpf_map *map = bpf_map_get((u32)m);
	union bpf_attr a = {};
	a.prog_bind_map.prog_fd = (u32)pfd;
	a.prog_bind_map.map_fd = (u32)m;
	EXPECT_EQ(bpf(BPF_PROG_BIND_MAP, a), 0);
	// Binding the same pair again succeeds but adds neither an entry nor a reference.
	EXPECT_EQ(bpf(BPF_PROG_BIND_MAP, a), 0);
	EXPECT_EQ(p->aux->used_map_cnt, 1u);
	EXPECT_EQ(p->aux->used_maps[0], map);
	// A second reference taken by the repeated bind would make this 4.
	EXPECT_EQ(atomic64_read(&map->refcnt), 3) << "descriptor, program, test";
	bpf_map_put(map);
	close_fd((int)pfd);
	close_fd(m);
}

} // namespace
