// The BPF file system: mount options, the dot rule, pins of maps, programs
// and links, getting them back by path, the map view, and what unlink,
// rename and separate instances do to pinned objects.
#include "support/kbpf_prog.h"
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

// Pins maps, programs and links into freshly mounted BPF file systems through the bpf and path
// system calls, then checks error codes, file kinds and the number of live objects. A test usually
// mounts an instance, opens its root as a directory descriptor and gives that descriptor as the
// base for relative names. The static helpers pass names through fixed slots in user memory, so a
// later call overwrites an earlier name. The fixture records its mounts and takes them down before
// the base fixture is torn down.
extern struct file_system_type bpf_fs_type;

using namespace kprog;

namespace {

// Offsets into the simulated user range: system calls get HOST_USER_START added, attribute fields
// go through uptr. NAME2 lies 0x100 above NAME, so where a call uses both, the first string with
// its terminator must fit in 256 bytes or the second write cuts into it.
constexpr unsigned long NAME = 0x5000, NAME2 = 0x5100, RBUF = 0x6000;

struct fx_link {
	struct bpf_link link;
};
void fx_dealloc(struct bpf_link *link) { kfree(container_of(link, struct fx_link, link)); }
// new_link attaches the link to nothing, so there is nothing to undo here; the memory itself goes
// in fx_dealloc.
void fx_release(struct bpf_link *) {}
const struct bpf_link_ops fx_ops = {.release = fx_release, .dealloc = fx_dealloc};

// An element printer for the map view: "key: value".
void kt_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	// The result is used without a null test, so the key must be present in the map. The copy
	// below takes 8 bytes, the width that update stores.
	void *v = map->ops->map_lookup_elem(map, key);
	u64 val = 0;
	memcpy(&val, v, sizeof(val));
	seq_printf(m, "%u: %llu\n", *(u32 *)key, (unsigned long long)val);
}
// A private copy of kt_ops that differs in the show callback. Tests that want a map view put its
// address in bpf_map_types before they create the map.
struct bpf_map_ops kt_print_ops;

struct bpffs : bpf_prog_test {
	std::vector<struct vfsmount *> mounts;

