// Object ids through bpf(): next id, descriptors by id, the information
// records of programs and maps (the translated instructions among them),
// and the program's fdinfo text.
#include "support/kbpf_prog.h"
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/sprintf.h>

using namespace kprog;

namespace {

// Every query goes through one user buffer at INFO: a test places an input record there, issues
// the call, and reads the same bytes back as the result. Each prog_info() call overwrites that
// buffer, so whatever a test wants to keep from an earlier query has to be read first. Arrays
// named by a record live apart, at offsets from BUF.
struct bpf_ids : bpf_prog_test {
	// The record address is INFO whatever the descriptor. Tests that need an unreachable record
	// change info.info in the returned attribute afterwards.
	static union bpf_attr info_attr(int fd, u32 len)
	{
		union bpf_attr a = {};
		a.info.bpf_fd = (u32)fd;
		a.info.info_len = len;
		a.info.info = uptr(INFO);
		return a;
	}
	// Asks for the program record with the given inputs; the record back.
	static long prog_info(int fd, const struct bpf_prog_info &in, struct bpf_prog_info *out,
			      u32 len = sizeof(struct bpf_prog_info))
	{
		// The whole record is written and read back whatever len says. Fields beyond len therefore
		// return with the caller's own values, which lets a test see that the kernel stopped at
		// the given length. The copy into out happens on failure too, so the result code has to be
		// checked separately.
		put_user_bytes(INFO, std::string((const char *)&in, sizeof(in)));
		long r = bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(fd, len));
		std::string s = get_user_bytes(INFO, sizeof(*out));
		memcpy(out, s.data(), sizeof(*out));
		return r;
	}
	static u32 be32_at(unsigned long off)
	{
		// The four bytes pass through bpf_be32, so the value returned is in host order and can be
		// compared directly with a kernel id.
		std::string s = get_user_bytes(off, 4);
		bpf_be32 v;
		memcpy(&v, s.data(), 4);
		return v;
	}
	// Installs a program made here under an id, with a descriptor.
	static int publish(struct bpf_prog *p)
	{
		// The id comes first, because the tests open further descriptors by that id. The one
		// reference set here belongs to the returned descriptor: closing it gives the program up,
		// and callers do not put the program themselves.
		EXPECT_EQ(bpf_prog_alloc_id(p), 0);
		p->aux->user = get_uid(current_user());
		atomic64_set(&p->aux->refcnt, 1);
		return bpf_prog_new_fd(p);
	}
};

TEST_F(bpf_ids, next_id)
{
	long a = load(ret0()), b = load(ret0());
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	u32 ida = prog_of((int)a)->aux->id, idb = prog_of((int)b)->aux->id, next = 0;
	ASSERT_LT(ida, idb);

	// The search is strictly above the given id: ida - 1 finds ida, ida finds idb, and idb finds
	// nothing. The last two results need both programs to be neighbours and idb to be the highest
	// id in use.
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, ida - 1, &next), 0);
	EXPECT_EQ(next, ida);
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, ida, &next), 0);
	EXPECT_EQ(next, idb);
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, idb, &next), -ENOENT);
	// 0x7ffffffe is the highest start accepted and merely finds nothing. From 0x7fffffff up, the
	// start itself is refused, so the error changes from -ENOENT to -EINVAL.
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, 0x7ffffffe, &next), -ENOENT);
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, 0x7fffffff, &next), -EINVAL);
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, 0xffffffff, &next), -EINVAL);
	// Type information: no object can be loaded, so there is never a next one.
	EXPECT_EQ(next_id(BPF_BTF_GET_NEXT_ID, 0, &next), -ENOENT);
	EXPECT_EQ(next_id(BPF_BTF_GET_NEXT_ID, 0x7fffffff, &next), -EINVAL);

	int m = map_create();
	u32 mid = 0;
	// Starting at 0 gives the lowest map id, and asking again from there must find nothing, so
	// this holds only while m is the sole map.
	EXPECT_EQ(next_id(BPF_MAP_GET_NEXT_ID, 0, &mid), 0);
	EXPECT_EQ(next_id(BPF_MAP_GET_NEXT_ID, mid, &next), -ENOENT);

	// The range check comes before the capability.
	keep_caps({ CAP_BPF });
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, 0x7fffffff, &next), -EINVAL);
	// CAP_BPF alone does not allow walking the ids, for programs or for links.
	EXPECT_EQ(next_id(BPF_PROG_GET_NEXT_ID, 0, &next), -EPERM);
	EXPECT_EQ(next_id(BPF_LINK_GET_NEXT_ID, 0, &next), -EPERM);

	// Ids go on above the last one given, even when it is free again.
	close_fd((int)b);
	// The release of b has to be complete before c is loaded. Otherwise its id would still be
	// taken, and a higher id for c would say nothing about reuse.
	settle();
	keep_caps({ CAP_SYS_ADMIN });
	long c = load(ret0());
	ASSERT_GE(c, 0);
	EXPECT_GT(prog_of((int)c)->aux->id, idb);
	close_fd((int)a);
	close_fd((int)c);
	close_fd(m);
}

