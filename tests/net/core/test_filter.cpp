// Classic filter programs: the checker's rules at their limits, the shape
// of converted code, converted programs against a reference classic
// machine over generated programs and packets, the metadata loads, and
// socket filters: running, trimming, attaching, locking and reading back.
#include <random>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include "net/core/skb_env.h"
#include <zelvo/filter.h>
#include <zelvo/cgroup.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/mm.h>
#include <zelvo/err.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/snmp.h>
#include <uapi/socket_numbers.h>
#include <uapi/in.h>

// Tests classic socket filters from the checker, through conversion to extended instructions, to
// attachment on socks. Programs are vectors of raw classic instructions: check runs the checker
// alone, while build converts one and leaves it to the fixture to destroy. Converted code is
// judged by its layout and by its results, which must equal those of a small reference interpreter
// over generated programs and packets. The sock tests watch the filter pointer, the option-memory
// charge and the counters in the wrapped release functions, and hand in extended programs under
// descriptors that the wrapped look-up recognises.
typedef std::vector<struct sock_filter> prog;

// ---- Programs the tests hand in by descriptor (no program loading yet) ----

static struct bpf_prog *desc_prog[2];
extern "C" struct bpf_prog *__real__Z21bpf_prog_get_type_devjib(u32, int, bool);
// The linker's wrap option routes calls here and leaves the wrapped function reachable under the
// __real__ name. These are mangled names, so a change to a wrapped function's parameters has to be
// followed here.
extern "C" struct bpf_prog *__wrap__Z21bpf_prog_get_type_devjib(u32 ufd, int type, bool attach_drv)
{
	// Descriptor 1000 + i names desc_prog[i] when its type matches.
	if (ufd >= 1000 && ufd < 1002 && desc_prog[ufd - 1000]) {
		struct bpf_prog *p = desc_prog[ufd - 1000];
		// The wrong type gives -EINVAL rather than a failed look-up, so a caller that accepts two
		// program types can go on to try the second, as the port-sharing attach does.
		if ((int)p->type != type)
			return (struct bpf_prog *)ERR_PTR(-EINVAL);
		// The reference is for the caller, who gives it back through the wrapped put.
		atomic64_inc(&p->aux->refcnt);
		return p;
	}
	return __real__Z21bpf_prog_get_type_devjib(ufd, type, attach_drv);
}

// Releases are counted: every failure path must release its program once.
static int prog_frees, prog_puts;
extern "C" void __real__Z13bpf_prog_freeP8bpf_prog(struct bpf_prog *);
extern "C" void __wrap__Z13bpf_prog_freeP8bpf_prog(struct bpf_prog *fp)
{
	prog_frees++;
	__real__Z13bpf_prog_freeP8bpf_prog(fp);
}
extern "C" void __real__Z12bpf_prog_putP8bpf_prog(struct bpf_prog *);
extern "C" void __wrap__Z12bpf_prog_putP8bpf_prog(struct bpf_prog *fp)
{
	prog_puts++;
	for (auto *p : desc_prog)
		if (p == fp) {
			// The test keeps its own reference.
			atomic64_dec(&fp->aux->refcnt);
			return;
		}
	__real__Z12bpf_prog_putP8bpf_prog(fp);
}

// The control-group ingress hook: calls counted, its verdict the test's.
static int ingress_calls, ingress_verdict;
// No __real__ function is called, so the verdict a test sets is exactly what the filter path gets
// back.
extern "C" int __wrap__Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type(struct sock *,
												  struct sk_buff *,
												  enum cgroup_bpf_attach_type)
{
	ingress_calls++;
	return ingress_verdict;
}

namespace {

struct sock_filter S(u16 code, u32 k) { return {code, 0, 0, k}; }
// jt and jf count the instructions to skip, so 0 means the next one.
struct sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return {code, jt, jf, k}; }

// The expected set for the sweep over all codes: 13 + 13 + 13 + 10 = 49 entries.
const u16 allowed_codes[] = {0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x80, 0x01, 0x61, 0x81, 0xb1,
			     0x02, 0x03, 0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94, 0xa4,
			     0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x6c, 0x7c, 0x9c, 0xac, 0x05, 0x15, 0x1d,
			     0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16, 0x07, 0x87};

int check(const prog &p) { return bpf_check_classic(p.data(), (unsigned int)p.size()); }

// An extended program built directly (no verifier): the instructions as given.
struct bpf_prog *ext_prog(std::vector<struct bpf_insn> insns, u32 type)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((unsigned int)insns.size()), 0);
	memcpy(fp->insns, insns.data(), insns.size() * sizeof(insns[0]));
	fp->insn_count = (u32)insns.size();
	fp->type = type;
	// The single reference belongs to the caller, who ends it with bpf_prog_destroy or a real put.
	atomic64_set(&fp->aux->refcnt, 1);
	int err = 0;
	fp = bpf_prog_select_runtime(fp, &err);
	EXPECT_EQ(err, 0);
	return fp;
}

struct bpf_insn einsn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i{};
	i.code = code;
	// Both registers share one byte, the destination in the high four bits: destination 6 and
	// source 1 give 0x61.
	i.regs = (u8)(dst << 4 | src);
	i.off = off;
	i.imm = imm;
	return i;
}

class filter_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override
	{
		// Converted programs run on the interpreter: the host cannot run the image's compiled code.
		bpf_jit_enable = 0;
		host_user_reset();
		// Several tests lower this limit. TearDown puts it back even when a failed ASSERT leaves
		// the test early.
		optmem = sysctl_optmem_max;
	}
	void TearDown() override
	{
		sysctl_optmem_max = optmem;
		for (struct bpf_prog *p : progs)
			bpf_prog_destroy(p);
		progs.clear();
		// Runs the frees this test has queued, so that they do not fall into the next one.
		rcu_test_end_grace_period();
	}
	int optmem = 0;
	std::vector<struct bpf_prog *> progs;

	// The converted program of p, or null with *err set.
	struct bpf_prog *build(const prog &p, int *err = nullptr)
	{
		// The length field has 16 bits, which is ample: the longest program passed here has
		// BPF_MAXINSNS + 1 instructions. The cast only fits the descriptor's pointer type.
		struct sock_fprog_kern fprog = {(u16)p.size(), const_cast<struct sock_filter *>(p.data())};
		struct bpf_prog *fp = nullptr;
		int e = bpf_prog_create(&fp, &fprog);
		if (err)
			*err = e;
		if (!e)
			progs.push_back(fp);
		return e ? nullptr : fp;
	}
	// Puts the last paged bytes in a page fragment and the rest in the linear part: 6 bytes with
	// paged 3 leave 3 linear. There is a single page, so paged must not exceed its size. The
	// link-layer header is at byte 0 and the network header at byte 14, even when the packet is
	// shorter than that.
	static struct sk_buff *skb_with(const std::vector<u8> &bytes, size_t paged = 0)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		size_t lin = bytes.size() - paged;
		memcpy(skb_put(skb, (unsigned int)lin), bytes.data(), lin);
		if (paged) {
			struct page *page = alloc_page(GFP_KERNEL);
			memcpy(page_address(page), bytes.data() + lin, paged);
			skb_add_rx_frag(skb, 0, page, 0, (unsigned int)paged, (unsigned int)paged);
		}
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		return skb;
	}
};

// ---- The checker ----

TEST_F(filter_test, checker_takes_exactly_the_49_codes)
{
	// Going past 0xff also covers codes with a bit set above the low byte: 0x106 must be refused
	// although its low byte is a valid return.
	for (unsigned code = 0; code < 0x200; code++) {
		bool ok = false;
		for (u16 c : allowed_codes)
			ok |= c == code;
		// k = 1 suits every code: a divisor, a shift, a slot, a forward jump to the return.
		prog p = {S(0x02, 1), S((u16)code, 1), S(0x06, 0), S(0x06, 0)};
		// The store in front defines slot 1 for the codes that load a slot, and the two returns
		// behind give a jump over one instruction a valid target.
		EXPECT_EQ(check(p), ok ? 0 : -EINVAL) << std::hex << code;
	}
	EXPECT_EQ(check({S(0x21, 0), S(0x06, 0)}), -EINVAL) << "the seccomp-only context load";
}

