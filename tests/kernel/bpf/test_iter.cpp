// Iterators through links the fixture builds: which programs name a
// target, attach checks per target, the read loop (retries, overflow,
// the last call), link information and fdinfo, iterator files from a
// descriptor and from a pin, and the numbers iterator.
#include "support/kbpf_prog.h"
#include "support/kchild.h"
#include "kernel/cgroup/cgroup_files.h"
#include "support/kmm.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/kernfs.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/mount.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

extern struct file_system_type bpf_fs_type;
int bpf_iter_targets_init(void);
int bpf_cgroup_iter_init(void);

using namespace kprog;

namespace {

constexpr unsigned long LINFO = 0x5000, NAMEBUF = 0x5100, RBUF = 0x6000, PATH = 0x5200;

// What the fixture program's helper saw and is to do.
struct iter_calls {
	// Objects named by the helper (ids, or pids), in order; 0 for the last call.
	std::vector<u32> seen;
	// Ask for a retry the first time this id is shown (0: never).
	u32 retry_id;
	bool retried;
	// Bytes each record writes (default: a short line).
	size_t record_bytes;
	u64 last_session, last_seq;
	// What kind of object the program is handed.
	enum { MAP, PROG, LINK, TASK, CGROUP } kind;
};
iter_calls ic;

u32 obj_id(u64 obj)
{
	if (!obj)
		return 0;
	switch (ic.kind) {
	case iter_calls::MAP:
		return ((struct bpf_map *)(unsigned long)obj)->id;
	case iter_calls::PROG:
		return ((struct bpf_prog *)(unsigned long)obj)->aux->id;
	case iter_calls::LINK:
		return ((struct bpf_link *)(unsigned long)obj)->id;
	case iter_calls::CGROUP:
		return (u32)((struct cgroup *)(unsigned long)obj)->kn->id;
	default:
		return (u32)task_pid_vnr((struct task_struct *)(unsigned long)obj);
	}
}

// The program's helper: writes a record naming the object, or "end".
u64 iter_record(u64 meta_p, u64 obj, u64, u64, u64)
{
	auto *meta = (struct bpf_iter_meta *)(unsigned long)meta_p;
	u32 id = obj_id(obj);
	ic.last_session = meta->session_id;
	ic.last_seq = meta->seq_num;
	if (id && id == ic.retry_id && !ic.retried) {
		ic.retried = true;
		return 1;
	}
	ic.seen.push_back(id);
	if (ic.record_bytes) {
		std::string s(ic.record_bytes, 'x');
		seq_write(meta->seq, s.data(), s.size());
	} else if (id) {
		seq_printf(meta->seq, "obj %u\n", id);
	} else {
		seq_puts(meta->seq, "end\n");
	}
	return 0;
}

struct bpf_iter : bpf_prog_test {
	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		ktest_seq_boot();
		static bool registered;
		if (!registered)
			ASSERT_EQ(bpf_iter_targets_init(), 0);
		registered = true;
	}
	void SetUp() override
	{
		bpf_prog_test::SetUp();
		ic = {};
		make_loadable({26});
	}
	// An iterator program for target (its attach function "bpf_iter_" + target): a descriptor.
	long iter_prog(const char *fname, u32 btf_id)
	{
		kbpf::prog p = {
			kbpf::mov64_reg(6, 1),
			kbpf::ldx(BPF_DW, 1, 6, 0),
			kbpf::ldx(BPF_DW, 2, 6, 8),
			kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(iter_record)),
			kbpf::exit_insn(),
		};
		long fd = load(p);
		EXPECT_GE(fd, 0);
		struct bpf_prog *prog = prog_of((int)fd);
		prog->type = BPF_PROG_TYPE_TRACING;
		prog->expected_attach_type = BPF_TRACE_ITER;
		prog->aux->attach_func_name = fname;
		prog->aux->attach_btf_id = btf_id;
		return fd;
	}
	// link_create with the program and the attach information given (none when empty).
	static long attach(long prog_fd, const std::string &linfo = "", u32 len = 0)
	{
		union bpf_attr a = {};
		a.link_create.prog_fd = (u32)prog_fd;
		a.link_create.attach_type = BPF_TRACE_ITER;
		if (!linfo.empty()) {
			put_user_bytes(LINFO, linfo);
			a.link_create.iter_info = uptr(LINFO);
			a.link_create.iter_info_len = len ? len : (u32)linfo.size();
		}
		return bpf(BPF_LINK_CREATE, a);
	}
	// A supported program of target attached: the link descriptor.
	long link_for(const char *target, u32 btf_id, const std::string &linfo = "")
	{
		static std::vector<std::string> names;
		names.push_back(std::string("bpf_iter_") + target);
		long prog = iter_prog(names.back().c_str(), btf_id);
		EXPECT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
		long link = attach(prog, linfo);
		close_fd((int)prog);
		return link;
	}
	static long iter_create(long link_fd)
	{
		union bpf_attr a = {};
		a.iter_create.link_fd = (u32)link_fd;
		return bpf(BPF_ITER_CREATE, a);
	}
	static long read_once(long fd, size_t n = 4096, std::string *out = nullptr)
	{
		long r = ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + RBUF, n);
		if (out && r > 0)
			*out = get_user_bytes(RBUF, (size_t)r);
		return r;
	}
	static std::string read_all(long fd, long *err = nullptr)
	{
		std::string all, part;
		long r;
		while ((r = read_once(fd, 4096, &part)) > 0)
			all += part;
		if (err)
			*err = r;
		return all;
	}
	static std::string be32(u32 v)
	{
		u8 b[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
		return std::string((const char *)b, 4);
	}
	static long link_info(long link_fd, u64 name_ptr, u32 name_len, struct bpf_link_info *out)
	{
		struct bpf_link_info info = {};
		info.iter.target_name = name_ptr;
		info.iter.target_name_len = name_len;
		put_user_bytes(INFO, std::string((const char *)&info, sizeof(info)));
		union bpf_attr a = {};
		a.info.bpf_fd = (u32)link_fd;
		a.info.info_len = sizeof(info);
		a.info.info = uptr(INFO);
		long r = bpf(BPF_OBJ_GET_INFO_BY_FD, a);
		std::string s = get_user_bytes(INFO, sizeof(info));
		memcpy(out, s.data(), sizeof(*out));
		return r;
	}
	// A forked child to walk over: the test's own task has no id.
	ktest_child child;
	bool spawned = false;
	struct task_struct *some_task()
	{
		if (!spawned)
			ktest_child_spawn(&child);
		spawned = true;
		return child.task;
	}
	void TearDown() override
	{
		if (spawned)
			ktest_child_release(&child);
		bpf_prog_test::TearDown();
	}
	long openat_plain() { return open_fd(make("plain"), O_RDONLY); }
	static u32 map_id(int fd)
	{
		struct bpf_map *m = bpf_map_get((u32)fd);
		u32 id = m->id;
		bpf_map_put(m);
		return id;
	}
};