TEST_F(bpf_ids, descriptors_by_id)
{
	long fd = load(ret0());
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of((int)fd);
	union bpf_attr a = {};
	a.prog_id = p->aux->id;
	long fd2 = bpf(BPF_PROG_GET_FD_BY_ID, a);
	ASSERT_GE(fd2, 0);
	// The second descriptor refers to the same program, not a copy: the pointer is equal and the
	// count is 2, one for each descriptor.
	EXPECT_EQ(prog_of((int)fd2), p);
	EXPECT_EQ(refs(p), 2);
	EXPECT_TRUE(test_bit((unsigned long)fd2, files_fdtable(current->files)->close_on_exec));
	close_fd((int)fd2);

	// Found while its last reference is going: as if it were gone.
	atomic64_set(&p->aux->refcnt, 0);
	// With the count forced to 0 the program still has its id, so all three lookups meet it and
	// must refuse to raise a count that has reached zero. The count is set back to 1 below before
	// anything takes or drops a reference again.
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, a), -ENOENT);
	EXPECT_EQ(PTR_ERR(bpf_prog_by_id(p->aux->id)), -ENOENT);
	u32 cur = 0;
	EXPECT_EQ(bpf_prog_get_curr_or_next(&cur), nullptr) << "the dead one is skipped";
	atomic64_set(&p->aux->refcnt, 1);
	cur = 0;
	EXPECT_EQ(bpf_prog_get_curr_or_next(&cur), p);
	EXPECT_EQ(cur, p->aux->id);
	// The successful lookup took a reference of its own. Dropping it leaves the one held by fd,
	// which keeps p valid for the rest of the test.
	bpf_prog_put(p);

	a.prog_id = 0;
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, a), -ENOENT);
	a.prog_id = p->aux->id + 100;
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, a), -ENOENT);

	// Maps: open flags first, then the capability; the descriptor keeps the mode asked.
	int m = map_create();
	// The reference is dropped at once. The pointer stays usable because the open descriptor m
	// keeps the map alive.
	struct bpf_map *map = bpf_map_get((u32)m);
	bpf_map_put(map);
	union bpf_attr ma = {};
	ma.map_id = map->id;
	// Read-only and write-only together contradict each other and are refused.
	ma.open_flags = BPF_F_RDONLY | BPF_F_WRONLY;
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, ma), -EINVAL);
	ma.open_flags = 0x20;
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, ma), -EINVAL);
	ma.open_flags = BPF_F_RDONLY;
	long mfd = bpf(BPF_MAP_GET_FD_BY_ID, ma);
	ASSERT_GE(mfd, 0);
	struct file *f = fget((u32)mfd);
	EXPECT_TRUE(f->f_mode & FMODE_READ);
	EXPECT_FALSE(f->f_mode & FMODE_WRITE);
	fput(f);
	// Each open descriptor counts as one user of the map: m and mfd make 2, and closing mfd leaves
	// 1.
	EXPECT_EQ(atomic64_read(&map->usercnt), 2);
	close_fd((int)mfd);
	EXPECT_EQ(atomic64_read(&map->usercnt), 1);
	u32 mcur = 0;
	struct bpf_map *got = bpf_map_get_curr_or_next(&mcur);
	EXPECT_EQ(got, map);
	EXPECT_EQ(mcur, map->id);
	bpf_map_put(got);
	ma.map_id = map->id + 100;
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, ma), -ENOENT);

	keep_caps({ CAP_BPF, CAP_NET_ADMIN });
	a.prog_id = p->aux->id;
	EXPECT_EQ(bpf(BPF_PROG_GET_FD_BY_ID, a), -EPERM);
	ma.map_id = map->id;
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, ma), -EPERM);
	// The same caller got -EPERM just above with acceptable flags. Getting -EINVAL now shows that
	// the flags are judged before the capability.
	ma.open_flags = 0x18;
	EXPECT_EQ(bpf(BPF_MAP_GET_FD_BY_ID, ma), -EINVAL);
	close_fd(m);
	close_fd((int)fd);
}