TEST_F(filter_test, checker_limits)
{
	// The rows mostly sit on either side of a limit. In three instructions a JA at 0 may skip 1
	// and land on index 2, but not 2, which lands on 3. A slot may be loaded only if every path
	// leading there has stored it, so a store on one branch is not enough.
	struct {
		const char *what;
		prog p;
		int err;
	} cases[] = {
		{"slot 16", {S(0x02, 16), S(0x06, 0)}, -EINVAL},
		{"slot 15 stored on every path", {S(0x02, 15), J(0x15, 1, 0, 1), S(0x04, 1), S(0x60, 15), S(0x16, 0)}, 0},
		{"slot stored on one branch only", {J(0x15, 1, 0, 1), S(0x02, 3), S(0x60, 3), S(0x16, 0)}, -EINVAL},
		{"slot stored on the false branch only", {J(0x15, 1, 1, 0), S(0x02, 3), S(0x60, 3), S(0x16, 0)}, -EINVAL},
		{"load of a slot never stored", {S(0x61, 0), S(0x16, 0)}, -EINVAL},
		{"store after a jump over it", {S(0x05, 1), S(0x02, 2), S(0x60, 2), S(0x16, 0)}, -EINVAL},
		{"JA to count - pc - 1", {S(0x05, 2), S(0x06, 0), S(0x06, 0)}, -EINVAL},
		{"JA to count - pc - 2", {S(0x05, 1), S(0x06, 0), S(0x06, 0)}, 0},
		{"JEQ true branch past the end", {J(0x15, 0, 2, 0), S(0x06, 0), S(0x06, 0)}, -EINVAL},
		{"JEQ false branch past the end", {J(0x15, 0, 0, 2), S(0x06, 0), S(0x06, 0)}, -EINVAL},
		{"JEQ both to the last", {J(0x15, 0, 1, 1), S(0x06, 0), S(0x06, 0)}, 0},
		{"DIV K 0", {S(0x34, 0), S(0x06, 0)}, -EINVAL},
		{"MOD K 0", {S(0x94, 0), S(0x06, 0)}, -EINVAL},
		{"LSH K 31", {S(0x64, 31), S(0x06, 0)}, 0},
		{"LSH K 32", {S(0x64, 32), S(0x06, 0)}, -EINVAL},
		{"RSH K 32", {S(0x74, 32), S(0x06, 0)}, -EINVAL},
		{"SKF_AD_OFF + 64", {S(0x30, (u32)(SKF_AD_OFF + 64)), S(0x06, 0)}, -EINVAL},
		{"SKF_AD_OFF + 2", {S(0x30, (u32)(SKF_AD_OFF + 2)), S(0x06, 0)}, -EINVAL},
		{"SKF_AD_OFF - 1 is a plain negative load", {S(0x30, (u32)(SKF_AD_OFF - 1)), S(0x06, 0)}, 0},
		{"SKF_AD_OFF + 60", {S(0x30, (u32)(SKF_AD_OFF + 60)), S(0x06, 0)}, 0},
		{"-1 in the metadata area", {S(0x20, 0xffffffffu), S(0x06, 0)}, -EINVAL},
		{"network-header base", {S(0x30, (u32)SKF_NET_OFF), S(0x06, 0)}, 0},
		{"last not a return", {S(0x06, 0), S(0x00, 0)}, -EINVAL},
		{"RET A last", {S(0x16, 0)}, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(check(c.p), c.err) << c.what;
}

TEST_F(filter_test, converter_counts)
{
	prog big(BPF_MAXINSNS, S(0x00, 0));
	big.back() = S(0x06, 0);
	int len = 0;
	bool seen = false;
	EXPECT_EQ(bpf_convert_filter(big.data(), 0, nullptr, &len, &seen), -EINVAL);
	prog bigger(BPF_MAXINSNS + 1, S(0x06, 0));
	EXPECT_EQ(bpf_convert_filter(bigger.data(), BPF_MAXINSNS + 1, nullptr, &len, &seen), -EINVAL);
	ASSERT_EQ(check(big), 0);
	struct bpf_prog *fp = build(big);
	ASSERT_NE(fp, nullptr);
	// Three prologue instructions, one for each of the 4095 loads and two for the return make
	// 4100.
	EXPECT_EQ(fp->insn_count, 3u + 4095 + 2);
	int err = 0;
	EXPECT_EQ(build(bigger, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(build({}, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	struct sock_fprog_kern nofilter = {1, nullptr};
	struct bpf_prog *fp2 = nullptr;
	EXPECT_EQ(bpf_prog_create(&fp2, &nofilter), -EINVAL) << "no instructions";

	// The converter refuses what the checker would: an unknown code, a slot past 15.
	// So is a jump past the end, always or on either branch.
	struct sock_filter ja_far = S(0x05, 1), jt_far = {0x15, 1, 0, 0}, jf_far = {0x15, 0, 1, 0};
	for (prog p : {prog{S(0xff, 0), S(0x06, 0)}, prog{S(0x02, 16), S(0x06, 0)}, prog{S(0x60, 16), S(0x06, 0)},
		       prog{ja_far, S(0x06, 0)}, prog{jt_far, S(0x06, 0)}, prog{jf_far, S(0x06, 0)}}) {
		seen = false;
		EXPECT_EQ(bpf_convert_filter(p.data(), 2, nullptr, &len, &seen), -EINVAL) << std::hex << p[0].code;
	}

	// Without memory: the checker's masks, the program record.
	prog small = {S(0x06, 1)};
	{
		// Every allocation fails while this object lives, so the block keeps the injection away
		// from the rest of the test and the tear-down.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(check(small), -ENOMEM);
		EXPECT_EQ(build(small, &err), nullptr);
		EXPECT_EQ(err, -ENOMEM);
	}
}

// ---- Converted code ----

TEST_F(filter_test, a_jump_whose_converted_distance_leaves_16_bits_is_refused)
{
	// Each LD H ABS 40000 becomes 16 instructions: a JA over k of them jumps 16 k.
	for (unsigned k : {2047u, 2048u}) {
		prog p = {S(0x05, k)};
		p.insert(p.end(), k, S(0x28, 40000));
		p.push_back(S(0x16, 0));
		ASSERT_EQ(check(p), 0);
		int len = 0;
		bool seen = false;
		EXPECT_EQ(bpf_convert_filter(p.data(), (int)p.size(), nullptr, &len, &seen), 0) << "the length pass has no table";
		int err = 0;
		struct bpf_prog *fp = build(p, &err);
		// 2047 * 16 = 32752 still fits a signed 16-bit offset, whose largest value is 32767.
		if (k == 2047) {
			ASSERT_NE(fp, nullptr);
			// A program with packet loads has a 7-instruction prologue, so its first classic
			// instruction, the JA, is found at index 7.
			EXPECT_EQ((s16)fp->insns[7].off, 32752);
		} else {
			EXPECT_EQ(err, -EINVAL) << "32768 does not fit";
		}
	}
}

TEST_F(filter_test, conversion_shapes)
{
	// The registers that converted code gives to the classic machine: A and X, a scratch TMP, and
	// D and H, which the prologue fills for direct packet reads. A program's own instructions
	// begin at index 3 without packet loads and at index 7 with them.
	const u8 A = BPF_REG_0, X = BPF_REG_7, TMP = BPF_REG_2, H = BPF_REG_9, D = BPF_REG_8;
	auto at = [](struct bpf_prog *fp, unsigned i) { return fp->insns[i]; };

	// JEQ with jt 0 and jf 3: one JNE to the false target.
	struct bpf_prog *fp = build({J(0x15, 5, 0, 3), S(0x00, 1), S(0x00, 2), S(0x00, 3), S(0x06, 9)});
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JNE | BPF_K);
	// Offsets count from the following instruction. The three skipped loads convert one to one, so
	// the classic distance of 3 stays 3.
	EXPECT_EQ((s16)at(fp, 3).off, 3);
	EXPECT_EQ(at(fp, 4).code, BPF_ALU | BPF_MOV | BPF_K) << "the next classic instruction follows at once";

	// JGT and JGE invert to JLE and JLT; JSET has no inverse: JSET then JA.
	fp = build({J(0x25, 5, 0, 1), S(0x06, 0), S(0x06, 1)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JLE | BPF_K);
	fp = build({J(0x3d, 0, 0, 1), S(0x06, 0), S(0x06, 1)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JLT | BPF_X);
	EXPECT_EQ(at(fp, 3).src_reg(), X);
	fp = build({J(0x45, 5, 0, 3), S(0x00, 1), S(0x00, 2), S(0x00, 3), S(0x06, 9)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JSET | BPF_K);
	EXPECT_EQ((s16)at(fp, 3).off, 1) << "true: the next classic instruction, past the JA";
	EXPECT_EQ(at(fp, 4).code, BPF_JMP | BPF_JA);
	EXPECT_EQ((s16)at(fp, 4).off, 3);
	// With jf 0 one jump to the true target, whatever the operation.
	fp = build({J(0x45, 5, 1, 0), S(0x06, 0), S(0x06, 1)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JSET | BPF_K);
	// The skipped return becomes two instructions, so a classic distance of 1 grows to 2: from
	// index 3 to index 6.
	EXPECT_EQ((s16)at(fp, 3).off, 2);

	// A top-bit constant is compared through TMP, loaded zero-extended.
	fp = build({J(0x15, 0x80000000u, 1, 0), S(0x06, 0), S(0x06, 1)});
	// A 64-bit compare sign-extends its immediate, so 0x80000000 would become 0xffffffff80000000
	// and could not equal a zero-extended A. The 32-bit move clears the upper half instead.
	EXPECT_EQ(at(fp, 3).code, BPF_ALU | BPF_MOV | BPF_K);
	EXPECT_EQ(at(fp, 3).dst_reg(), TMP);
	EXPECT_EQ((u32)(s32)at(fp, 3).imm, 0x80000000u);
	EXPECT_EQ(at(fp, 4).code, BPF_JMP | BPF_JEQ | BPF_X);
	EXPECT_EQ(at(fp, 4).src_reg(), TMP);
	EXPECT_EQ((s16)at(fp, 4).off, 2) << "counted from the second instruction of the replacement";
	fp = build({J(0x15, 0x7fffffffu, 1, 0), S(0x06, 0), S(0x06, 1)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JEQ | BPF_K) << "the largest positive constant stays an immediate";
	fp = build({J(0x15, 0, 1, 0), S(0x06, 0), S(0x06, 1)});
	EXPECT_EQ(at(fp, 3).code, BPF_JMP | BPF_JEQ | BPF_K) << "so does 0";

	// Prologue: 3 without packet loads, 7 with; the length pass counts the 4.
	prog plain = {S(0x06, 1)}, loads = {S(0x30, 0), S(0x16, 0)};
	int len = 0;
	bool seen = false;
	ASSERT_EQ(bpf_convert_filter(plain.data(), 1, nullptr, &len, &seen), 0);
	EXPECT_FALSE(seen);
	// Three for the prologue and two for a return with a constant.
	EXPECT_EQ(len, 5);
	EXPECT_EQ(build(plain)->insn_count, 5u);
	ASSERT_EQ(bpf_convert_filter(loads.data(), 2, nullptr, &len, &seen), 0);
	EXPECT_TRUE(seen);
	fp = build(loads);
	EXPECT_EQ((int)fp->insn_count, len);
	EXPECT_EQ(at(fp, 3).code, BPF_LDX | BPF_W | BPF_MEM);
	EXPECT_EQ(at(fp, 3).dst_reg(), D);
	EXPECT_EQ(at(fp, 6).code, BPF_ALU | BPF_SUB | BPF_X);
	EXPECT_EQ(at(fp, 6).dst_reg(), H);

	// LD H ABS 40000: the offset does not fit the load, so TMP = D + k first.
	fp = build({S(0x28, 40000), S(0x16, 0)});
	// The first three take the linear length, subtract the offset and compare it, signed, with the
	// access size, so that the direct read is skipped when too few linear bytes remain. The next
	// two form the address, and the last one loads.
	const u8 want[] = {BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU64 | BPF_SUB | BPF_K, BPF_JMP | BPF_JSLT | BPF_K,
			   BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU64 | BPF_ADD | BPF_K, BPF_LDX | BPF_H | BPF_MEM};
	for (unsigned i = 0; i < sizeof(want); i++)
		EXPECT_EQ(at(fp, 7 + i).code, want[i]) << i;
	EXPECT_EQ((s16)at(fp, 9).off, 5) << "over the three-instruction load, the byte swap and the JA";
	EXPECT_EQ(at(fp, 13).code, BPF_ALU | BPF_END | (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? BPF_TO_BE : BPF_TO_LE));
	EXPECT_EQ(at(fp, 14).code, BPF_JMP | BPF_JA);
	// The JA at 14 lands on 14 + 1 + 8 = 23, the first instruction after the 16 that began at 7.
	// What it skips is the slow path, taken when the linear part is too short.
	EXPECT_EQ((s16)at(fp, 14).off, 8);
	fp = build({S(0x28, 32767), S(0x16, 0)});
	EXPECT_EQ(at(fp, 10).code, BPF_LDX | BPF_H | BPF_MEM) << "32767 fits the load's offset";
	// With no address to compute, the direct read is the load, the byte swap and the JA: 3
	// instructions instead of 5.
	EXPECT_EQ((s16)at(fp, 9).off, 3);

	// Scratch words live below the frame and raise the stack depth.
	fp = build({S(0x02, 15), S(0x60, 15), S(0x16, 0)});
	EXPECT_EQ(fp->aux->stack_depth, 64u);
	EXPECT_EQ(build({S(0x02, 3), S(0x03, 4), S(0x02, 0), S(0x16, 0)})->aux->stack_depth, 20u) << "the deepest slot";
	// Slot n lies at -4 * (n + 1) from the frame pointer: slot 15 at -64, and slot 4, the deepest
	// of the program above, at -20.
	EXPECT_EQ((s16)at(fp, 3).off, -64);
	EXPECT_EQ(at(fp, 3).dst_reg(), BPF_REG_10);
	(void)A;
}

// ---- A reference classic machine ----

struct ref_packet {
	// The whole packet, however the skb divides it between linear part and page. Header positions
	// are offsets into it.
	std::vector<u8> bytes;
	int net_off, mac_off;
};

// Loads as the load helpers define them: absolute or relative to a header base; failure is a 0 result.
bool ref_load(const ref_packet &pk, int off, int size, u32 *out)
{
	long pos;
	// The bases are negative and tested from the highest down, so an offset just below SKF_NET_OFF
	// counts from the link-layer header. Anything below SKF_LL_OFF fails.
	if (off >= 0)
		pos = off;
	else if (off >= SKF_NET_OFF)
		pos = pk.net_off + (long)(off - SKF_NET_OFF);
	else if (off >= SKF_LL_OFF)
		pos = pk.mac_off + (long)(off - SKF_LL_OFF);
	else
		return false;
	if (pos < 0 || pos + size > (long)pk.bytes.size())
		return false;
	// Builds the value from the most significant byte first, as in network order: bytes 1, 2, 3, 4
	// give 0x01020304.
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v = v << 8 | pk.bytes[(size_t)pos + (size_t)i];
	*out = v;
	return true;
}

// Interprets one classic instruction for each turn of the loop. Slots, jump targets and constant
// shifts are not tested here, so p has to pass check first. Metadata loads are not modelled
// either; prog_gen draws no constant offsets for them.
u32 ref_run(const prog &p, const ref_packet &pk)
{
	u32 A = 0, X = 0, M[16] = {};
	for (size_t pc = 0; pc < p.size(); pc++) {
		const struct sock_filter &f = p[pc];
		u32 k = f.k, v = 0;
		int size = BPF_SIZE(f.code) == BPF_W ? 4 : BPF_SIZE(f.code) == BPF_H ? 2 : 1;
		switch (BPF_CLASS(f.code)) {
		case BPF_LD:
			switch (BPF_MODE(f.code)) {
			case BPF_IMM: A = k; break;
			case BPF_ABS: if (!ref_load(pk, (int)k, size, &v)) return 0; A = v; break;
			case BPF_IND: if (!ref_load(pk, (int)(X + k), size, &v)) return 0; A = v; break;
			case BPF_MEM: A = M[k]; break;
			case BPF_LEN: A = (u32)pk.bytes.size(); break;
			}
			break;
		case BPF_LDX:
			switch (BPF_MODE(f.code)) {
			case BPF_IMM: X = k; break;
			case BPF_MEM: X = M[k]; break;
			case BPF_LEN: X = (u32)pk.bytes.size(); break;
			// X gets four times the low half of the byte, the usual header length: 0x45 gives 4 *
			// 5 = 20.
			case BPF_MSH: if (!ref_load(pk, (int)k, 1, &v)) return 0; X = 4 * (v & 0xf); break;
			}
			break;
		case BPF_ST: M[k] = A; break;
		case BPF_STX: M[k] = X; break;
		case BPF_ALU: {
			u32 s = BPF_SRC(f.code) == BPF_X ? X : k;
			switch (BPF_OP(f.code)) {
			case BPF_ADD: A += s; break;
			case BPF_SUB: A -= s; break;
			case BPF_MUL: A *= s; break;
			// A zero divisor can come from X at run time and ends the program with 0. The checker
			// refuses a constant one.
			case BPF_DIV: if (!s) return 0; A /= s; break;
			case BPF_MOD: if (!s) return 0; A %= s; break;
			case BPF_OR: A |= s; break;
			case BPF_AND: A &= s; break;
			case BPF_XOR: A ^= s; break;
			// The extended shift takes the count modulo 32.
			case BPF_LSH: A <<= (s & 31); break;
			case BPF_RSH: A >>= (s & 31); break;
			case BPF_NEG: A = -A; break;
			}
			break;
		}
		case BPF_JMP: {
			u32 s = BPF_SRC(f.code) == BPF_X ? X : k;
			bool t = false;
			switch (BPF_OP(f.code)) {
			// The loop's own increment still runs after continue and adds the 1: JA k moves k + 1
			// forward. The same holds for the conditional jumps.
			case BPF_JA: pc += k; continue;
			case BPF_JEQ: t = A == s; break;
			case BPF_JGT: t = A > s; break;
			case BPF_JGE: t = A >= s; break;
			case BPF_JSET: t = (A & s) != 0; break;
			}
			pc += t ? f.jt : f.jf;
			break;
		}
		case BPF_RET: return BPF_RVAL(f.code) == BPF_A ? A : k;
		case BPF_MISC: if (BPF_MISCOP(f.code) == BPF_TAX) X = A; else A = X; break;
		}
	}
	// A checked program ends in a return and jumps only forward inside itself, so it does not get
	// here.
	return 0;
}

struct prog_gen {
	std::mt19937 rng;
	// With a fixed seed, each run of the same build draws the same programs and packets, so a
	// reported program number can be found again.
	explicit prog_gen(u32 seed) : rng(seed) {}
	u32 below(u32 n) { return (u32)(rng() % n); }
	// Half the draws are small absolute offsets. The rest are split evenly between the network
	// base, the link-layer base and offsets from 40000 up, which do not fit the load's offset
	// field and can succeed only in the large packets.
	u32 offset()
	{
		switch (below(6)) {
		case 0: return (u32)SKF_NET_OFF + below(40);
		case 1: return (u32)SKF_LL_OFF + below(40);
		case 2: return 40000 + below(4);
		default: return below(100);
		}
	}
	prog make(unsigned n)
	{
		static const u16 alu[] = {0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94, 0xa4, 0x0c,
					  0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x6c, 0x7c, 0x9c, 0xac};
		static const u16 jmp[] = {0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d};
		static const u16 ld[] = {0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0xb1};
		prog p;
		// Every slot stored first: reads anywhere pass the checker.
		for (u32 s = 0; s < 16; s++)
			p.push_back(S(below(2) ? 0x02 : 0x03, s));
		for (unsigned i = 0; i < n; i++) {
			// A jump skips at most left - 1 instructions. From position i that reaches i + 1 + (n
			// - i - 1) = n, the closing return, so no generated jump leaves the program.
			unsigned left = n - i;
			struct sock_filter f = {};
			switch (below(9)) {
			case 0: case 1: f = S(alu[below(21)], rng()); break;
			case 2: f = S(ld[below(7)], offset()); break;
			case 3: {
				u16 c = jmp[below(8)];
				u32 k = below(3) ? below(64) : rng();
				f = J(c, k, (u8)below(std::min(left, 8u)), (u8)below(std::min(left, 8u)));
				break;
			}
			case 4: f = S(0x05, below(std::min(left, 5u))); break;
			case 5: f = S(below(2) ? 0x60 : 0x61, below(16)); break;
			case 6: f = S(below(2) ? 0x00 : 0x01, below(4) ? below(300) : rng()); break;
			case 7: f = S(below(2) ? 0x07 : 0x87, 0); break;
			default: f = S(below(2) ? 0x80 : 0x81, 0); break;
			}
			// Constant divisors and shifts the checker takes.
			if (f.code == 0x34 || f.code == 0x94)
				f.k |= 1;
			if (f.code == 0x64 || f.code == 0x74)
				f.k &= 31;
			// About one instruction in twelve is replaced by an early return, so programs end at
			// different points.
			if (below(12) == 0)
				f = S(below(2) ? 0x06 : 0x16, rng());
			p.push_back(f);
		}
		p.push_back(S(0x16, 0));
		return p;
	}
};

TEST_F(filter_test, converted_programs_agree_with_the_reference_machine)
{
	prog_gen g(12345);
	unsigned runs = 0;
	for (int n = 0; n < 300; n++) {
		prog p = g.make(1 + g.below(40));
		ASSERT_EQ(check(p), 0) << n;
		struct bpf_prog *fp = build(p);
		ASSERT_NE(fp, nullptr) << n;
		for (int k = 0; k < 6; k++) {
			ref_packet pk;
			// One packet in four has 40000 to 40007 bytes, so the offsets from 40000 to 40003 both
			// hit and miss.
			pk.bytes.resize(g.below(4) ? g.below(120) : 40000 + g.below(8));
			for (auto &b : pk.bytes)
				b = (u8)g.rng();
			pk.mac_off = 0;
			pk.net_off = 14;
			// Linear, or with a paged tail.
			size_t paged = (k & 1) && pk.bytes.size() > 20 && pk.bytes.size() < 4096 ? g.below((u32)pk.bytes.size() - 16) : 0;
			if (pk.bytes.size() >= 4096)
				paged = 0;
			// At most the size less 17 is paged, so at least 17 bytes stay linear and the network
			// header at 14 lies within them.
			struct sk_buff *skb = pk.bytes.size() < 4096 ? skb_with(pk.bytes, paged) : nullptr;
			if (!skb) {
				// Large packets are built here, wholly linear. Their headers are at 0 and 14 like
				// the others, which is what the reference machine was told.
				skb = alloc_skb((unsigned int)pk.bytes.size(), GFP_KERNEL);
				memcpy(skb_put(skb, (unsigned int)pk.bytes.size()), pk.bytes.data(), pk.bytes.size());
				skb_reset_mac_header(skb);
				skb_set_network_header(skb, 14);
			}
			u32 want = ref_run(p, pk), got = bpf_prog_run(fp, skb);
			EXPECT_EQ(got, want) << "program " << n << " packet " << k << " paged " << paged;
			kfree_skb(skb);
			runs++;
			// Stops at the first difference, so the output names one program and packet.
			if (got != want)
				return;
		}
	}
	// 300 programs with 6 packets each.
	EXPECT_EQ(runs, 1800u);
}

TEST_F(filter_test, run_time_ends)
{
	ref_packet pk{{1, 2, 3, 4}, 0, 0};
	struct sk_buff *skb = skb_with(pk.bytes);
	// Most rows close with a return of 9 that must not be reached: 0 shows that a load or division
	// ended the program early. Without a device, the two device loads end it with A as it stood,
	// 77 or 78. The indirect wrap adds 0 to 0xffffffff, which is offset -1.
	struct {
		const char *what;
		prog p;
		u32 result;
	} cases[] = {
		{"DIV X by 0", {S(0x00, 7), S(0x01, 0), S(0x3c, 0), S(0x06, 9)}, 0},
		{"MOD X by 0", {S(0x00, 7), S(0x01, 0), S(0x9c, 0), S(0x06, 9)}, 0},
		{"DIV X by 2", {S(0x00, 7), S(0x01, 2), S(0x3c, 0), S(0x16, 0)}, 3},
		{"word past the end", {S(0x00, 7), S(0x20, 1), S(0x06, 9)}, 0},
		{"last word", {S(0x20, 0), S(0x16, 0)}, 0x01020304},
		{"below the link-layer base", {S(0x30, (u32)SKF_LL_OFF - 1), S(0x06, 9)}, 0},
		{"indirect wraps below zero", {S(0x01, 0xffffffffu), S(0x50, 0), S(0x06, 9)}, 0},
		{"indirect", {S(0x01, 1), S(0x50, 2), S(0x16, 0)}, 4},
		{"IFINDEX without a device answers A", {S(0x00, 77), S(0x20, (u32)(SKF_AD_OFF + SKF_AD_IFINDEX)), S(0x06, 9)}, 77},
		{"HATYPE without a device answers A", {S(0x00, 78), S(0x20, (u32)(SKF_AD_OFF + SKF_AD_HATYPE)), S(0x06, 9)}, 78},
	};
	for (auto &c : cases) {
		struct bpf_prog *fp = build(c.p);
		ASSERT_NE(fp, nullptr) << c.what;
		EXPECT_EQ(bpf_prog_run(fp, skb), c.result) << c.what;
	}
	// The network-header base itself, and one below it (the link-layer range).
	std::vector<u8> longer(20);
	// Each byte tells its own position: byte 14 holds 0x4e.
	for (size_t i = 0; i < longer.size(); i++)
		longer[i] = (u8)(0x40 + i);
	struct sk_buff *l = skb_with(longer);
	EXPECT_EQ(bpf_prog_run(build({S(0x30, (u32)SKF_NET_OFF), S(0x16, 0)}), l), 0x4eu) << "byte 14";
	EXPECT_EQ(bpf_prog_run(build({S(0x30, (u32)SKF_NET_OFF - 1), S(0x16, 0)}), l), 0u) << "link-layer 0xfffff: past the end";
	kfree_skb(l);
	// The link-layer base needs a link-layer header.
	skb->mac_header = SKB_HEADER_UNSET;
	EXPECT_EQ(bpf_prog_run(build({S(0x30, (u32)SKF_LL_OFF), S(0x06, 9)}), skb), 0u);
	skb_reset_mac_header(skb);
	// With the header set again, offset 1 from the link-layer base is the second byte, 2.
	EXPECT_EQ(bpf_prog_run(build({S(0x30, (u32)SKF_LL_OFF + 1), S(0x16, 0)}), skb), 2u);
	kfree_skb(skb);
}

TEST_F(filter_test, load_helpers_at_the_edge_of_the_linear_part)
{
	std::vector<u8> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	struct sk_buff *skb = skb_with(bytes, 3);
	u64 s = (u64)(unsigned long)skb, d = (u64)(unsigned long)skb->data;
	// Linear part 3 bytes: a word at 0 straddles it and is copied; at 2 it straddles too.
	EXPECT_EQ(bpf_skb_load_helper_32(s, d, 3, 0, 0), 0x11223344u);
	EXPECT_EQ(bpf_skb_load_helper_16(s, d, 3, 1, 0), 0x2233u) << "the last two linear bytes, read directly";
	EXPECT_EQ(bpf_skb_load_helper_16(s, d, 3, 2, 0), 0x3344u);
	// Byte 5 is the last of the six and lies in the page. Byte 6 does not exist, and the error
	// comes back sign-extended to 64 bits, so it cannot be taken for a loaded byte.
	EXPECT_EQ(bpf_skb_load_helper_8(s, d, 3, 5, 0), 0x66u);
	EXPECT_EQ(bpf_skb_load_helper_8(s, d, 3, 6, 0), (u64)(s64)-EFAULT);
	// A word at 2 takes bytes 2 to 5, the last four; at 3 it would need byte 6.
	EXPECT_EQ(bpf_skb_load_helper_32_no_cache(s, 2, 0, 0, 0), 0x33445566u);
	EXPECT_EQ(bpf_skb_load_helper_32_no_cache(s, 3, 0, 0, 0), (u64)(s64)-EFAULT);
	// The direct read trusts headlen: a lying headlen shows which path ran.
	u8 saved = skb->data[1];
	skb->data[1] = 0xee;
	EXPECT_EQ(bpf_skb_load_helper_8(s, d, 2, 1, 0), 0xeeu);
	skb->data[1] = saved;
	kfree_skb(skb);
}

TEST_F(filter_test, gen_ld_abs)
{
	struct bpf_insn buf[8];
	struct {
		struct bpf_insn in;
		int n;
		u64 helper;
	} cases[] = {
		{einsn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 3), 6, (u64)(unsigned long)bpf_skb_load_helper_8_no_cache},
		{einsn(BPF_LD | BPF_IND | BPF_H, 0, 4, 0, 3), 7, (u64)(unsigned long)bpf_skb_load_helper_16_no_cache},
		{einsn(BPF_LD | BPF_IND | BPF_W, 0, 4, 0, 0), 6, (u64)(unsigned long)bpf_skb_load_helper_32_no_cache},
	};
	for (auto &c : cases) {
		// An indirect load with a non-zero constant needs one more instruction, to add it to the
		// register: 7 against 6.
		int n = bpf_gen_ld_abs(&c.in, buf);
		ASSERT_EQ(n, c.n);
		// Positions are counted from the end, because the extra addition shifts everything after
		// it.
		EXPECT_EQ(buf[n - 4].code, BPF_JMP | BPF_CALL);
		// A call's immediate is the distance from __bpf_call_base, so adding the base gives the
		// helper's address.
		EXPECT_EQ((u64)(unsigned long)((unsigned long)__bpf_call_base + (unsigned long)(long)(s32)buf[n - 4].imm), c.helper);
		EXPECT_EQ(buf[n - 5].dst_reg(), BPF_REG_1);
		EXPECT_EQ(buf[n - 5].src_reg(), BPF_REG_6);
		EXPECT_EQ(buf[n - 1].code, BPF_JMP | BPF_EXIT);
	}
	// The buffer still holds the last case, which begins by copying the index register, 4.
	EXPECT_EQ(buf[0].code, BPF_ALU64 | BPF_MOV | BPF_X);
	EXPECT_EQ(buf[0].src_reg(), 4);
	// Run one: R6 holds the context as the verifier guarantees.
	std::vector<u8> bytes = {9, 8, 7, 6};
	struct sk_buff *skb = skb_with(bytes);
	// Copies the context from R1 to R6 and puts 1 in R4. With the load's constant of 1 the offset
	// is 2, so the halfword is made of the bytes 7 and 6.
	struct bpf_insn pre[] = {einsn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0), einsn(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 1)};
	struct bpf_insn ld = einsn(BPF_LD | BPF_IND | BPF_H, 0, 4, 0, 1);
	std::vector<struct bpf_insn> insns(pre, pre + 2);
	int n = bpf_gen_ld_abs(&ld, buf);
	insns.insert(insns.end(), buf, buf + n);
	insns.push_back(einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
	struct bpf_prog *fp = ext_prog(insns, 0);
	EXPECT_EQ(bpf_prog_run(fp, skb), 0x0706u);
	// With three bytes left, the halfword at 2 lacks its second byte.
	skb_trim(skb, 3);
	EXPECT_EQ(bpf_prog_run(fp, skb), 0u) << "a failed load answers 0";
	kfree_skb(skb);
	bpf_prog_destroy(fp);
}

// ---- Metadata loads ----

TEST_F(filter_test, metadata_loads)
{
	std::vector<u8> bytes(64, 0);
	struct sk_buff *skb = skb_with(bytes);
	struct net_device dev = {};
	dev.ifindex = 42;
	dev.type = 772;
	skb->dev = &dev;
	// Stored in network order, while the filter must see the plain number: the load is expected to
	// convert it. The same goes for vlan_proto below.
	skb->protocol = cpu_to_be16(0x86dd);
	skb->pkt_type = 3;
	skb->mark = 0xdeadbeef;
	skb->queue_mapping = 5;
	skb->hash = 0x12345678;
	skb->vlan_proto = cpu_to_be16(0x88a8);
	skb->vlan_tci = 0x0123;
	struct {
		int n;
		u32 want;
	} cases[] = {
		{SKF_AD_PROTOCOL, 0x86dd}, {SKF_AD_PKTTYPE, 3}, {SKF_AD_IFINDEX, 42}, {SKF_AD_MARK, 0xdeadbeef},
		{SKF_AD_QUEUE, 5}, {SKF_AD_HATYPE, 772}, {SKF_AD_RXHASH, 0x12345678}, {SKF_AD_CPU, 0},
		{SKF_AD_ALU_XOR_X, 0x55 ^ 0xf0}, {SKF_AD_VLAN_TAG, 0x0123}, {SKF_AD_VLAN_TAG_PRESENT, 1},
		{SKF_AD_VLAN_TPID, 0x88a8},
	};
	for (auto &c : cases) {
		// The starting values matter to the XOR load, which gives 0x55 ^ 0xf0 = 0xa5. The others
		// replace A.
		struct bpf_prog *fp = build({S(0x00, 0x55), S(0x01, 0xf0), S(0x20, (u32)(SKF_AD_OFF + c.n)), S(0x16, 0)});
		ASSERT_NE(fp, nullptr) << c.n;
		EXPECT_EQ(bpf_prog_run(fp, skb), c.want) << c.n;
	}
	// Clearing the tag and its protocol together makes the packet untagged, so the present load
	// turns from 1 to 0.
	skb->vlan_all = 0;
	EXPECT_EQ(bpf_prog_run(build({S(0x20, (u32)(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)), S(0x16, 0)}), skb), 0u);
	// The random load calls out; two runs rarely agree.
	struct bpf_prog *rnd = build({S(0x20, (u32)(SKF_AD_OFF + SKF_AD_RANDOM)), S(0x16, 0)});
	u32 r1 = bpf_prog_run(rnd, skb), r2 = bpf_prog_run(rnd, skb), r3 = bpf_prog_run(rnd, skb);
	EXPECT_FALSE(r1 == r2 && r2 == r3);
	// The device is a local variable, so the packet lets go of it before being freed.
	skb->dev = nullptr;
	kfree_skb(skb);
}

TEST_F(filter_test, netlink_attribute_search)
{
	// Two attributes: type 1 (8 bytes) and a nest of type 2 holding type 7.
	std::vector<u8> b = {8, 0, 1, 0, 0xa, 0xb, 0xc, 0xd, 12, 0, 2, 0, 8, 0, 7, 0, 1, 2, 3, 4};
	// Attribute lengths and types are in the host's byte order, so these fields are written again
	// through memcpy and hold on either kind of host.
	auto host16 = [&](size_t at, u16 v) { memcpy(&b[at], &v, 2); };
	host16(0, 8), host16(2, 1), host16(8, 12), host16(10, 2), host16(12, 8), host16(14, 7);
	struct sk_buff *skb = skb_with(b);
	u64 s = (u64)(unsigned long)skb;
	// The result is the attribute's offset from the start of the packet, and 0 also stands for not
	// found. The packet has 20 bytes, so 16 is the last offset at which a 4-byte attribute header
	// fits. The nested attribute starts at 12, after the 4-byte header of the nest at 8.
	struct {
		const char *what;
		u64 (*fn)(u64, u64, u64, u64, u64);
		u32 a, x;
		u64 want;
	} cases[] = {
		{"first", bpf_skb_get_nlattr, 0, 1, 0},
		{"second", bpf_skb_get_nlattr, 0, 2, 8},
		{"absent", bpf_skb_get_nlattr, 0, 7, 0},
		{"from the second", bpf_skb_get_nlattr, 8, 2, 8},
		{"A at length - 4", bpf_skb_get_nlattr, 16, 0, 0},
		{"A past length - 4", bpf_skb_get_nlattr, 17, 2, 0},
		{"nested", bpf_skb_get_nlattr_nest, 8, 7, 12},
		{"nested absent", bpf_skb_get_nlattr_nest, 8, 1, 0},
		{"nest past length - 4", bpf_skb_get_nlattr_nest, 17, 7, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.fn(s, c.a, c.x, 0, 0), c.want) << c.what;
	// A nest whose length field runs past the packet is not searched.
	u16 nest_len = 13;
	// The nest starts at 8, so a length of 13 ends at 21, one byte past the packet.
	memcpy(skb->data + 8, &nest_len, 2);
	EXPECT_EQ(bpf_skb_get_nlattr_nest(s, 8, 7, 0, 0), 0u);
	nest_len = 12;
	memcpy(skb->data + 8, &nest_len, 2);
	// Through a converted program: A = offset, X = type.
	struct bpf_prog *fp = build({S(0x00, 8), S(0x01, 7), S(0x20, (u32)(SKF_AD_OFF + SKF_AD_NLATTR_NEST)), S(0x16, 0)});
	EXPECT_EQ(bpf_prog_run(fp, skb), 12u);
	kfree_skb(skb);
	// A last 4-byte attribute starting at length - 4 is found.
	std::vector<u8> tail = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	u16 hdr[2] = {8, 1};
	memcpy(&tail[0], hdr, 4);
	hdr[0] = 4, hdr[1] = 9;
	memcpy(&tail[8], hdr, 4);
	struct sk_buff *t = skb_with(tail);
	EXPECT_EQ(bpf_skb_get_nlattr((u64)(unsigned long)t, 8, 9, 0, 0), 8u);
	// From 0 the search steps over the 8-byte attribute and arrives at the same one.
	EXPECT_EQ(bpf_skb_get_nlattr((u64)(unsigned long)t, 0, 9, 0, 0), 8u);
	kfree_skb(t);
	// Paged packets are not searched.
	skb = skb_with(b, 4);
	EXPECT_EQ(bpf_skb_get_nlattr((u64)(unsigned long)skb, 0, 2, 0, 0), 0u);
	kfree_skb(skb);
	skb = skb_with({1, 2, 3});
	EXPECT_EQ(bpf_skb_get_nlattr((u64)(unsigned long)skb, 0, 2, 0, 0), 0u) << "shorter than a header";
	kfree_skb(skb);
}

// ---- Socket filters ----

struct filter_sock : filter_test {
	ktest_proto p{"KFILT"};
	std::vector<struct sock *> socks;

	// Socks are put before the base tear-down, so a filter still attached to one is let go before
	// the grace period there.
	void TearDown() override
	{
		for (auto *sk : socks)
			sock_put(sk);
		socks.clear();
		filter_test::TearDown();
	}
	struct sock *sock_new()
	{
		struct sock *sk = ksock_new(&p);
		socks.push_back(sk);
		return sk;
	}
	// The user's descriptor of p, its instructions in user memory.
	struct sock_fprog_user user_prog(const prog &pr, unsigned long off = 0)
	{
		// A second call with the same offset overwrites the first program, so the result must be
		// used before then.
		memcpy((void *)(HOST_USER_START + off), pr.data(), pr.size() * sizeof(pr[0]));
		return {(unsigned short)pr.size(), (struct sock_filter __user *)(HOST_USER_START + off)};
	}
	// Takes the sock lock itself, so the caller must not hold it. Calls that go to
	// sk_attach_filter directly take the lock around it.
	int attach(struct sock *sk, const prog &pr)
	{
		struct sock_fprog_user fp = user_prog(pr);
		lock_sock(sk);
		int err = sk_attach_filter(&fp, sk);
		release_sock(sk);
		return err;
	}
	static int omem(struct sock *sk) { return atomic_read(&sk->sk_omem_alloc); }
};

TEST_F(filter_sock, trim_cap_cases)
{
	struct sock *sk = sock_new();
	// A result of 0 drops the packet. Any other keeps min(length, max(result, cap)) bytes: result
	// 10 with cap 20 leaves 20 of 100, and with cap 200 the whole 100.
	struct {
		const char *what;
		u32 ret;
		unsigned int len, paged, cap;
		int err;
		unsigned int after;
	} cases[] = {
		{"0 drops, untouched", 0, 100, 0, 1, -EPERM, 100},
		{"at the length", 100, 100, 0, 1, 0, 100},
		{"above the length", 0xffffffff, 100, 0, 1, 0, 100},
		{"trimmed", 40, 100, 0, 1, 0, 40},
		{"below cap: cap", 10, 100, 0, 20, 0, 20},
		{"cap above the length", 10, 100, 0, 200, 0, 100},
		{"paged trim", 30, 100, 60, 1, 0, 30},
	};
	for (auto &c : cases) {
		ASSERT_EQ(attach(sk, {S(0x06, c.ret)}), 0) << c.what;
		std::vector<u8> bytes(c.len, 0x5a);
		struct sk_buff *skb = skb_with(bytes, c.paged);
		struct sock *owner = skb->sk;
		EXPECT_EQ(sk_filter_trim_cap(sk, skb, c.cap), c.err) << c.what;
		EXPECT_EQ(skb->len, c.after) << c.what;
		// The paged row has 40 linear and 60 paged bytes. Cutting it to 30 removes the whole page
		// part and some of the linear one, and the two must still add up.
		EXPECT_EQ(skb_headlen(skb) + skb->data_len, skb->len) << c.what;
		EXPECT_EQ(skb->sk, owner) << "the packet's sock is put back";
		kfree_skb(skb);
	}
	ASSERT_EQ(attach(sk, {S(0x06, 1)}), 0);

	// No filter: kept whole.
	struct sock *plain = sock_new();
	std::vector<u8> bytes(50, 1);
	struct sk_buff *skb = skb_with(bytes);
	EXPECT_EQ(sk_filter_trim_cap(plain, skb, 1), 0);
	EXPECT_EQ(skb->len, 50u);

	// Emergency memory: refused before the filter runs, one drop counted.
	atomic_set(&bpf_stats_enabled_key.enabled, 1);
	// Statistics are switched on above, so the run count can tell a packet refused before the
	// filter from one the filter handled.
	struct bpf_prog *prog = sk->sk_filter->prog;
	struct bpf_prog_kstats before, after;
	bpf_prog_read_stats(prog, &before);
	unsigned long drops = ext_stats_read(&init_net, ext_mib::PFMemallocDrop);
	skb->pfmemalloc = 1;
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -ENOMEM);
	EXPECT_EQ(ext_stats_read(&init_net, ext_mib::PFMemallocDrop), drops + 1);
	bpf_prog_read_stats(prog, &after);
	EXPECT_EQ(after.cnt, before.cnt) << "the filter did not run";
	sock_set_flag(sk, SK_FLAG_MEMALLOC);
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0) << "a sock serving reclaim may use it";
	bpf_prog_read_stats(prog, &after);
	EXPECT_EQ(after.cnt, before.cnt + 1) << "statistics count the run";
	// The key is shared by all programs, so it is switched off again for the tests that follow.
	atomic_set(&bpf_stats_enabled_key.enabled, 0);
	kfree_skb(skb);
}

TEST_F(filter_sock, the_control_group_hook_runs_first_and_only_with_programs)
{
	struct sock *sk = sock_new();
	// This filter drops everything, so the error tells who refused: -EPERM is the filter and
	// -EACCES the hook.
	ASSERT_EQ(attach(sk, {S(0x06, 0)}), 0);
	struct cgroup *cgrp = sk->sk_cgrp_data.cgroup.cgroup;
	ASSERT_NE(cgrp, nullptr);
	struct bpf_prog_array *saved = cgrp->bpf.effective[CGROUP_INET_INGRESS];
	struct bpf_prog_array *one = bpf_prog_array_alloc(1, GFP_KERNEL);
	// The program is there to make the array non-empty; the wrapped hook does not run it.
	one->items[0].prog = &dummy_bpf_prog;
	std::vector<u8> bytes(10, 0);
	struct sk_buff *skb = skb_with(bytes);
	ingress_calls = 0;
	ingress_verdict = -EACCES;

	cgrp->bpf.effective[CGROUP_INET_INGRESS] = one;
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EPERM) << "no ingress program anywhere: the hook is not asked";
	EXPECT_EQ(ingress_calls, 0);
	// The hook is asked when two things hold: this key is on and the group's array has a program.
	// The steps before and after take away one of them at a time.
	atomic_set(&cgroup_bpf_enabled_key[CGROUP_INET_INGRESS].enabled, 1);
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EACCES) << "its refusal is returned before the filter";
	EXPECT_EQ(ingress_calls, 1);
	ingress_verdict = 0;
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EPERM) << "then the filter";
	for (struct bpf_prog_array *a : {(struct bpf_prog_array *)nullptr, bpf_empty_prog_array_ptr()}) {
		ingress_calls = 0;
		cgrp->bpf.effective[CGROUP_INET_INGRESS] = a;
		EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EPERM);
		EXPECT_EQ(ingress_calls, 0) << "the group has none";
	}
	atomic_set(&cgroup_bpf_enabled_key[CGROUP_INET_INGRESS].enabled, 0);
	// The loop left the shared empty array in place, so the group gets its own back.
	cgrp->bpf.effective[CGROUP_INET_INGRESS] = saved;
	kfree(one);
	kfree_skb(skb);
}

TEST_F(filter_sock, attach_detach_lock_and_charge)
{
	struct sock *sk = sock_new();
	lock_sock(sk);
	EXPECT_EQ(sk_detach_filter(sk), -ENOENT);
	release_sock(sk);

	int frees = prog_frees;
	EXPECT_EQ(attach(sk, {S(0x00, 0)}), -EINVAL) << "no final return";
	EXPECT_EQ(prog_frees, frees + 1) << "released once";
	EXPECT_EQ(attach(sk, {}), -EINVAL);
	struct sock_fprog_user bad = {1, (struct sock_filter __user *)8};
	lock_sock(sk);
	EXPECT_EQ(sk_attach_filter(&bad, sk), -EFAULT);
	release_sock(sk);
	EXPECT_EQ(omem(sk), 0);

	// A 1-instruction filter converts to 5: 48 + 40 bytes. Equal to the limit is refused.
	sysctl_optmem_max = 88;
	frees = prog_frees;
	EXPECT_EQ(attach(sk, {S(0x06, 1)}), -ENOMEM);
	EXPECT_EQ(prog_frees, frees + 1);
	EXPECT_EQ(sk->sk_filter, nullptr);
	// A charge is granted only if the total stays below the limit: 0 + 88 < 89.
	sysctl_optmem_max = 89;
	ASSERT_EQ(attach(sk, {S(0x06, 1)}), 0);
	EXPECT_EQ(omem(sk), 88);
	struct sk_filter *first = sk->sk_filter;

	// A failed charge leaves the old filter in place.
	EXPECT_EQ(attach(sk, {S(0x06, 2)}), -ENOMEM) << "88 + 88 is not below 89";
	EXPECT_EQ(sk->sk_filter, first);
	sysctl_optmem_max = optmem;
	ASSERT_EQ(attach(sk, {S(0x00, 0), S(0x06, 2)}), 0) << "replaces";
	// The load and the return convert to 3 + 1 + 2 = 6 instructions: 48 + 6 * 8 = 96 bytes.
	EXPECT_EQ(omem(sk), 96) << "the old charge went with it";

	// A clone shares it with its own charge; a refused charge drops the reference it took.
	struct sock *child = sock_new();
	EXPECT_TRUE(sk_filter_charge(child, sk->sk_filter));
	EXPECT_EQ(refcount_read(&sk->sk_filter->refcnt), 2u);
	EXPECT_EQ(omem(child), 96);
	sk_filter_uncharge(child, sk->sk_filter);
	EXPECT_EQ(omem(child), 0);
	// The filter's 96 bytes now equal the limit, which refuses the charge.
	sysctl_optmem_max = 96;
	EXPECT_FALSE(sk_filter_charge(child, sk->sk_filter));
	EXPECT_EQ(refcount_read(&sk->sk_filter->refcnt), 1u);
	EXPECT_EQ(omem(child), 0);
	sysctl_optmem_max = optmem;

	// Locked: attach and detach are refused, the filter stays.
	sock_set_flag(sk, SK_FLAG_FILTER_LOCKED);
	EXPECT_EQ(attach(sk, {S(0x06, 3)}), -EPERM);
	lock_sock(sk);
	EXPECT_EQ(sk_detach_filter(sk), -EPERM);
	// No program stands behind 1000 in this test, so -EPERM shows that the lock is checked before
	// the descriptor is looked up.
	EXPECT_EQ(sk_attach_bpf(1000, sk), -EPERM);
	EXPECT_EQ(sk_reuseport_attach_bpf(1000, sk), -EPERM);
	sock_reset_flag(sk, SK_FLAG_FILTER_LOCKED);
	EXPECT_EQ(sk_detach_filter(sk), 0);
	release_sock(sk);
	EXPECT_EQ(omem(sk), 0);
	EXPECT_EQ(sk->sk_filter, nullptr);
}

TEST_F(filter_sock, every_allocation_failure_attaches_nothing_and_releases_once)
{
	struct sock *sk = sock_new();
	unsigned long refused = 0, n;
	// Frees still queued from earlier tests would be counted here.
	rcu_test_end_grace_period();
	// Each round makes the n-th allocation fail, with n rising until an attach finishes before
	// reaching it. The bound of 60 stops a loop that does not get there.
	for (n = 1; n < 60; n++) {
		int frees = prog_frees, err;
		unsigned long injected;
		{
			auto fail = ScopedAllocFailure::nth(n);
			err = attach(sk, {S(0x30, 0), S(0x16, 0)});
			injected = fail.failures();
		}
		if (!injected) {
			// Every allocation of the attach came before n: all were tried.
			ASSERT_EQ(err, 0);
			break;
		}
		if (err) {
			refused++;
			EXPECT_EQ(err, -ENOMEM) << n;
			EXPECT_EQ(sk->sk_filter, nullptr) << n;
			EXPECT_EQ(omem(sk), 0) << n;
			// A failure before the program record exists frees nothing, and a later one frees it
			// once, so the count rises by at most 1.
			EXPECT_LE(prog_frees, frees + 1) << n;
		} else {
			// A failure the allocator absorbed: the attach stands, converted.
			ASSERT_NE(sk->sk_filter, nullptr) << n;
			std::vector<u8> one = {0x37, 1, 2};
			struct sk_buff *skb = skb_with(one);
			EXPECT_EQ(bpf_prog_run(sk->sk_filter->prog, skb), 0x37u) << n;
			kfree_skb(skb);
			lock_sock(sk);
			EXPECT_EQ(sk_detach_filter(sk), 0);
			release_sock(sk);
			// Runs the detached filter's queued free now, or the next round would count it as its
			// own.
			rcu_test_end_grace_period();
		}
	}
	EXPECT_LT(n, 60u);
	EXPECT_GE(refused, 4u) << "the program, the saved copy, the table and the record can each fail";
	ASSERT_NE(sk->sk_filter, nullptr);
	EXPECT_NE(sk->sk_filter->prog->classic, nullptr);

	// The same for a creator's program from user memory, kept as written.
	prog pr = {S(0x28, 12), S(0x16, 0)};
	// Two instructions of 8 bytes, placed at 256 to keep them apart from the programs that attach
	// writes at the start of the area.
	memcpy((void *)(HOST_USER_START + 256), pr.data(), 16);
	struct sock_fprog uprog = {2, 0, (u32)(HOST_USER_START + 256)};
	for (n = 1; n < 60; n++) {
		struct bpf_prog *fp = nullptr;
		int err;
		unsigned long injected;
		{
			auto fail = ScopedAllocFailure::nth(n);
			err = bpf_prog_create_from_user(&fp, &uprog, nullptr, true);
			injected = fail.failures();
		}
		if (err) {
			EXPECT_EQ(err, -ENOMEM) << n;
			EXPECT_EQ(fp, nullptr) << n;
			continue;
		}
		ASSERT_NE(fp, nullptr);
		ASSERT_NE(fp->classic, nullptr);
		EXPECT_EQ(memcmp(fp->classic->filter, pr.data(), 16), 0);
		progs.push_back(fp);
		// Success with a failure injected means the allocator got over it, so the loop goes on
		// until a round reaches no failure.
		if (!injected)
			break;
	}
	EXPECT_LT(n, 60u);
}

TEST_F(filter_sock, read_back)
{
	struct sock *sk = sock_new();
	EXPECT_EQ(sk_get_filter(sk, (void __user *)(HOST_USER_START + 512), 0), 0) << "no filter";
	prog pr = {S(0x30, 0), J(0x15, 'A', 0, 1), S(0x06, 4), S(0x06, 0)};
	ASSERT_EQ(attach(sk, pr), 0);
	void __user *out = (void __user *)(HOST_USER_START + 512);
	// A count of 0 asks for the number of instructions without copying. A count that is too small
	// is refused, not filled in part.
	EXPECT_EQ(sk_get_filter(sk, out, 0), 4);
	EXPECT_EQ(sk_get_filter(sk, out, 3), -EINVAL);
	EXPECT_EQ(sk_get_filter(sk, out, 4), 4) << "instructions, not bytes";
	EXPECT_EQ(memcmp((void *)out, pr.data(), 32), 0);
	EXPECT_EQ(sk_get_filter(sk, (void __user *)8, 4), -EFAULT);

	// A descriptor program has no classic text.
	desc_prog[0] = ext_prog({einsn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 7), einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)},
				BPF_PROG_TYPE_SOCKET_FILTER);
	lock_sock(sk);
	ASSERT_EQ(sk_attach_bpf(1000, sk), 0);
	release_sock(sk);
	EXPECT_EQ(sk_get_filter(sk, out, 0), -EACCES);
	std::vector<u8> bytes(20, 1);
	struct sk_buff *skb = skb_with(bytes);
	EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
	EXPECT_EQ(skb->len, 7u) << "the extended filter's result trims too";
	kfree_skb(skb);
	int puts = prog_puts;
	lock_sock(sk);
	EXPECT_EQ(sk_detach_filter(sk), 0);
	release_sock(sk);
	rcu_test_end_grace_period();
	EXPECT_EQ(prog_puts, puts + 1) << "a descriptor program loses one reference";
	// Below the size of any program, so the charge fails after the look-up has taken its
	// reference, which then has to be put.
	sysctl_optmem_max = 10;
	puts = prog_puts;
	lock_sock(sk);
	EXPECT_EQ(sk_attach_bpf(1000, sk), -ENOMEM);
	release_sock(sk);
	EXPECT_EQ(prog_puts, puts + 1);
	sysctl_optmem_max = optmem;
	// Calls the real put directly, because the wrapper would just lower the count while the slot
	// still names this program.
	__real__Z12bpf_prog_putP8bpf_prog(desc_prog[0]);
	desc_prog[0] = nullptr;
}

TEST_F(filter_sock, the_control_block_is_cleared_and_restored_only_for_programs_that_read_it)
{
	// Returns the first control-block word plus one, after writing 7 over it.
	const size_t area = offsetof(struct bpf_skb_cb, data);
	// The instructions address the control block from the start of the skb, which R1 points to, so
	// the area's place inside cb is added to the place of cb.
	const s16 cb = (s16)(offsetof(struct sk_buff, cb) + area);
	desc_prog[0] = ext_prog({einsn(BPF_LDX | BPF_W | BPF_MEM, 2, 1, cb, 0), einsn(BPF_ST | BPF_W | BPF_MEM, 1, 0, cb, 7),
				 einsn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 2, 0, 0), einsn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1),
				 einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)},
				BPF_PROG_TYPE_SOCKET_FILTER);
	struct sock *sk = sock_new();
	lock_sock(sk);
	ASSERT_EQ(sk_attach_bpf(1000, sk), 0);
	release_sock(sk);
	std::vector<u8> bytes(100, 0);
	for (bool access : {false, true}) {
		if (access)
			desc_prog[0]->flags |= bpf_prog::cb_access;
		struct sk_buff *skb = skb_with(bytes);
		memset(skb->cb, 0x11, sizeof(skb->cb));
		EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
		u32 word;
		memcpy(&word, skb->cb + area, 4);
		// A cleared area returns 0 + 1 = 1, which trims the packet to one byte. An untouched one
		// returns 0x11111111 + 1, far above 100, which keeps it whole.
		if (access) {
			EXPECT_EQ(skb->len, 1u) << "the program saw a cleared area";
			EXPECT_EQ(word, 0x11111111u) << "and the area came back";
		} else {
			EXPECT_EQ(skb->len, 100u) << "the program saw the area as it was";
			EXPECT_EQ(word, 7u) << "nothing saved, nothing restored";
		}
		EXPECT_EQ((u8)skb->cb[area + 20], 0x11) << "only 20 bytes are the program's";
		EXPECT_EQ((u8)skb->cb[area - 1], 0x11);
		// The packet-socket form clears and does not restore.
		memset(skb->cb, 0x11, sizeof(skb->cb));
		EXPECT_EQ(bpf_prog_run_clear_cb(desc_prog[0], skb), access ? 1u : 0x11111112u);
		memcpy(&word, skb->cb + area, 4);
		EXPECT_EQ(word, 7u);
		// The word after the one the program writes shows whether the area was cleared: 0 if it
		// was, 0x11 if it was left alone.
		EXPECT_EQ(skb->cb[area + 4], access ? 0 : 0x11);
		kfree_skb(skb);
	}
	lock_sock(sk);
	EXPECT_EQ(sk_detach_filter(sk), 0);
	release_sock(sk);
	rcu_test_end_grace_period();
	__real__Z12bpf_prog_putP8bpf_prog(desc_prog[0]);
	desc_prog[0] = nullptr;
}