TEST_F(bpf_iter, which_programs_are_supported)
{
	struct {
		const char *fname;
		bool supported;
	} cases[] = {
		{"bpf_iter_task", true},
		{"bpf_iter_bpf_map", true},
		{"bpf_iter_nothing", false},
		{"task", false},
		{"bpf_iter_", false},
		{"bpf_iter_tas", false},
	};
	u32 btf_id = 700;
	for (auto &c : cases) {
		long fd = iter_prog(c.fname, btf_id++);
		struct bpf_prog *p = prog_of((int)fd);
		EXPECT_EQ(bpf_iter_prog_supported(p), c.supported) << c.fname;
		if (c.supported)
			EXPECT_EQ(p->aux->ctx_arg_info_size, 1u) << c.fname;
		close_fd((int)fd);
	}
	// The type id is cached on the first match: a program naming no
	// target but carrying the id is still taken for it.
	long fd = iter_prog("bpf_iter_task", 706);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)fd)));
	long other = iter_prog("bpf_iter_nothing", 706);
	EXPECT_TRUE(bpf_iter_prog_supported(prog_of((int)other)));
}

TEST_F(bpf_iter, attach_checks)
{
	long prog = iter_prog("bpf_iter_bpf_map", 710);
	// Before the target's id is known no target matches.
	EXPECT_EQ(attach(prog), -ENOENT);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
	union bpf_attr a = {};
	a.link_create.prog_fd = (u32)prog;
	a.link_create.attach_type = BPF_TRACE_ITER;
	a.link_create.target_fd = 3;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EINVAL);
	a.link_create.target_fd = 0;
	a.link_create.flags = 1;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EINVAL);
	a.link_create.flags = 0;
	// Attach information and its length come together.
	a.link_create.iter_info_len = 4;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EINVAL);
	a.link_create.iter_info_len = 0;
	a.link_create.iter_info = uptr(LINFO);
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EINVAL);
	// Past 16 bytes only zeros.
	EXPECT_GE(attach(prog, std::string(20, '\0')), 0);
	EXPECT_EQ(attach(prog, std::string(16, '\0') + std::string("\0\0\0\1", 4)), -E2BIG);
	// Sleepable programs need a target that reschedules.
	prog_of((int)prog)->aux->sleepable = 1;
	EXPECT_EQ(attach(prog), -EINVAL);
	prog_of((int)prog)->aux->sleepable = 0;
	EXPECT_GE(attach(prog), 0);
}

TEST_F(bpf_iter, map_elem_attach)
{
	long prog = iter_prog("bpf_iter_bpf_map_elem", 720);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
	EXPECT_EQ(prog_of((int)prog)->aux->ctx_arg_info_size, 2u);
	EXPECT_EQ(attach(prog, be32(0)), -EBADF);
	// A queue map has no element walk.
	bpf_map_types[22] = &queue_map_ops;
	union bpf_attr q = {};
	q.map_type = 22;
	q.value_size = 4;
	q.max_entries = 2;
	long queue = bpf(BPF_MAP_CREATE, q);
	ASSERT_GE(queue, 0);
	EXPECT_EQ(attach(prog, be32((u32)queue)), -EINVAL);
	close_fd((int)queue);
	bpf_map_types[22] = nullptr;
}