TEST_F(bpf_ids, info_lengths_and_record_sizes)
{
	long fd = load(ret0());
	ASSERT_GE(fd, 0);
	struct bpf_prog_info in = {}, out;

	// A zero length reads and writes nothing, and says so.
	put_user_bytes(INFO, std::string(8, '\x5a'));
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr((int)fd, 0)), 0);
	EXPECT_EQ(read_back().info.info_len, 0u);
	EXPECT_EQ(get_user_bytes(INFO, 8), std::string(8, '\x5a'));

	// A shorter record gets its part; a longer one must end in zeros.
	in.jited_prog_len = 77;
	// Eight bytes cover just the type and the id. jited_prog_len lies beyond them and keeps the 77
	// that prog_info() wrote.
	EXPECT_EQ(prog_info((int)fd, in, &out, 8), 0);
	EXPECT_EQ(read_back().info.info_len, 8u);
	EXPECT_EQ(out.type, 31u);
	EXPECT_EQ(out.id, prog_of((int)fd)->aux->id);
	EXPECT_EQ(out.jited_prog_len, 77u) << "not written past the length given";
	in = {};
	put_user_bytes(INFO + sizeof(in), std::string(8, '\0'));
	// The extra eight bytes lie outside what prog_info() writes, so the zeros put there stay in
	// place. The length reported back is the size of the record the kernel knows, not the longer
	// one asked for.
	EXPECT_EQ(prog_info((int)fd, in, &out, sizeof(in) + 8), 0);
	EXPECT_EQ(read_back().info.info_len, (u32)sizeof(in));
	// A single non-zero byte just past the known record is enough for the whole request to be
	// refused.
	put_user_bytes(INFO + sizeof(in), std::string(1, '\1'));
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr((int)fd, sizeof(in) + 8)), -E2BIG);

	// For each of the three record kinds, size and count must both be zero, or the size must be
	// exactly 8, 16 and 8 respectively. So { 4, 0 } fails although no records are asked for, and {
	// 0, 1 } fails because a count is given without a size.
	const struct {
		u32 func_size, nr_func, line_size, nr_line, jline_size, nr_jline;
		int want;
	} cases[] = {
		{ 0, 0, 0, 0, 0, 0, 0 },   { 8, 0, 16, 0, 8, 0, 0 },  { 4, 0, 0, 0, 0, 0, -EINVAL },
		{ 0, 1, 0, 0, 0, 0, -EINVAL }, { 8, 1, 0, 0, 0, 0, 0 }, { 0, 0, 8, 0, 0, 0, -EINVAL },
		{ 0, 0, 0, 1, 0, 0, -EINVAL }, { 0, 0, 0, 0, 16, 0, -EINVAL }, { 0, 0, 0, 0, 0, 1, -EINVAL },
	};
	for (const auto &c : cases) {
		in = {};
		in.func_info_rec_size = c.func_size;
		in.nr_func_info = c.nr_func;
		in.line_info_rec_size = c.line_size;
		in.nr_line_info = c.nr_line;
		in.jited_line_info_rec_size = c.jline_size;
		in.nr_jited_line_info = c.nr_jline;
		EXPECT_EQ(prog_info((int)fd, in, &out), c.want)
			<< c.func_size << " " << c.nr_func << " " << c.line_size << " " << c.nr_line;
		// The sizes are filled in even when the caller passed zeros, so a first call with an empty
		// record is enough to learn them.
		if (c.want == 0) {
			EXPECT_EQ(out.func_info_rec_size, 8u);
			EXPECT_EQ(out.line_info_rec_size, 16u);
			EXPECT_EQ(out.jited_line_info_rec_size, 8u);
		}
	}

	// Descriptors that are not BPF objects, or not open.
	int plain = open_fd(make("plain"), O_RDONLY);
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(plain, sizeof(in))), -EINVAL);
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(999, sizeof(in))), -EBADFD);
	close_fd(plain);
	close_fd((int)fd);
}