	// This hides the base class's static function of the same name, and the test framework calls
	// just this one, so the base set-up has to be called by hand.
	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		ktest_seq_boot();
	}

	void SetUp() override
	{
		bpf_prog_test::SetUp();
		// The whole table is copied first and the callback set afterwards; the other way round the
		// copy would wipe the callback.
		kt_print_ops = kt_ops;
		kt_print_ops.map_seq_show_elem = kt_show_elem;
	}
	void TearDown() override
	{
		for (auto *m : mounts)
			kern_unmount(m);
		bpf_prog_test::TearDown();
	}
	// The options are handed over in a writable copy, cut at 63 characters. A null opts stays a
	// null data pointer, which gives a mount with the defaults.
	struct vfsmount *mount(const char *opts = nullptr)
	{
		char buf[64] = {};
		if (opts)
			snprintf(buf, sizeof(buf), "%s", opts);
		struct vfsmount *m = vfs_kern_mount(&bpf_fs_type, 0, "bpf", opts ? buf : nullptr);
		EXPECT_FALSE(IS_ERR(m)) << PTR_ERR(m);
		mounts.push_back(m);
		return m;
	}
	// A descriptor of the instance's root directory.
	int root_fd(struct vfsmount *m)
	{
		struct path p = {m, m->mnt_root};
		struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		// The descriptor takes over the file's reference here, so closing it is what releases the
		// directory.
		fd_install((unsigned int)fd, f);
		return fd;
	}
	// Calls the superblock's show_options on a hand-made seq_file over a stack buffer. The length
	// comes from count, and the text keeps its leading comma, as in ",mode=700".
	static std::string shown_options(struct vfsmount *m)
	{
		char buf[128] = {};
		struct seq_file s = {};
		s.buf = buf;
		s.size = sizeof(buf);
		m->mnt_sb->s_op->show_options(&s, m->mnt_root);
		return std::string(buf, s.count);
	}
	// BPF_F_PATH_FD makes dir_fd the starting point of the name. The terminator is appended by
	// hand because the size of a std::string does not include it.
	static long pin(int obj_fd, int dir_fd, const char *name)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		union bpf_attr a = {};
		a.bpf_fd = (u32)obj_fd;
		a.pathname = uptr(NAME);
		a.path_fd = dir_fd;
		a.file_flags = BPF_F_PATH_FD;
		return bpf(BPF_OBJ_PIN, a);
	}
	// Returns a new descriptor that the caller owns, or a negative error. With flags left at 0 the
	// object is asked for with both read and write access.
	static long get(int dir_fd, const char *name, u32 flags = 0)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		union bpf_attr a = {};
		a.pathname = uptr(NAME);
		a.path_fd = dir_fd;
		a.file_flags = flags | BPF_F_PATH_FD;
		return bpf(BPF_OBJ_GET, a);
	}
	static long openat(int dir_fd, const char *name, int flags = O_RDONLY)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		return ksyscall(sys_openat, (unsigned long)dir_fd, HOST_USER_START + NAME, (unsigned long)flags, 0);
	}
	static long unlinkat(int dir_fd, const char *name)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		return ksyscall(sys_unlinkat, (unsigned long)dir_fd, HOST_USER_START + NAME, 0);
	}
	static long mkdirat(int dir_fd, const char *name)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		return ksyscall(sys_mkdirat, (unsigned long)dir_fd, HOST_USER_START + NAME, 0700);
	}
	static long symlinkat(const char *target, int dir_fd, const char *name)
	{
		put_user_bytes(NAME, std::string(target) + '\0');
		put_user_bytes(NAME2, std::string(name) + '\0');
		return ksyscall(sys_symlinkat, HOST_USER_START + NAME, (unsigned long)dir_fd, HOST_USER_START + NAME2);
	}
	// Errors are folded into the returned text, so a missing name reads as "error -2". The link
	// text arrives without a terminator, hence the explicit length n.
	static std::string readlinkat(int dir_fd, const char *name)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		long n = ksyscall(sys_readlinkat, (unsigned long)dir_fd, HOST_USER_START + NAME, HOST_USER_START + RBUF, 256);
		return n < 0 ? "error " + std::to_string(n) : get_user_bytes(RBUF, (size_t)n);
	}
	static long renameat(int dir_fd, const char *from, const char *to)
	{
		put_user_bytes(NAME, std::string(from) + '\0');
		put_user_bytes(NAME2, std::string(to) + '\0');
		return ksyscall(sys_renameat, (unsigned long)dir_fd, HOST_USER_START + NAME, (unsigned long)dir_fd,
				HOST_USER_START + NAME2);
	}
	// Everything a read of the descriptor gives until the end or an error.
	static std::string read_all(int fd, long *err = nullptr)
	{
		std::string out;
		for (;;) {
			long n = ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + RBUF, 4096);
			// Zero is the end and a negative value an error; err receives whichever ended the
			// loop, so a caller can tell a complete read from a broken one.
			if (n <= 0) {
				if (err)
					*err = n;
				return out;
			}
			out += get_user_bytes(RBUF, (size_t)n);
		}
	}
	// The reference taken for the lookup is dropped again, so asking for the id leaves the map's
	// lifetime unchanged.
	static u32 map_id(int fd)
	{
		struct bpf_map *m = bpf_map_get((u32)fd);
		u32 id = m->id;
		bpf_map_put(m);
		return id;
	}
	static long map_by_id(u32 id)
	{
		union bpf_attr a = {};
		a.map_id = id;
		return bpf(BPF_MAP_GET_FD_BY_ID, a);
	}
	static long update(int fd, u32 key, u64 value)
	{
		// Key and value go over as raw bytes in native order, 4 and 8 long, so the map must have
		// been created with these sizes.
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		put_user_bytes(VAL, std::string((const char *)&value, 8));
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = uptr(KEY);
		a.value = uptr(VAL);
		return bpf(BPF_MAP_UPDATE_ELEM, a);
	}
	// A published link of the fixture kind on the program of prog_fd.
	static int new_link(int prog_fd)
	{
		auto *l = (struct fx_link *)kzalloc(sizeof(struct fx_link), GFP_KERNEL);
		// The program reference from bpf_prog_get passes to the link. Priming reserves the id and
		// descriptor, and settling publishes them, so the link can be found by others from then
		// on.
		bpf_link_init(&l->link, 3, &fx_ops, bpf_prog_get((u32)prog_fd));
		struct bpf_link_primer primer;
		EXPECT_EQ(bpf_link_prime(&l->link, &primer), 0);
		return bpf_link_settle(&primer);
	}
	// The file operations table identifies the kind of object behind a descriptor. A negative fd
	// becomes a huge number, finds no file and gives false.
	static bool is_file_of(long fd, const struct file_operations *fops)
	{
		struct file *f = fget((unsigned int)fd);
		bool ok = f && f->f_op == fops;
		if (f)
			fput(f);
		return ok;
	}
};