TEST_F(bpf_iter, task_attach_and_link_information)
{
	long prog = iter_prog("bpf_iter_task", 730);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
	EXPECT_EQ(attach(prog, be32(1) + be32(1)), -EINVAL);
	EXPECT_EQ(attach(prog, be32(0) + be32(1) + be32(1)), -EINVAL);
	EXPECT_EQ(attach(prog, be32(1) + be32(0) + be32(1)), -EINVAL);
	struct task_struct *task = some_task();
	ASSERT_NE(task, nullptr);
	u32 tid = (u32)task_pid_vnr(task);
	ASSERT_NE(tid, 0u);
	long link = attach(prog, be32(tid));
	ASSERT_GE(link, 0);

	struct bpf_link_info info;
	EXPECT_EQ(link_info(link, uptr(NAMEBUF), 3, &info), -ENOSPC);
	EXPECT_EQ(get_user_bytes(NAMEBUF, 3), std::string("ta\0", 3));
	// The command gives the record back only on success: the length is
	// seen in the kind's own record.
	struct bpf_link *l = bpf_link_get_from_fd((u32)link);
	struct bpf_link_info k = {};
	k.iter.target_name = uptr(NAMEBUF);
	k.iter.target_name_len = 3;
	EXPECT_EQ(l->ops->fill_link_info(l, &k), -ENOSPC);
	EXPECT_EQ((u32)k.iter.target_name_len, 5u);
	bpf_link_put(l);
	EXPECT_EQ(link_info(link, uptr(NAMEBUF), 5, &info), 0);
	EXPECT_EQ(get_user_bytes(NAMEBUF, 5), std::string("task\0", 5));
	EXPECT_EQ((u32)info.iter.task.tid, tid);
	EXPECT_EQ((u32)info.type, 4u);
	// A buffer without length, or a length without buffer.
	EXPECT_EQ(link_info(link, uptr(NAMEBUF), 0, &info), -EINVAL);
	EXPECT_EQ(link_info(link, 0, 5, &info), -EINVAL);
	EXPECT_EQ(link_info(link, 0, 0, &info), 0);
	EXPECT_EQ((u32)info.iter.target_name_len, 5u);

	EXPECT_NE(fdinfo_text((int)link).find("target_name:\ttask\ntask_type:\tTID\ntid:\t" + std::to_string(tid) + "\n"),
		  std::string::npos)
		<< fdinfo_text((int)link);
	long plink = attach(prog, be32(0) + be32((u32)task_tgid_vnr(task)));
	EXPECT_NE(fdinfo_text((int)plink).find("task_type:\tPID\npid:\t"), std::string::npos);
	EXPECT_EQ(link_info(plink, 0, 0, &info), 0);
	EXPECT_EQ((u32)info.iter.task.pid, (u32)task_tgid_vnr(task));
	long all = attach(prog);
	EXPECT_NE(fdinfo_text((int)all).find("task_type:\tALL\n"), std::string::npos);
}