TEST_F(filter_sock, option_descriptor_length)
{
	struct sock_fprog_user fp = {};
	u8 buf[12] = {};
	// The descriptor must have exactly its own size, 8 bytes with a 32-bit pointer. The buffer has
	// 12, so reading 9 would stay inside it and the length alone is the reason to refuse.
	EXPECT_EQ(copy_bpf_fprog_from_user(&fp, KERNEL_SOCKOPT(buf), 7), -EINVAL);
	EXPECT_EQ(copy_bpf_fprog_from_user(&fp, KERNEL_SOCKOPT(buf), 9), -EINVAL);
	EXPECT_EQ(copy_bpf_fprog_from_user(&fp, KERNEL_SOCKOPT(buf), 8), 0);
	EXPECT_EQ(copy_bpf_fprog_from_user(&fp, USER_SOCKOPT((void __user *)8), 8), -EFAULT);
}

// ---- Port-sharing group programs ----

TEST_F(filter_sock, reuseport_programs)
{
	desc_prog[1] = ext_prog({einsn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2), einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)},
				BPF_PROG_TYPE_SK_REUSEPORT);
	// Selection programs need an inet stream or datagram sock of TCP or UDP.
	struct {
		const char *what;
		u16 family, type, protocol;
		int err;
	} cases[] = {
		{"raw", AF_INET, SOCK_RAW, IPPROTO_TCP, -ENOTSUPP},
		{"AF_UNIX", AF_UNIX, SOCK_DGRAM, IPPROTO_UDP, -ENOTSUPP},
		{"SCTP", AF_INET6, SOCK_STREAM, 132, -ENOTSUPP},
	};
	for (auto &c : cases) {
		struct sock *sk = sock_new();
		sk->skc_family = c.family;
		sk->sk_type = c.type;
		sk->sk_protocol = c.protocol;
		// The refusal comes after the program has been looked up, so its reference must be put
		// exactly once.
		int puts = prog_puts;
		EXPECT_EQ(sk_reuseport_attach_bpf(1001, sk), c.err) << c.what;
		EXPECT_EQ(prog_puts, puts + 1) << c.what;
	}
	// A UDP sock takes it (the SOCKET_FILTER look-up fails -EINVAL first); no option memory is charged.
	struct sock *sk = sock_new();
	sk->skc_family = AF_INET;
	sk->sk_type = SOCK_DGRAM;
	sk->sk_protocol = IPPROTO_UDP;
	sk->skc_reuseport = 1;
	sysctl_optmem_max = 1;
	ASSERT_EQ(sk_reuseport_attach_bpf(1001, sk), 0);
	sysctl_optmem_max = optmem;
	EXPECT_EQ(omem(sk), 0);
	struct sock_reuseport *reuse = sk->sk_reuseport_cb;
	ASSERT_NE(reuse, nullptr);
	std::vector<u8> bytes(20, 0);
	struct sk_buff *skb = skb_with(bytes);
	EXPECT_EQ(PTR_ERR(bpf_run_sk_reuseport(reuse, sk, desc_prog[1], skb, nullptr, 5)), -ECONNREFUSED)
		<< "a result of 2 refuses";
	struct bpf_prog *pass =
		ext_prog({einsn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)}, 0);
	EXPECT_EQ(bpf_run_sk_reuseport(reuse, sk, pass, skb, nullptr, 5), nullptr) << "SK_PASS with nothing selected";
	// This program was never behind a descriptor and has its single reference, so it is destroyed
	// directly.
	bpf_prog_destroy(pass);
	kfree_skb(skb);

	// A classic group program replaces it; one too large for optmem_max is refused and released.
	struct sock_fprog_user fp = user_prog({S(0x06, 0)});
	// The filter takes 48 + 5 * 8 = 88 bytes once converted. This path compares that size alone
	// with the limit and accepts an equal one, unlike the charge on a sock, where 88 was refused
	// at a limit of 88.
	sysctl_optmem_max = 87;
	int frees = prog_frees;
	EXPECT_EQ(sk_reuseport_attach_filter(&fp, sk), -ENOMEM);
	EXPECT_EQ(prog_frees, frees + 1);
	sysctl_optmem_max = 88;
	int puts = prog_puts;
	EXPECT_EQ(sk_reuseport_attach_filter(&fp, sk), 0) << "the size may equal the limit here";
	EXPECT_EQ(prog_puts, puts + 1) << "the replaced descriptor program loses its reference";
	sysctl_optmem_max = optmem;
	frees = prog_frees;
	puts = prog_puts;
	EXPECT_EQ(reuseport_detach_prog(sk), 0);
	EXPECT_EQ(prog_frees, frees + 1) << "a classic group program is freed";
	EXPECT_EQ(prog_puts, puts) << "not put";

	// A SOCKET_FILTER group program must fit optmem_max: 64 bytes for 2 instructions.
	desc_prog[0] = ext_prog({einsn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), einsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)},
				BPF_PROG_TYPE_SOCKET_FILTER);
	// 48 bytes and two instructions of 8 make 64, so 63 is one too few.
	sysctl_optmem_max = 63;
	EXPECT_EQ(sk_reuseport_attach_bpf(1000, sk), -ENOMEM);
	sysctl_optmem_max = 64;
	EXPECT_EQ(sk_reuseport_attach_bpf(1000, sk), 0);
	sysctl_optmem_max = optmem;
	EXPECT_EQ(omem(sk), 0);
	puts = prog_puts;
	EXPECT_EQ(reuseport_detach_prog(sk), 0);
	EXPECT_EQ(prog_puts, puts + 1);
	__real__Z12bpf_prog_putP8bpf_prog(desc_prog[0]);
	desc_prog[0] = nullptr;
	// Takes the sock out of its port-sharing group before tear-down puts it.
	reuseport_detach_sock(sk);
	__real__Z12bpf_prog_putP8bpf_prog(desc_prog[1]);
	desc_prog[1] = nullptr;
}

} // namespace