TEST_F(bpffs, mode_option_and_shown_options)
{
	struct vfsmount *m = mount("mode=0700");
	EXPECT_EQ(m->mnt_root->d_inode->i_mode & 07777, 01700);
	// The root gets the sticky bit on top of the option, 0700 becoming 01700, but the shown value
	// leaves that bit out.
	EXPECT_EQ(shown_options(m), ",mode=700");

	struct vfsmount *d = mount();
	EXPECT_EQ(d->mnt_root->d_inode->i_mode & 07777, 01777);
	EXPECT_EQ(shown_options(d), "");
	EXPECT_EQ(d->mnt_sb->s_magic, 0xcafe4a11UL);

	// Only the low twelve bits count; the sticky bit never shows. Other
	// options are ignored.
	struct vfsmount *w = mount("mode=017777,size=4");
	EXPECT_EQ(w->mnt_root->d_inode->i_mode & 07777, 07777);
	// 017777 is masked to 07777, and taking away the sticky bit 01000 leaves 6777.
	EXPECT_EQ(shown_options(w), ",mode=6777");
	struct vfsmount *s = mount("mode=1777");
	// Without the sticky bit 1777 is 777, the default, and a default mode is not shown.
	EXPECT_EQ(shown_options(s), "");
}

TEST_F(bpffs, dot_names_refused_and_plain_names_made)
{
	int root = root_fd(mount());
	EXPECT_EQ(mkdirat(root, "a.b"), -EPERM);
	int fd = map_create();
	EXPECT_EQ(pin(fd, root, "m.x"), -EPERM);
	EXPECT_EQ(mkdirat(root, "dir"), 0);
	EXPECT_EQ(pin(fd, root, "dir/m"), 0);
	EXPECT_EQ(unlinkat(root, "dir/m"), 0);
}

TEST_F(bpffs, pin_refusals)
{
	int root = root_fd(mount());
	// A descriptor that is no BPF object.
	EXPECT_EQ(pin(0, root, "x"), -EINVAL);
	// A directory of another file system.
	int map = map_create();
	// mnt and sb come from the base fixture's own file system. The directory opens normally, so
	// the refusal comes from the pin itself.
	struct path p = {mnt, sb->s_root};
	struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	int other = get_unused_fd_flags(0);
	fd_install((unsigned int)other, f);
	EXPECT_EQ(pin(map, other, "x"), -EPERM);
	// A name already taken.
	EXPECT_EQ(pin(map, root, "m"), 0);
	EXPECT_EQ(pin(map, root, "m"), -EEXIST);
	EXPECT_EQ(unlinkat(root, "m"), 0);
	// The name is gone and this was the last descriptor, so a count of zero also shows that the
	// refused pins kept no reference.
	close_fd(map);
	settle();
	EXPECT_EQ(kt_live_maps, 0);
}