TEST_F(bpf_ids, program_record)
{
	int m1 = map_create(), m2 = map_create();
	kbpf::prog p;
	// A 64-bit load takes two instruction slots. The first map is in slots 0 and 1, the second in
	// 2 and 3, the move in 4 and the exit in 5, which gives the 6 instructions and 48 bytes
	// expected below.
	kbpf::ld64(p, 1, (u32)m1, BPF_PSEUDO_MAP_FD);
	kbpf::ld64(p, 2, (u32)m2, BPF_PSEUDO_MAP_FD);
	p.push_back(kbpf::mov64_imm(0, 0));
	p.push_back(kbpf::exit_insn());
	union bpf_attr la = load_attr(p);
	memcpy(la.prog_name, "rec_test", 8);
	long fd = load_attrs(la);
	ASSERT_GE(fd, 0);
	struct bpf_prog *prog = prog_of((int)fd);
	struct bpf_map *map1 = bpf_map_get((u32)m1), *map2 = bpf_map_get((u32)m2);
	bpf_map_put(map1);
	bpf_map_put(map2);

	struct bpf_prog_info in = {}, out;
	// Room for one id is offered although the program uses two maps, to tell the count reported
	// from the number of ids copied. The 1000 bytes offered for instructions are more than the 48
	// needed, and the length comes back as 48.
	in.nr_map_ids = 1;
	in.map_ids = uptr(BUF);
	in.xlated_prog_len = 1000;
	in.xlated_prog_insns = uptr(BUF + 0x100);
	in.nr_prog_tags = 4;
	in.prog_tags = uptr(BUF + 0x800);
	put_user_bytes(BUF, std::string(8, '\0'));
	ASSERT_EQ(prog_info((int)fd, in, &out), 0);
	EXPECT_EQ(out.type, 31u);
	EXPECT_EQ(out.id, prog->aux->id);
	EXPECT_EQ(memcmp(out.tag, prog->tag, 8), 0);
	EXPECT_STREQ(out.name, "rec_test");
	EXPECT_EQ(out.load_time, prog->aux->load_time);
	EXPECT_EQ(out.created_by_uid, 0u);
	EXPECT_EQ(out.nr_map_ids, 2u) << "the full count";
	EXPECT_EQ(be32_at(BUF), map1->id);
	EXPECT_EQ(be32_at(BUF + 4), 0u) << "only as many ids as asked";
	EXPECT_EQ(out.verified_insns, 6u);
	EXPECT_EQ(out.xlated_prog_len, 6u * 8);
	EXPECT_EQ(out.nr_jited_ksyms, 1u);
	EXPECT_EQ(out.nr_prog_tags, 1u);
	EXPECT_EQ(get_user_bytes(BUF + 0x800, 8), std::string((const char *)prog->tag, 8));
	// The map loads come back as map ids, not addresses.
	std::string x = get_user_bytes(BUF + 0x100, 6 * 8);
	const struct bpf_insn *xi = (const struct bpf_insn *)x.data();
	EXPECT_EQ(xi[0].src_reg(), BPF_PSEUDO_MAP_FD);
	EXPECT_EQ((u32)(s32)xi[0].imm, map1->id);
	EXPECT_EQ(xi[1].imm, 0);
	EXPECT_EQ((u32)(s32)xi[2].imm, map2->id);
	EXPECT_EQ(memcmp(&xi[4], &p[4], 16), 0);

	// Every user array the record names, unreachable in turn.
	const struct {
		const char *what;
		void (*set)(struct bpf_prog_info &);
	} faults[] = {
		{ "map ids", [](struct bpf_prog_info &i) { i.map_ids = 0xc0000000ULL; } },
		{ "instructions", [](struct bpf_prog_info &i) { i.xlated_prog_insns = 0xc0000000ULL; } },
		{ "tags", [](struct bpf_prog_info &i) { i.prog_tags = 0xc0000000ULL; } },
	};
	// Each round starts from the record that just succeeded and spoils one address, so the fault
	// can only come from that array.
	for (const auto &f : faults) {
		struct bpf_prog_info bad = in;
		f.set(bad);
		EXPECT_EQ(prog_info((int)fd, bad, &out), -EFAULT) << f.what;
	}
	union bpf_attr unreadable = info_attr((int)fd, sizeof(in));
	unreadable.info.info = 0xc0000000ULL;
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, unreadable), -EFAULT);

	// Without CAP_BPF: no lengths, but ids and statistics.
	keep_caps({ CAP_NET_ADMIN });
	in = {};
	in.xlated_prog_len = 1000;
	in.xlated_prog_insns = uptr(BUF + 0x100);
	put_user_bytes(BUF + 0x100, std::string(8, '\x77'));
	prog->aux->verified_insns = 6;
	// The descriptor is the one opened earlier, so the capability that matters here is the
	// caller's at the time of the query. A buffer and a length are both offered, yet the length
	// returns as 0 and the 0x77 bytes survive.
	ASSERT_EQ(prog_info((int)fd, in, &out), 0);
	EXPECT_EQ(out.xlated_prog_len, 0u);
	EXPECT_EQ(out.jited_prog_len, 0u);
	EXPECT_EQ(out.nr_jited_ksyms, 0u);
	EXPECT_EQ(out.nr_jited_func_lens, 0u);
	EXPECT_EQ(out.id, prog->aux->id);
	EXPECT_EQ(out.nr_map_ids, 2u);
	EXPECT_EQ(out.verified_insns, 6u);
	EXPECT_EQ(get_user_bytes(BUF + 0x100, 8), std::string(8, '\x77'));
	close_fd((int)fd);
	close_fd(m1);
	close_fd(m2);
}