TEST_F(bpf_iter, map_walk_and_retry)
{
	ic.kind = iter_calls::MAP;
	int m1 = map_create(), m2 = map_create(), m3 = map_create();
	u32 id1 = map_id(m1), id2 = map_id(m2), id3 = map_id(m3);
	long link = link_for("bpf_map", 740);
	ASSERT_GE(link, 0);
	long fd = iter_create(link);
	ASSERT_GE(fd, 0);
	// The file is read-only and named as an iterator.
	struct file *f = fget((unsigned int)fd);
	EXPECT_EQ(f->f_op, &bpf_iter_fops);
	EXPECT_EQ(f->f_mode & FMODE_WRITE, 0u);
	fput(f);

	ic.retry_id = id2;
	std::string first;
	ASSERT_GT(read_once(fd, 4096, &first), 0);
	// The retried map ends the first read; the next one starts with it.
	EXPECT_EQ(first, "obj " + std::to_string(id1) + "\n");
	std::string rest;
	long err = 1;
	rest = read_all(fd, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(rest, "obj " + std::to_string(id2) + "\nobj " + std::to_string(id3) + "\nend\n");
	EXPECT_EQ(ic.seen, (std::vector<u32>{id1, id2, id3, 0}));
	// The last call ran once: another read gives nothing and calls nothing.
	EXPECT_EQ(read_once(fd), 0);
	EXPECT_EQ(ic.seen.size(), 4u);
	// The last call sees the number of the last object.
	EXPECT_EQ(ic.last_seq, 2u);
	u64 session = ic.last_session;
	close_fd((int)fd);

	// Each file is a session of its own.
	fd = iter_create(link);
	ic = {};
	ic.kind = iter_calls::MAP;
	read_all(fd);
	EXPECT_EQ(ic.last_session, session + 1);
	close_fd((int)fd);
}

TEST_F(bpf_iter, prog_and_link_walks_retry)
{
	for (auto kind : {iter_calls::PROG, iter_calls::LINK}) {
		long l1 = link_for(kind == iter_calls::PROG ? "bpf_prog" : "bpf_link", kind == iter_calls::PROG ? 750 : 751);
		long l2 = link_for(kind == iter_calls::PROG ? "bpf_prog" : "bpf_link", kind == iter_calls::PROG ? 750 : 751);
		ASSERT_GE(l2, 0);
		ic = {};
		ic.kind = kind;
		// Retry the second object of the walk.
		std::vector<u32> ids;
		u32 id = 0;
		if (kind == iter_calls::PROG) {
			for (struct bpf_prog *p; (p = bpf_prog_get_curr_or_next(&id)); id++) {
				ids.push_back(p->aux->id);
				bpf_prog_put(p);
			}
		} else {
			for (struct bpf_link *k; (k = bpf_link_get_curr_or_next(&id)); id++) {
				ids.push_back(k->id);
				bpf_link_put(k);
			}
		}
		ASSERT_GE(ids.size(), 2u);
		ic.retry_id = ids[1];
		long fd = iter_create(l1);
		std::string first;
		ASSERT_GT(read_once(fd, 4096, &first), 0);
		EXPECT_EQ(first, "obj " + std::to_string(ids[0]) + "\n");
		std::string rest = read_all(fd);
		EXPECT_EQ(rest.rfind("obj " + std::to_string(ids[1]) + "\n", 0), 0u) << rest;
		ids.push_back(0);
		EXPECT_EQ(ic.seen, ids);
		close_fd((int)fd);
		close_fd((int)l1);
		close_fd((int)l2);
		settle();
	}
}

TEST_F(bpf_iter, task_walks)
{
	ic.kind = iter_calls::TASK;
	struct task_struct *task = some_task();
	u32 tid = (u32)task_pid_vnr(task);
	long link = link_for("task", 760, be32(tid));
	long fd = iter_create(link);
	ic.retry_id = tid;
	EXPECT_EQ(read_once(fd), -EAGAIN);
	EXPECT_EQ(read_all(fd), "obj " + std::to_string(tid) + "\nend\n");
	EXPECT_EQ(ic.seen, (std::vector<u32>{tid, 0}));
	close_fd((int)fd);

	// All tasks: the walk meets this one, in increasing ids.
	ic = {};
	ic.kind = iter_calls::TASK;
	long all = link_for("task", 760);
	fd = iter_create(all);
	read_all(fd);
	ASSERT_GE(ic.seen.size(), 2u);
	EXPECT_EQ(ic.seen.back(), 0u);
	bool found = false;
	for (size_t i = 0; i + 1 < ic.seen.size(); i++) {
		found |= ic.seen[i] == tid;
		if (i)
			EXPECT_LT(ic.seen[i - 1], ic.seen[i]);
	}
	EXPECT_TRUE(found);
	close_fd((int)fd);

	// Selections of no task give only the last call.
	for (const std::string &sel : {be32(99999), be32(0) + be32(99999)}) {
		ic = {};
		ic.kind = iter_calls::TASK;
		long none = link_for("task", 760, sel);
		fd = iter_create(none);
		EXPECT_EQ(read_all(fd), "end\n");
		EXPECT_EQ(ic.seen, (std::vector<u32>{0}));
		close_fd((int)fd);
	}

	// The threads of this process: only its own here.
	ic = {};
	ic.kind = iter_calls::TASK;
	long proc = link_for("task", 760, be32(0) + be32((u32)task_tgid_vnr(task)));
	fd = iter_create(proc);
	read_all(fd);
	EXPECT_EQ(ic.seen, (std::vector<u32>{tid, 0}));
	close_fd((int)fd);
}

// A target of the fixture's own: objects 1 to fx_objects, shown without
// a program (the walk rules are the framework's).
u32 fx_objects, fx_shown;
std::vector<u32> fx_write;
void *fx_start(struct seq_file *, loff_t *pos) { return *pos < (loff_t)fx_objects ? (void *)(unsigned long)(*pos + 1) : nullptr; }
void *fx_next(struct seq_file *s, void *, loff_t *pos)
{
	++*pos;
	return fx_start(s, pos);
}
void fx_stop(struct seq_file *, void *) {}
int fx_show(struct seq_file *s, void *v)
{
	fx_shown++;
	for (u32 w : fx_write)
		if (w == (u32)(unsigned long)v)
			seq_putc(s, 'x');
	return 0;
}
const struct seq_operations fx_seq_ops = {fx_start, fx_stop, fx_next, fx_show};
const struct bpf_iter_seq_info fx_seq_info = {&fx_seq_ops, nullptr, nullptr, 8};
const struct bpf_iter_reg fx_reg = {.target = "fx_many", .seq_info = &fx_seq_info};

TEST_F(bpf_iter, objects_per_read_are_limited)
{
	static bool registered;
	if (!registered)
		ASSERT_EQ(bpf_iter_reg_target(&fx_reg), 0);
	registered = true;
	long link = link_for("fx_many", 800);
	struct {
		u32 objects;
		std::vector<u32> write;
		long first;
	} cases[] = {
		// The last object that one read may pass over, then the first too many.
		{1000000, {}, 0},
		{1000001, {}, -EAGAIN},
		// With bytes already made the read gives them.
		{1000001, {3}, 1},
	};
	for (auto &c : cases) {
		fx_objects = c.objects;
		fx_write = c.write;
		fx_shown = 0;
		long fd = iter_create(link);
		EXPECT_EQ(read_once(fd), c.first) << c.objects;
		close_fd((int)fd);
	}
}

TEST_F(bpf_iter, read_of_exactly_one_record)
{
	ic.kind = iter_calls::MAP;
	map_create(), map_create(), map_create();
	long link = link_for("bpf_map", 810);
	long fd = iter_create(link);
	ic.record_bytes = 100;
	// A read as long as the first record ends with it.
	EXPECT_EQ(read_once(fd, 100), 100);
	EXPECT_EQ(ic.seen.size(), 1u);
	// One byte more lets the walk go on to its end (and the last call).
	EXPECT_EQ(read_once(fd, 101), 101);
	EXPECT_EQ(ic.seen.size(), 4u);
	close_fd((int)fd);
}

TEST_F(bpf_iter, files_and_info)
{
	// Only sequence files of iterators have a program.
	struct seq_file plain = {};
	struct bpf_iter_meta meta = {&plain, 0, 0};
	EXPECT_EQ(bpf_iter_get_info(&meta, false), nullptr);
	long fd0 = openat_plain();
	struct file *f = fget((unsigned int)fd0);
	plain.file = f;
	EXPECT_EQ(bpf_iter_get_info(&meta, false), nullptr);
	fput(f);

	ic.kind = iter_calls::MAP;
	map_create();
	long link = link_for("bpf_map", 820);
	// Every failing allocation of the file fails it.
	for (unsigned long n = 1;; n++) {
		alloc_fault_inject_nth(n);
		long fd = iter_create(link);
		bool injected = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (!injected) {
			ASSERT_GE(fd, 0);
			close_fd((int)fd);
			break;
		}
		EXPECT_LT(fd, 0) << n;
		if (fd >= 0)
			close_fd((int)fd);
		ASSERT_LT(n, 100u);
	}
	// A name buffer that cannot be written.
	struct bpf_link_info info;
	EXPECT_EQ(link_info(link, 0xc0000000ULL, 3, &info), -EFAULT);
	EXPECT_EQ(link_info(link, 0xc0000000ULL, 16, &info), -EFAULT);
}

void fx_link_release(struct bpf_link *) {}
void fx_link_dealloc(struct bpf_link *link) { kfree(link); }
const struct bpf_link_ops fx_link_ops = {.release = fx_link_release, .dealloc = fx_link_dealloc};

TEST_F(bpf_iter, descriptors_of_iterator_files)
{
	ic.kind = iter_calls::MAP;
	long link = link_for("bpf_map", 840);
	// Only iterator links make iterator files.
	auto *other = (struct bpf_link *)kzalloc(sizeof(struct bpf_link), GFP_KERNEL);
	long prog = load(ret0());
	bpf_link_init(other, 3, &fx_link_ops, bpf_prog_get((u32)prog));
	struct bpf_link_primer primer;
	ASSERT_EQ(bpf_link_prime(other, &primer), 0);
	long other_fd = bpf_link_settle(&primer);
	EXPECT_EQ(iter_create(other_fd), -EINVAL);
	// Descriptor 0 is a valid file.
	close_fd(0);
	EXPECT_EQ(iter_create(link), 0);
	EXPECT_EQ(read_all(0), "end\n");
	close_fd(0);
	ASSERT_EQ(open_fd(make("fd0again"), O_RDONLY), 0);
	// A target that cannot be recorded.
	static const struct bpf_iter_reg nomem = {.target = "fx_nomem"};
	alloc_fault_inject_nth(1);
	EXPECT_EQ(bpf_iter_reg_target(&nomem), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(bpf_iter_target_find("fx_nomem"), nullptr);
	// A name buffer whose last byte lies past the user range.
	struct bpf_link_info info;
	EXPECT_EQ(link_info(link, uptr(HOST_USER_SIZE - 2), 3, &info), -EFAULT);
	EXPECT_EQ(link_info(link, uptr(HOST_USER_SIZE - 3), 3, &info), -ENOSPC);
}

TEST_F(bpf_iter, program_update)
{
	long link = link_for("bpf_map", 850);
	struct bpf_link *l = bpf_link_get_from_fd((u32)link);
	struct bpf_prog *first = l->prog;
	long same = iter_prog("bpf_iter_bpf_map", 850), other = iter_prog("bpf_iter_bpf_map", 851);
	union bpf_attr a = {};
	a.link_update.link_fd = (u32)link;
	a.link_update.new_prog_fd = (u32)same;
	// The old program must be the current one when given.
	a.link_update.flags = 0x4;
	a.link_update.old_prog_fd = (u32)other;
	EXPECT_EQ(bpf(BPF_LINK_UPDATE, a), -EPERM);
	EXPECT_EQ(l->prog, first);
	a.link_update.new_prog_fd = (u32)other;
	a.link_update.flags = 0;
	a.link_update.old_prog_fd = 0;
	// Another attach type id: another target.
	EXPECT_EQ(bpf(BPF_LINK_UPDATE, a), -EINVAL);
	a.link_update.new_prog_fd = (u32)same;
	EXPECT_EQ(bpf(BPF_LINK_UPDATE, a), 0);
	EXPECT_EQ(l->prog, prog_of((int)same));
	// Given and current: accepted.
	a.link_update.flags = 0x4;
	a.link_update.old_prog_fd = (u32)same;
	EXPECT_EQ(bpf(BPF_LINK_UPDATE, a), 0);
	bpf_link_put(l);
}

TEST_F(bpf_iter, map_elem_access_limits)
{
	static struct bpf_map_ops elem_ops;
	elem_ops = kt_ops;
	elem_ops.iter_seq_info = &fx_seq_info;
	bpf_map_types[BPF_MAP_TYPE_HASH] = &elem_ops;
	bpf_map_types[BPF_MAP_TYPE_PERCPU_HASH] = &elem_ops;
	long prog = iter_prog("bpf_iter_bpf_map_elem", 830);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
	struct bpf_prog *p = prog_of((int)prog);
	struct {
		u32 type, value_size, key_access, value_access;
		long result;
	} cases[] = {
		{BPF_MAP_TYPE_HASH, 4, 4, 4, 0},
		{BPF_MAP_TYPE_HASH, 4, 5, 4, -EACCES},
		{BPF_MAP_TYPE_HASH, 4, 4, 5, -EACCES},
		// Per-CPU values count in whole 8-byte words per CPU.
		{BPF_MAP_TYPE_PERCPU_HASH, 4, 4, 8, 0},
		{BPF_MAP_TYPE_PERCPU_HASH, 4, 4, 9, -EACCES},
	};
	for (auto &c : cases) {
		union bpf_attr a = {};
		a.map_type = c.type;
		a.key_size = 4;
		a.value_size = c.value_size;
		a.max_entries = 4;
		long map = bpf(BPF_MAP_CREATE, a);
		ASSERT_GE(map, 0);
		p->aux->max_rdonly_access = c.key_access;
		p->aux->max_rdwr_access = c.value_access;
		long link = attach(prog, be32((u32)map));
		if (c.result)
			EXPECT_EQ(link, c.result) << c.type << " " << c.key_access << " " << c.value_access;
		else
			EXPECT_GE(link, 0) << c.type;
		if (link >= 0) {
			EXPECT_NE(fdinfo_text((int)link).find("map_id:\t" + std::to_string(map_id((int)map)) + "\n"),
				  std::string::npos);
			struct bpf_link_info info;
			EXPECT_EQ(link_info(link, 0, 0, &info), 0);
			EXPECT_EQ((u32)info.iter.map.map_id, map_id((int)map));
			close_fd((int)link);
		}
		close_fd((int)map);
	}
	settle();
	bpf_map_types[BPF_MAP_TYPE_PERCPU_HASH] = nullptr;
}

TEST_F(bpf_iter, overflowing_records)
{
	ic.kind = iter_calls::MAP;
	int m1 = map_create(), m2 = map_create();
	(void)m1, (void)m2;
	long link = link_for("bpf_map", 770);
	long fd = iter_create(link);
	// A first record larger than the buffer: nothing to give.
	ic.record_bytes = 40000;
	EXPECT_EQ(read_once(fd), -E2BIG);
	close_fd((int)fd);

	// Records that fill the buffer end the read; the rest comes later,
	// each record whole.
	ic = {};
	ic.kind = iter_calls::MAP;
	ic.record_bytes = 20000;
	fd = iter_create(link);
	long err = 1;
	std::string all = read_all(fd, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(all.size() % 20000, 0u);
	EXPECT_GE(all.size(), 40000u);
	close_fd((int)fd);
}

TEST_F(bpf_iter, iterator_files_from_pins)
{
	ic.kind = iter_calls::MAP;
	int m = map_create();
	u32 id = map_id(m);
	long link = link_for("bpf_map", 780);
	struct vfsmount *mnt_bpf = vfs_kern_mount(&bpf_fs_type, 0, "bpf", nullptr);
	ASSERT_FALSE(IS_ERR(mnt_bpf));
	struct path p = {mnt_bpf, mnt_bpf->mnt_root};
	struct file *dir = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	int dfd = get_unused_fd_flags(0);
	fd_install((unsigned int)dfd, dir);
	put_user_bytes(PATH, std::string("it") + '\0');
	union bpf_attr a = {};
	a.bpf_fd = (u32)link;
	a.pathname = uptr(PATH);
	a.path_fd = dfd;
	a.file_flags = BPF_F_PATH_FD;
	ASSERT_EQ(bpf(BPF_OBJ_PIN, a), 0);
	long fd = ksyscall(sys_openat, (unsigned long)dfd, HOST_USER_START + PATH, O_RDONLY, 0);
	ASSERT_GE(fd, 0);
	std::string text = read_all(fd);
	EXPECT_NE(text.find("obj " + std::to_string(id) + "\n"), std::string::npos);
	EXPECT_EQ(text.substr(text.size() - 4), "end\n");
	close_fd((int)fd);
	// Not an iterator link: no iterator file.
	EXPECT_EQ(iter_create(m), -EINVAL);
	EXPECT_EQ(ksyscall(sys_unlinkat, (unsigned long)dfd, HOST_USER_START + PATH, 0), 0);
	close_fd(dfd);
	close_fd((int)link);
	settle();
	kern_unmount(mnt_bpf);
}

struct bpf_iter_cgroup : bpf_iter {
	static void SetUpTestSuite()
	{
		bpf_iter::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		ASSERT_EQ(bpf_cgroup_iter_init(), 0);
		cgroup_test_boot();
		ASSERT_EQ(init_mkdir("/cg", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cg", "cgroup2", 0, nullptr), 0);
		for (const char *d : {"/cg/a", "/cg/a/b", "/cg/c"})
			ASSERT_EQ(init_mkdir(d, 0755), 0);
	}
	// The cgroup id (generation in the high half), as user space sees it.
	static u64 cg_id(const char *path)
	{
		if (!strcmp(path, "/"))
			return cgrp_dfl_root.cgrp.kn->id;
		struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path, nullptr);
		u64 id = kn->id;
		kernfs_put(kn);
		return id;
	}
	// What the fixture's helper records of it.
	static u32 id_of(const char *path) { return (u32)cg_id(path); }
	// Attach information: order, no descriptor, the id of path (none for null).
	static std::string cg_linfo(u32 order, const char *path)
	{
		u64 id = path ? cg_id(path) : 0;
		return be32(order) + be32(0) + be32((u32)(id >> 32)) + be32((u32)id);
	}
	std::vector<u32> walk(u32 order, const char *path)
	{
		ic = {};
		ic.kind = iter_calls::CGROUP;
		long link = link_for("cgroup", 790, cg_linfo(order, path));
		EXPECT_GE(link, 0);
		long fd = iter_create(link);
		long err = 1;
		read_all(fd, &err);
		EXPECT_EQ(err, 0);
		close_fd((int)fd);
		close_fd((int)link);
		return ic.seen;
	}
};

TEST_F(bpf_iter_cgroup, attach_checks)
{
	long prog = iter_prog("bpf_iter_cgroup", 790);
	ASSERT_TRUE(bpf_iter_prog_supported(prog_of((int)prog)));
	EXPECT_EQ(attach(prog, cg_linfo(0, nullptr)), -EINVAL);
	EXPECT_EQ(attach(prog, cg_linfo(5, nullptr)), -EINVAL);
	EXPECT_EQ(attach(prog, be32(1) + be32(3) + be32(0) + be32(id_of("/a"))), -EINVAL);
	// Sleepable programs may walk cgroups: the walk reschedules.
	prog_of((int)prog)->aux->sleepable = 1;
	long link = attach(prog, cg_linfo(2, "/a"));
	ASSERT_GE(link, 0);
	// Released as an ordinary program: this fixture has no tasks-trace grace periods.
	prog_of((int)prog)->aux->sleepable = 0;
	EXPECT_NE(fdinfo_text((int)link).find("target_name:\tcgroup\ncgroup_path:\t/a\norder: descendants_pre\n"),
		  std::string::npos)
		<< fdinfo_text((int)link);
	struct bpf_link_info info;
	EXPECT_EQ(link_info(link, 0, 0, &info), 0);
	EXPECT_EQ((u64)info.iter.cgroup.cgroup_id, cg_id("/a"));
	EXPECT_EQ((u32)info.iter.cgroup.order, 2u);
	long self = attach(prog, cg_linfo(1, nullptr));
	EXPECT_NE(fdinfo_text((int)self).find("cgroup_path:\t/\norder: self_only\n"), std::string::npos);
}

TEST_F(bpf_iter_cgroup, orders)
{
	u32 root = id_of("/"), a = id_of("/a"), b = id_of("/a/b"), c = id_of("/c");
	EXPECT_EQ(walk(1, "/a"), (std::vector<u32>{a, 0}));
	EXPECT_EQ(walk(2, nullptr), (std::vector<u32>{root, a, b, c, 0}));
	EXPECT_EQ(walk(3, nullptr), (std::vector<u32>{b, a, c, root, 0}));
	EXPECT_EQ(walk(4, "/a/b"), (std::vector<u32>{b, a, root, 0}));
}

TEST_F(bpf_iter_cgroup, walk_that_does_not_fit_cannot_resume)
{
	ic = {};
	ic.kind = iter_calls::CGROUP;
	ic.record_bytes = 20000;
	long link = link_for("cgroup", 790, cg_linfo(2, nullptr));
	long fd = iter_create(link);
	EXPECT_EQ(read_once(fd, 40000), 20000);
	EXPECT_EQ(read_once(fd, 40000), -EOPNOTSUPP);
	close_fd((int)fd);

	// A non-zero result ends the walk after that cgroup; the last call still comes.
	ic = {};
	ic.kind = iter_calls::CGROUP;
	ic.retry_id = id_of("/a");
	fd = iter_create(link);
	read_all(fd);
	EXPECT_EQ(ic.seen, (std::vector<u32>{id_of("/"), 0}));
	close_fd((int)fd);
}

TEST(bpf_iter_num, ranges)
{
	struct {
		int start, end, result;
		std::vector<int> values;
	} cases[] = {
		{0, 3, 0, {0, 1, 2}},
		{5, 5, 0, {}},
		{-2, 1, 0, {-2, -1, 0}},
		{3, 2, -EINVAL, {}},
		{0, 8388608, 0, {}},
		{0, 8388609, -E2BIG, {}},
		{-8388608, 1, -E2BIG, {}},
		{(int)0x80000000, (int)0x80000002, 0, {(int)0x80000000, (int)0x80000001}},
	};
	for (auto &c : cases) {
		struct bpf_iter_num it = {7, 7};
		EXPECT_EQ(bpf_iter_num_new(&it, c.start, c.end), c.result) << c.start << " " << c.end;
		if (c.result) {
			EXPECT_EQ(it.cur, 0);
			EXPECT_EQ(it.end, 0);
			EXPECT_EQ(bpf_iter_num_next(&it), nullptr);
			continue;
		}
		if (c.end - c.start > 100)
			continue;
		std::vector<int> got;
		for (int *v; (v = bpf_iter_num_next(&it));)
			got.push_back(*v);
		EXPECT_EQ(got, c.values) << c.start;
		EXPECT_EQ(it.cur, 0);
		EXPECT_EQ(it.end, 0);
	}
	struct bpf_iter_num it;
	ASSERT_EQ(bpf_iter_num_new(&it, 1, 4), 0);
	bpf_iter_num_destroy(&it);
	EXPECT_EQ(bpf_iter_num_next(&it), nullptr);
}

TEST(bpf_map_count_elems, sums_counters)
{
	struct bpf_map m = {};
	EXPECT_EQ(bpf_map_count_elems(&m), 0);
	s64 count = 42;
	m.elem_count = &count;
	EXPECT_EQ(bpf_map_count_elems(&m), 42);
}

} // namespace

namespace {

// What a program over a task's files or areas is handed: the task's id and
// the descriptor (files) or the area's start (areas); the task is 0 on the
// last call.
struct task_obj_call {
	u32 tid;
	unsigned long what;
};
std::vector<task_obj_call> toc;
bool toc_vma;

u64 task_obj_record(u64 meta_p, u64 task, u64 fd, u64 obj, u64)
{
	auto *meta = (struct bpf_iter_meta *)(unsigned long)meta_p;
	u32 tid = task ? (u32)task_pid_vnr((struct task_struct *)(unsigned long)task) : 0;
	unsigned long what = 0;
	if (task)
		what = toc_vma ? ((struct vm_area_struct *)(unsigned long)obj)->start : (unsigned long)(u32)fd;
	toc.push_back({tid, what});
	seq_printf(meta->seq, "%u %lx\n", tid, what);
	return 0;
}

} // namespace

u64 task_vma_contend(u64, u64, u64, u64, u64);

struct bpf_iter_task_objs : bpf_iter {
	long obj_link(const char *target, u32 btf_id, const std::string &linfo,
		      u64 (*helper)(u64, u64, u64, u64, u64) = task_obj_record)
	{
		static std::vector<std::string> names;
		names.push_back(std::string("bpf_iter_") + target);
		toc_vma = !strcmp(target, "task_vma");
		kbpf::prog p = {
			kbpf::mov64_reg(6, 1),
			kbpf::ldx(BPF_DW, 1, 6, 0),
			kbpf::ldx(BPF_DW, 2, 6, 8),
			kbpf::ldx(BPF_W, 3, 6, 16),
			kbpf::ldx(BPF_DW, 4, 6, toc_vma ? 16 : 24),
			kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(helper)),
			kbpf::exit_insn(),
		};
		long fd = load(p);
		EXPECT_GE(fd, 0);
		struct bpf_prog *prog = prog_of((int)fd);
		prog->type = BPF_PROG_TYPE_TRACING;
		prog->expected_attach_type = BPF_TRACE_ITER;
		prog->aux->attach_func_name = names.back().c_str();
		prog->aux->attach_btf_id = btf_id;
		EXPECT_TRUE(bpf_iter_prog_supported(prog));
		long link = attach(fd, linfo);
		close_fd((int)fd);
		return link;
	}
	void SetUp() override
	{
		bpf_iter::SetUp();
		toc.clear();
	}
};

TEST_F(bpf_iter_task_objs, file_walk_in_descriptor_order_resumes_at_saved_descriptor)
{
	std::vector<int> opened;
	child.setup = [&] {
		for (const char *n : {"f1", "f2", "f3"})
			opened.push_back(open_fd(make(n), O_RDONLY));
	};
	struct task_struct *task = some_task();
	u32 tid = (u32)task_pid_vnr(task);
	ASSERT_EQ(opened.size(), 3u);
	long link = obj_link("task_file", 900, be32(tid));

	// One read: every descriptor of the one task, ascending, then the last call.
	long fd = iter_create(link);
	std::string whole = read_all(fd);
	close_fd((int)fd);
	ASSERT_GE(toc.size(), 4u);
	EXPECT_EQ(toc.back().tid, 0u);
	std::vector<unsigned long> fds;
	for (size_t i = 0; i + 1 < toc.size(); i++) {
		EXPECT_EQ(toc[i].tid, tid);
		fds.push_back(toc[i].what);
	}
	EXPECT_TRUE(std::is_sorted(fds.begin(), fds.end()) && std::adjacent_find(fds.begin(), fds.end()) == fds.end());
	for (int o : opened)
		EXPECT_NE(std::find(fds.begin(), fds.end(), (unsigned long)o), fds.end()) << o;

	// Reads that end mid-walk: the next one starts at the saved descriptor,
	// neither repeating nor losing one.
	size_t first = whole.find('\n') + 1;
	fd = iter_create(link);
	std::string part, pieces;
	ASSERT_EQ(read_once(fd, first, &part), (long)first);
	pieces += part;
	pieces += read_all(fd);
	close_fd((int)fd);
	EXPECT_EQ(pieces, whole);
}

TEST_F(bpf_iter_task_objs, thread_sharing_the_leaders_files_is_walked_once)
{
	child.clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
	struct task_struct *thread = some_task();
	ASSERT_NE(thread, thread->group_leader);
	u32 tid = (u32)task_pid_vnr(thread);
	// The thread itself is a task of the walk over all...
	ic.kind = iter_calls::TASK;
	long fd = iter_create(link_for("task", 760));
	read_all(fd);
	close_fd((int)fd);
	EXPECT_NE(std::find(ic.seen.begin(), ic.seen.end(), tid), ic.seen.end());
	// ...but its files are its leader's.
	fd = iter_create(obj_link("task_file", 901, ""));
	read_all(fd);
	close_fd((int)fd);
	ASSERT_FALSE(toc.empty());
	for (auto &c : toc)
		EXPECT_NE(c.tid, tid);
	EXPECT_EQ(toc.back().tid, 0u);
}

TEST_F(bpf_iter_task_objs, no_task_gives_one_last_call_with_null_objects)
{
	for (const char *target : {"task_file", "task_vma"}) {
		toc.clear();
		long fd = iter_create(obj_link(target, 902 + (u32)toc_vma, be32(99999)));
		EXPECT_EQ(read_all(fd), "0 0\n") << target;
		EXPECT_EQ(toc.size(), 1u) << target;
		close_fd((int)fd);
	}
}

// Set by the vma test: on the show of the area starting at contend_at, make
// the memory lock look waited for (a queued record the lock never wakes).
struct list_head fake_waiter;
unsigned long contend_at;

u64 task_vma_contend(u64 meta_p, u64 task, u64 fd, u64 obj, u64 x)
{
	auto *vma = (struct vm_area_struct *)(unsigned long)obj;
	u64 r = task_obj_record(meta_p, task, fd, obj, x);
	if (vma && vma->start == contend_at) {
		contend_at = 0;
		list_add_tail(&fake_waiter, &vma->mm->mmap_lock.wait_list);
	} else if (vma && !list_empty(&vma->mm->mmap_lock.wait_list)) {
		list_del_init(&fake_waiter);
	}
	return r;
}

TEST_F(bpf_iter_task_objs, area_walk_in_address_order_and_the_resume_rule)
{
	const unsigned long base = 0x10000000;
	// The child waits in the kernel, so it never switches to the space it
	// is lent: the walk only reads it.
	struct task_struct *task = some_task();
	struct mm_struct *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	// Mapped out of order, with gaps so that no two merge.
	for (unsigned long i : {2ul, 0ul, 4ul})
		ktest_map_fixed(mm, base + i * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	task->mm = mm;
	u32 tid = (u32)task_pid_vnr(task);
	auto starts = [&] {
		std::vector<unsigned long> v;
		for (auto &c : toc)
			if (c.what >= base && c.what < base + 8 * PAGE_SIZE)
				v.push_back(c.what - base);
		return v;
	};
	const unsigned long P = PAGE_SIZE;
	struct {
		const char *name;
		bool contend;
		std::vector<unsigned long> shown;
	} cases[] = {
		{"plain walk", false, {0, 2 * P, 4 * P}},
		{"lock waited for, area unchanged: after it", true, {0, 2 * P, 4 * P}},
	};
	for (auto &c : cases) {
		toc.clear();
		contend_at = c.contend ? base : 0;
		INIT_LIST_HEAD(&fake_waiter);
		long link = obj_link("task_vma", 910, be32(tid), task_vma_contend);
		long fd = iter_create(link);
		read_all(fd);
		close_fd((int)fd);
		if (!list_empty(&fake_waiter))
			list_del_init(&fake_waiter);
		EXPECT_EQ(starts(), c.shown) << c.name;
		ASSERT_FALSE(toc.empty());
		EXPECT_EQ(toc.back().tid, 0u) << c.name;
		for (size_t i = 0; i + 1 < toc.size(); i++)
			EXPECT_EQ(toc[i].tid, tid) << c.name;
	}
	task->mm = nullptr;
	mmput(mm);
	rcu_test_end_grace_period();
}