TEST_F(bpffs, get_flag_checks)
{
	int root = root_fd(mount());
	int map = map_create();
	ASSERT_EQ(pin(map, root, "m"), 0);
	union bpf_attr a = {};
	put_user_bytes(NAME, std::string("m") + '\0');
	a.pathname = uptr(NAME);
	a.path_fd = root;
	a.file_flags = BPF_F_PATH_FD;
	// A get takes no object descriptor, so a nonzero bpf_fd is refused even though the name is
	// right.
	a.bpf_fd = (u32)map;
	EXPECT_EQ(bpf(BPF_OBJ_GET, a), -EINVAL);
	a.bpf_fd = 0;
	// Without BPF_F_PATH_FD a nonzero path_fd is an error rather than being ignored.
	a.file_flags = 0;
	EXPECT_EQ(bpf(BPF_OBJ_GET, a), -EINVAL);
	// Both access flags at once.
	EXPECT_EQ(get(root, "m", BPF_F_RDONLY | BPF_F_WRONLY), -EINVAL);
	long rd = get(root, "m", BPF_F_RDONLY);
	EXPECT_GE(rd, 0);
	struct file *f = fget((unsigned int)rd);
	EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
	fput(f);
	EXPECT_EQ(get(root, "nothing"), -ENOENT);
	// A directory holds no object.
	ASSERT_EQ(mkdirat(root, "d"), 0);
	EXPECT_EQ(get(root, "d"), -EACCES);
	EXPECT_EQ(unlinkat(root, "m"), 0);
}

TEST_F(bpffs, program_pin_opens_only_through_get)
{
	int root = root_fd(mount());
	long prog = load(ret0());
	ASSERT_GE(prog, 0);
	// A borrowed pointer: it stays valid after the descriptor is closed because the pin holds the
	// program.
	struct bpf_prog *p = prog_of((int)prog);
	ASSERT_EQ(pin((int)prog, root, "p"), 0);
	close_fd((int)prog);
	settle();
	EXPECT_EQ(openat(root, "p"), -EIO);
	long again = get(root, "p");
	ASSERT_GE(again, 0);
	EXPECT_TRUE(is_file_of(again, &bpf_prog_fops));
	EXPECT_EQ(prog_of((int)again), p);
	// One reference is the pin's and one the new descriptor's; the one from loading went with its
	// descriptor.
	EXPECT_EQ(refs(p), 2);
	close_fd((int)again);
	EXPECT_EQ(unlinkat(root, "p"), 0);
}

TEST_F(bpffs, link_get_needs_read_write)
{
	int root = root_fd(mount());
	long prog = load(ret0());
	int link = new_link((int)prog);
	ASSERT_GE(link, 0);
	ASSERT_EQ(pin(link, root, "l"), 0);
	EXPECT_EQ(openat(root, "l"), -EIO);
	EXPECT_EQ(get(root, "l", BPF_F_RDONLY), -EINVAL);
	EXPECT_EQ(get(root, "l", BPF_F_WRONLY), -EINVAL);
	long rw = get(root, "l");
	ASSERT_GE(rw, 0);
	EXPECT_TRUE(is_file_of(rw, &bpf_link_fops));
	EXPECT_EQ(unlinkat(root, "l"), 0);
}