// A program made here, holding internal forms the loader never shows.
TEST_F(bpf_ids, translated_instructions)
{
	int m = map_create();
	struct bpf_map *map = bpf_map_get((u32)m);
	// The slots checked below are: map address 0 and 1, move 2, tail call 3, the two calls 4 and
	// 5, the two probing loads 6 and 7, plain constant 8 and 9, exit 10.
	kbpf::prog p;
	kbpf::ld64(p, 2, (u32)(unsigned long)map);
	p.push_back(kbpf::mov64_imm(0, 0));
	p.push_back(kbpf::raw(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
	p.push_back(kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, 0x1234));
	p.push_back(kbpf::raw(BPF_JMP | BPF_CALL_ARGS, 0, 0, 0, 0x4321));
	p.push_back(kbpf::raw(BPF_LDX | BPF_PROBE_MEM | BPF_DW, 0, 1, 8, 0));
	p.push_back(kbpf::raw(BPF_LDX | BPF_PROBE_MEMSX | BPF_H, 0, 1, 2, 0));
	kbpf::ld64(p, 3, 0x1122334455667788ULL);
	p.push_back(kbpf::exit_insn());
	struct bpf_prog *prog = kbpf::make(p);
	prog->type = 31;
	// The program's list of used maps is what tells a map address in slot 0 from the plain
	// constant in slot 8. The reference taken by bpf_map_get() is not put in this test, because it
	// passes to the program with this list.
	prog->aux->used_maps = (struct bpf_map **)kmalloc(sizeof(map), GFP_KERNEL);
	prog->aux->used_maps[0] = map;
	prog->aux->used_map_cnt = 1;
	int fd = publish(prog);
	ASSERT_GE(fd, 0);

	for (bool raw_ok : { false, true }) {
		// The rounds differ only in CAP_SYSLOG. The capabilities must be set before the descriptor
		// is opened, since fd, opened earlier, would not show the difference.
		keep_caps(raw_ok ? std::initializer_list<int>{ CAP_SYS_ADMIN, CAP_SYSLOG }
				 : std::initializer_list<int>{ CAP_SYS_ADMIN });
		// The right to see addresses is the opener's.
		int rfd = (int)bpf(BPF_PROG_GET_FD_BY_ID, [&] {
			union bpf_attr a = {};
			a.prog_id = prog->aux->id;
			return a;
		}());
		ASSERT_GE(rfd, 0);
		struct bpf_prog_info in = {}, out;
		in.xlated_prog_len = (u32)(p.size() * 8);
		in.xlated_prog_insns = uptr(BUF);
		ASSERT_EQ(prog_info(rfd, in, &out), 0);
		std::string x = get_user_bytes(BUF, p.size() * 8);
		const struct bpf_insn *xi = (const struct bpf_insn *)x.data();
		SCOPED_TRACE(raw_ok ? "may see addresses" : "may not see addresses");
		EXPECT_EQ(xi[0].src_reg(), BPF_PSEUDO_MAP_FD);
		// The map id is not an address, so it is shown in both rounds.
		EXPECT_EQ((u32)(s32)xi[0].imm, map->id);
		EXPECT_EQ(xi[1].imm, 0);
		EXPECT_EQ(memcmp(&xi[2], &p[2], 8), 0);
		EXPECT_EQ(xi[3].code, BPF_JMP | BPF_CALL);
		EXPECT_EQ(xi[3].imm, 12) << "a tail call shows as its helper";
		// A call target is an address: it is blanked to 0 without the right to see it and
		// otherwise given as stored. The call in slot 5 also changes its opcode to the ordinary
		// call.
		EXPECT_EQ(xi[4].imm, raw_ok ? 0x1234 : 0);
		EXPECT_EQ(xi[5].code, BPF_JMP | BPF_CALL);
		EXPECT_EQ(xi[5].imm, raw_ok ? 0x4321 : 0);
		// The internal probing loads are shown as the ordinary loads they stand for, with the
		// offset kept.
		EXPECT_EQ(xi[6].code, BPF_LDX | BPF_MEM | BPF_DW);
		EXPECT_EQ(xi[6].off, 8);
		EXPECT_EQ(xi[7].code, BPF_LDX | BPF_MEMSX | BPF_H);
		// A plain constant stays as it was.
		EXPECT_EQ(memcmp(&xi[8], &p[8], 16), 0);
		EXPECT_EQ(xi[10].code, BPF_JMP | BPF_EXIT);
		// The program itself is untouched.
		EXPECT_EQ(prog->insns[3].code, BPF_JMP | BPF_TAIL_CALL);

		// Function addresses and lengths: as many as asked, only for who may see them.
		in = {};
		// Three entries are asked for but the program has one function. Only the first 8-byte
		// address and the first 4-byte length may be written, so the bytes from 0x408 and from
		// 0x504 must keep their 0x66.
		in.nr_jited_ksyms = 3;
		in.jited_ksyms = uptr(BUF + 0x400);
		in.nr_jited_func_lens = 3;
		in.jited_func_lens = uptr(BUF + 0x500);
		put_user_bytes(BUF + 0x400, std::string(24, '\x66'));
		put_user_bytes(BUF + 0x500, std::string(12, '\x66'));
		ASSERT_EQ(prog_info(rfd, in, &out), 0);
		EXPECT_EQ(out.nr_jited_ksyms, 1u);
		EXPECT_EQ(out.nr_jited_func_lens, 1u);
		// The count stays 1 for both callers. One who may not see addresses gets the array pointer
		// back as 0, which marks the array as not filled.
		EXPECT_EQ(out.jited_ksyms, raw_ok ? uptr(BUF + 0x400) : 0u);
		EXPECT_EQ(out.jited_func_lens, raw_ok ? uptr(BUF + 0x500) : 0u);
		EXPECT_EQ(get_user_bytes(BUF + 0x408, 16), std::string(16, '\x66'));
		EXPECT_EQ(get_user_bytes(BUF + 0x504, 8), std::string(8, '\x66'));
		if (raw_ok) {
			EXPECT_EQ(be32_at(BUF + 0x504 - 4), 0u) << "not compiled: no length";
			in.jited_func_lens = 0xc0000000ULL;
			EXPECT_EQ(prog_info(rfd, in, &out), -EFAULT);
			// The lengths pointer is made good again, so the next fault comes from the address
			// array alone.
			in.jited_func_lens = uptr(BUF + 0x500);
			in.jited_ksyms = 0xc0000000ULL;
			EXPECT_EQ(prog_info(rfd, in, &out), -EFAULT);
		}
		close_fd(rfd);
	}
	close_fd(fd);
	close_fd(m);
}

TEST_F(bpf_ids, map_record)
{
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_HASH;
	a.key_size = 4;
	a.value_size = 8;
	a.max_entries = 4;
	a.map_flags = BPF_F_RDONLY_PROG;
	// Eight characters are copied without a terminator. The attribute was zeroed, so the rest of
	// the field ends the name.
	memcpy(a.map_name, "info_map", 8);
	int m = (int)bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(m, 0);
	put_user_bytes(INFO, std::string(200, '\x33'));
	// The buffer is longer than the 88-byte map record, so the bytes past it must be zero: filled
	// with 0x33 the request is refused, and cleared it succeeds and reports 88.
	ASSERT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(m, 200)), -E2BIG);
	put_user_bytes(INFO, std::string(200, '\0'));
	ASSERT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(m, 200)), 0);
	EXPECT_EQ(read_back().info.info_len, 88u);
	struct bpf_map_info info;
	// The raw bytes are kept beside the typed copy for the byte order check. The type and id fill
	// bytes 0 to 7, so key_size is in bytes 8 to 11, and its value 4 has to appear in the last of
	// them.
	std::string s = get_user_bytes(INFO, sizeof(info));
	memcpy(&info, s.data(), sizeof(info));
	struct bpf_map *map = bpf_map_get((u32)m);
	EXPECT_EQ(info.type, (u32)BPF_MAP_TYPE_HASH);
	EXPECT_EQ(info.id, map->id);
	EXPECT_EQ(info.key_size, 4u);
	EXPECT_EQ(info.value_size, 8u);
	EXPECT_EQ(info.max_entries, 4u);
	EXPECT_EQ(info.map_flags, BPF_F_RDONLY_PROG);
	EXPECT_STREQ(info.name, "info_map");
	// Big-endian like every attribute word.
	EXPECT_EQ((u8)s[11], 4u);
	union bpf_attr bad = info_attr(m, 88);
	bad.info.info = 0xc0000000ULL;
	EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, bad), -EFAULT);
	bpf_map_put(map);
	close_fd(m);
}