TEST_F(bpffs, map_view_needs_type_information)
{
	// This must come before map_create, as a map takes its operations from this table when it is
	// made.
	bpf_map_types[BPF_MAP_TYPE_HASH] = &kt_print_ops;
	int root = root_fd(mount());
	int plain = map_create();
	ASSERT_EQ(pin(plain, root, "plain"), 0);
	EXPECT_EQ(openat(root, "plain"), -EIO);

	int shown = map_create();
	struct bpf_map *m = bpf_map_get((u32)shown);
	// The nonzero type id is what sets this map apart from the plain one, which has the same
	// printer and still cannot be opened.
	m->btf_kernel_value_type_id = 1;
	bpf_map_put(m);
	ASSERT_EQ(update(shown, 1, 10), 0);
	ASSERT_EQ(update(shown, 3, 30), 0);
	ASSERT_EQ(pin(shown, root, "shown"), 0);
	long fd = openat(root, "shown");
	ASSERT_GE(fd, 0);
	// Starts at a value that read_all cannot report, so the later check for 0 proves that it was
	// set.
	long err = 1;
	EXPECT_EQ(read_all((int)fd, &err), "# WARNING!! The output is for debug purpose only\n"
					  "# WARNING!! The output format will change\n"
					  "1: 10\n"
					  "3: 30\n");
	EXPECT_EQ(err, 0);
	close_fd((int)fd);

	// An empty map shows only the warnings.
	int empty = map_create();
	m = bpf_map_get((u32)empty);
	m->btf_kernel_value_type_id = 1;
	bpf_map_put(m);
	ASSERT_EQ(pin(empty, root, "empty"), 0);
	fd = openat(root, "empty");
	EXPECT_EQ(read_all((int)fd), "# WARNING!! The output is for debug purpose only\n"
				     "# WARNING!! The output format will change\n");
	close_fd((int)fd);
	for (const char *n : {"plain", "shown", "empty"})
		EXPECT_EQ(unlinkat(root, n), 0);
}

TEST_F(bpffs, descriptor_zero_keeps_its_reference)
{
	int root = root_fd(mount());
	int map = map_create();
	ASSERT_EQ(pin(map, root, "m"), 0);
	close_fd(map);
	// Descriptor 0 is a valid result of the get.
	close_fd(0);
	// Numbers are given out lowest first, so the get lands on 0. Were 0 taken for a failure, the
	// map's reference would be dropped, and the count of 1 after the unlink would not hold.
	ASSERT_EQ(get(root, "m"), 0);
	EXPECT_EQ(unlinkat(root, "m"), 0);
	settle();
	EXPECT_EQ(kt_live_maps, 1);
	close_fd(0);
	settle();
	EXPECT_EQ(kt_live_maps, 0);
	// Fills number 0 again; getting exactly 0 also shows that the slot had really been released.
	ASSERT_EQ(open_fd(make("fd0again"), O_RDONLY), 0);
}

// A symbolic link keeps its own copy of the target; without memory for
// that copy or for its inode nothing is made.
TEST_F(bpffs, symbolic_links_hold_their_target)
{
	int root = root_fd(mount());
	// Fails the first allocation, then the second, and so on, until a round finishes without an
	// injected failure. By then each allocation on the path has failed once. The bound of 50 stops
	// a loop that would not end.
	for (unsigned long n = 1;; n++) {
		alloc_fault_inject_nth(n);
		long r = symlinkat("some/where", root, "l");
		// The count has to be read before the reset that follows.
		bool injected = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (!injected) {
			ASSERT_EQ(r, 0);
			break;
		}
		// The target's copy fails with -ENOMEM, the inode with -ENOSPC.
		EXPECT_TRUE(r == -ENOMEM || r == -ENOSPC) << n << ": " << r;
		EXPECT_EQ(readlinkat(root, "l"), "error -2") << "nothing was made " << n;
		ASSERT_LT(n, 50u);
	}
	EXPECT_EQ(readlinkat(root, "l"), "some/where");
	EXPECT_EQ(unlinkat(root, "l"), 0);
	close_fd(root);
}

TEST_F(bpffs, allocation_failures_fail_cleanly)
{
	// Mounting: every failing allocation fails the mount.
	for (unsigned long n = 1;; n++) {
		alloc_fault_inject_nth(n);
		struct vfsmount *m = vfs_kern_mount(&bpf_fs_type, 0, "bpf", nullptr);
		bool injected = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (!injected) {
			ASSERT_FALSE(IS_ERR(m));
			mounts.push_back(m);
			break;
		}
		// A mount that came up despite the injected failure is taken down at once and stays out of
		// mounts, so mounts[0] below is the one from the clean round.
		if (!IS_ERR(m))
			kern_unmount(m);
		ASSERT_LT(n, 200u);
	}
	bpf_map_types[BPF_MAP_TYPE_HASH] = &kt_print_ops;
	int root = root_fd(mounts[0]);
	int map = map_create();
	struct bpf_map *mp = bpf_map_get((u32)map);
	mp->btf_kernel_value_type_id = 1;
	bpf_map_put(mp);
	ASSERT_EQ(pin(map, root, "v"), 0);
	// Opening the view: each failing allocation is an error.
	for (unsigned long n = 1;; n++) {
		alloc_fault_inject_nth(n);
		long fd = openat(root, "v");
		bool injected = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (!injected) {
			ASSERT_GE(fd, 0);
			EXPECT_NE(read_all((int)fd).find("format will change"), std::string::npos);
			close_fd((int)fd);
			break;
		}
		EXPECT_LT(fd, 0) << n;
		if (fd >= 0)
			close_fd((int)fd);
		ASSERT_LT(n, 200u);
	}
	EXPECT_EQ(unlinkat(root, "v"), 0);
}

TEST_F(bpffs, unlink_frees_map_held_only_by_pin)
{
	int root = root_fd(mount());
	int map = map_create();
	u32 id = map_id(map);
	ASSERT_EQ(pin(map, root, "m"), 0);
	close_fd(map);
	settle();
	EXPECT_EQ(kt_live_maps, 1);
	// Rename keeps the object.
	EXPECT_EQ(renameat(root, "m", "n"), 0);
	EXPECT_EQ(get(root, "m"), -ENOENT);
	long again = get(root, "n");
	ASSERT_GE(again, 0);
	// The same id shows that the renamed name leads to the same map and not to a copy.
	EXPECT_EQ(map_id((int)again), id);
	close_fd((int)again);
	settle();
	EXPECT_EQ(unlinkat(root, "n"), 0);
	settle();
	EXPECT_EQ(kt_live_maps, 0);
	EXPECT_EQ(map_by_id(id), -ENOENT);
}

TEST_F(bpffs, instances_have_separate_trees)
{
	int a = root_fd(mount());
	int b = root_fd(mount());
	int map = map_create();
	ASSERT_EQ(pin(map, a, "m"), 0);
	EXPECT_EQ(get(b, "m"), -ENOENT);
	EXPECT_GE(get(a, "m"), 0);
	// The second pin of the same map holds a reference of its own, so removing the name in one
	// instance leaves the other usable.
	EXPECT_EQ(pin(map, b, "m"), 0);
	EXPECT_EQ(unlinkat(a, "m"), 0);
	EXPECT_GE(get(b, "m"), 0);
	EXPECT_EQ(unlinkat(b, "m"), 0);
}

TEST_F(bpffs, prog_by_path)
{
	// The path walk of the networking code starts at the task's root:
	// mount the instance there for the test.
	struct vfsmount *m = mount();
	int root = root_fd(m);
	long prog = load(ret0());
	ASSERT_EQ(pin((int)prog, root, "p"), 0);
	int map = map_create();
	ASSERT_EQ(pin(map, root, "m"), 0);
	ASSERT_EQ(mkdirat(root, "d"), 0);

	// The root is swapped by plain assignment, with no references taken, so the saved value must
	// be put back before the instance is unmounted.
	struct path saved = current->fs->root;
	current->fs->root = {m, m->mnt_root};
	struct bpf_prog *got = bpf_prog_get_type_path("/p", 31);
	EXPECT_EQ(got, prog_of((int)prog));
	if (!IS_ERR(got))
		bpf_prog_put(got);
	// The same program asked for under another type is refused, and a map's pin gives the same
	// error. A directory gives -EACCES instead.
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/p", 1)), -EINVAL);
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/m", 31)), -EINVAL);
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/d", 31)), -EACCES);
	EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/none", 31)), -ENOENT);
	current->fs->root = saved;
	for (const char *n : {"p", "m"})
		EXPECT_EQ(unlinkat(root, n), 0);
}

} // namespace