TEST_F(bpf_ids, program_fdinfo)
{
	long fd = load(ret0());
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of((int)fd);
	char tag[17];
	// Each step writes two digits and a terminator that the next step overwrites. The last one
	// starts at 14 and ends the string at index 16, which is why the buffer has 17 bytes.
	for (int i = 0; i < 8; i++)
		snprintf(tag + 2 * i, 3, "%02x", p->tag[i]);
	// One run and one miss are recorded so that both counters print as 1. The run time is read
	// back from the program, not assumed, and goes into the expected text.
	bpf_prog_stats_add(p, 0);
	bpf_prog_inc_misses_counter(p);
	struct bpf_prog_kstats st;
	bpf_prog_read_stats(p, &st);
	std::string want = "prog_type:\t31\nprog_jited:\t0\nprog_tag:\t" + std::string(tag) +
			   "\nmemlock:\t4096\nprog_id:\t" + std::to_string(p->aux->id) +
			   "\nrun_time_ns:\t" + std::to_string(st.nsecs) + "\nrun_cnt:\t1\nrecursion_misses:\t1\n"
			   "verified_insns:\t2\n";
	EXPECT_EQ(fdinfo_text((int)fd), want);
	close_fd((int)fd);
}

} // namespace

namespace {

// Function and line records, and the compiled line addresses, of a program made here.
TEST_F(bpf_ids, function_and_line_records)
{
	struct bpf_prog *prog = kbpf::make(ret0());
	prog->type = 31;
	struct bpf_prog_aux *aux = prog->aux;
	// Two records of 8 bytes, each made of two big-endian words: 0 and 1, then 1 and 2.
	const u8 finfo[16] = { 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2 };
	// The arrays are allocated copies because they become part of the program and must outlive
	// these locals.
	aux->func_info = kmemdup(finfo, sizeof(finfo), GFP_KERNEL);
	aux->func_info_cnt = 2;
	struct bpf_line_info li[2] = { { 0, 1, 2, 3 }, { 1, 4, 5, 6 } };
	aux->linfo = kmemdup(li, sizeof(li), GFP_KERNEL);
	aux->nr_linfo = 2;
	aux->jited_linfo = (void **)kmalloc(2 * sizeof(void *), GFP_KERNEL);
	// These addresses are made up. They are only reported back, never followed.
	aux->jited_linfo[0] = (void *)0x1000;
	aux->jited_linfo[1] = (void *)0x1008;
	int fd = publish(prog);
	ASSERT_GE(fd, 0);

	for (bool raw_ok : { false, true }) {
		SCOPED_TRACE(raw_ok ? "may see addresses" : "may not see addresses");
		keep_caps(raw_ok ? std::initializer_list<int>{ CAP_SYS_ADMIN, CAP_SYSLOG }
				 : std::initializer_list<int>{ CAP_SYS_ADMIN });
		union bpf_attr a = {};
		a.prog_id = aux->id;
		int rfd = (int)bpf(BPF_PROG_GET_FD_BY_ID, a);
		ASSERT_GE(rfd, 0);
		struct bpf_prog_info in = {}, out;
		// One record of each kind is asked for while the program has two. The counts must still
		// say 2, and the space after the first record must keep its 0x66 fill.
		in.nr_func_info = 1;
		in.func_info_rec_size = 8;
		in.func_info = uptr(BUF);
		in.nr_line_info = 1;
		in.line_info_rec_size = 16;
		in.line_info = uptr(BUF + 0x100);
		in.nr_jited_line_info = 1;
		in.jited_line_info_rec_size = 8;
		in.jited_line_info = uptr(BUF + 0x200);
		put_user_bytes(BUF, std::string(0x300, '\x66'));
		ASSERT_EQ(prog_info(rfd, in, &out), 0);
		EXPECT_EQ(out.nr_func_info, 2u);
		EXPECT_EQ(out.nr_line_info, 2u);
		EXPECT_EQ(out.nr_jited_line_info, 2u);
		// Function and line records hold no addresses, so they are copied in both rounds. Only the
		// compiled line addresses depend on the opener's right to see them.
		EXPECT_EQ(get_user_bytes(BUF, 16), std::string((const char *)finfo, 8) + std::string(8, '\x66'));
		EXPECT_EQ(get_user_bytes(BUF + 0x100, 32), std::string((const char *)li, 16) + std::string(16, '\x66'));
		std::string jl = get_user_bytes(BUF + 0x200, 16);
		if (raw_ok) {
			bpf_be64 first;
			memcpy(&first, jl.data(), 8);
			EXPECT_EQ((u64)first, 0x1000u);
			EXPECT_EQ(out.jited_line_info, uptr(BUF + 0x200));
			in.jited_line_info = 0xc0000000ULL;
			EXPECT_EQ(prog_info(rfd, in, &out), -EFAULT);
		} else {
			EXPECT_EQ(jl.substr(0, 8), std::string(8, '\x66'));
			EXPECT_EQ(out.jited_line_info, 0u);
		}
		EXPECT_EQ(jl.substr(8), std::string(8, '\x66')) << "as many as asked";
		// Unwritable function or line arrays are faults.
		struct bpf_prog_info bad = in;
		// The round that may see addresses leaves an unreachable pointer in this field of the
		// input. Both copies set it right again, so that the fault comes from the array under
		// test.
		bad.jited_line_info = uptr(BUF + 0x200);
		bad.func_info = 0xc0000000ULL;
		EXPECT_EQ(prog_info(rfd, bad, &out), -EFAULT) << "function records";
		bad = in;
		bad.jited_line_info = uptr(BUF + 0x200);
		bad.line_info = 0xc0000000ULL;
		EXPECT_EQ(prog_info(rfd, bad, &out), -EFAULT) << "line records";
		close_fd(rfd);
	}
	close_fd(fd);
}

} // namespace
