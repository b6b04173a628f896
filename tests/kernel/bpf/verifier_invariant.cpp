#include <random>
#include <string>
#include <vector>

#include "kernel/bpf/verifier_invariant.h"

#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#include "support/bpf_ref_exec.h"
#include "support/bpf_test_prog_type.h"
#include "support/guarded_mem.h"

using namespace kbpf;

namespace invariant {
namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, FP = 10;
constexpr u32 MAP_VALUE_SIZE = 16;
constexpr u32 FLOW_KEYS_SIZE = 56;
constexpr u32 MAX_PKT = 48;

struct bpf_test_map map, ringbuf_map;

constexpr struct bpf_insn call(s32 id) { return raw(BPF_JMP | BPF_CALL, 0, 0, 0, id); }

struct gen {
	std::mt19937_64 &rng;
	prog p;
	std::vector<size_t> to_out;
	bool map_loaded = false;

	u64 r(u64 n) { return rng() % n; }
	bool coin(int in) { return r((u64)in) == 0; }
	u8 scalar() { return (u8)(7 + r(3)); }
	u8 size() { static const u8 s[4] = {BPF_B, BPF_H, BPF_W, BPF_DW}; return s[r(4)]; }
	static int bytes(u8 sz) { return sz == BPF_B ? 1 : sz == BPF_H ? 2 : sz == BPF_W ? 4 : 8; }
	void emit(struct bpf_insn i) { p.push_back(i); }
	void jump_out(u8 op, u8 dst, u8 src, bool x, s32 imm = 0)
	{
		to_out.push_back(p.size());
		emit(x ? jmp_reg(op, dst, src, 0) : jmp_imm(op, dst, imm, 0));
	}
	// Offsets mostly aligned, sometimes not, sometimes just past the end.
	int offset(int limit, int sz)
	{
		int o = (int)r((u64)(limit < 0 ? 2 : limit + 2));
		if (!coin(4))
			o -= o % sz;
		return o;
	}
	void load_map()
	{
		ld64(p, R1, 0, BPF_PSEUDO_MAP_VALUE);
		p[p.size() - 2] = raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_VALUE, 0, 0);
		p[p.size() - 1] = raw(0, 0, 0, 0, coin(6) ? (s32)(8 * r(3)) : 0);
		map_loaded = true;
	}

	void alu()
	{
		static const u8 ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_AND, BPF_OR, BPF_XOR, BPF_LSH, BPF_RSH, BPF_ARSH, BPF_MOV, BPF_DIV, BPF_MOD};
		u8 op = ops[r(sizeof(ops))], dst = scalar();
		bool is64 = !coin(3);
		u8 cls = is64 ? BPF_ALU64 : BPF_ALU;
		if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) {
			emit(raw(cls | op | BPF_K, dst, 0, 0, (s32)r(is64 ? 64 : 32)));
		} else if (op == BPF_DIV || op == BPF_MOD) {
			emit(raw(cls | op | BPF_K, dst, 0, 0, (s32)(1 + r(100))));
		} else if (coin(2)) {
			emit(raw(cls | op | BPF_X, dst, scalar(), 0, 0));
		} else {
			s32 imm = coin(2) ? (s32)r(64) - 16 : (s32)rng();
			emit(raw(cls | op | BPF_K, dst, 0, 0, imm));
		}
	}
	void bound()
	{
		static const u8 ops[] = {BPF_JGT, BPF_JGE, BPF_JSGT, BPF_JLT, BPF_JNE, BPF_JSLT};
		u8 op = ops[r(sizeof(ops))], reg = scalar();
		s32 k = coin(3) ? (s32)r(1024) : (s32)r(64);
		if (op == BPF_JLT || op == BPF_JSLT)
			k = -k;
		if (coin(3))
			emit(alu64_imm(BPF_AND, reg, (s32)((1u << r(12)) - 1)));
		jump_out(op, reg, 0, false, k);
	}
	std::vector<int> slots_written;
	int pick_slot()
	{
		if (!slots_written.empty() && !coin(4))
			return slots_written[r(slots_written.size())];
		return 8 * (1 + (int)r(8));
	}
	void spill()
	{
		u8 sz = size();
		int n = bytes(sz), slot = pick_slot();
		int off = -slot + (coin(3) ? (int)r(8) / n * n : 0);
		switch (r(5)) {
		case 0: emit(stx(sz, FP, scalar(), (s16)off)); break;
		case 1: emit(raw(BPF_ST | BPF_MEM | sz, FP, 0, (s16)off, coin(2) ? 0 : (s32)r(300))); break;
		case 2:
			emit(stx(BPF_DW, FP, coin(2) ? R6 : R2, (s16)-slot));
			slots_written.push_back(slot);
			break;
		case 3:
			emit(stx(BPF_DW, FP, scalar(), (s16)-slot));
			slots_written.push_back(slot);
			break;
		default: emit(ldx(sz, scalar(), FP, (s16)off)); break;
		}
	}
	void fill_pointer()
	{
		int slot = pick_slot();
		if (coin(2)) {
			emit(stx(BPF_DW, FP, R6, (s16)-slot));
			slots_written.push_back(slot);
		}
		emit(ldx(BPF_DW, R4, FP, (s16)-slot));
		emit(ldx(BPF_W, scalar(), R4, (s16)(8 + 4 * r(3))));
	}
	void var_stack()
	{
		emit(mov64_reg(R4, FP));
		emit(alu64_imm(BPF_ADD, R4, -64));
		emit(mov64_reg(R5, scalar()));
		emit(alu64_imm(BPF_AND, R5, coin(5) ? 0x3f : 0x38));
		emit(alu64_reg(BPF_ADD, R4, R5));
		if (coin(2))
			emit(stx(BPF_DW, R4, scalar(), 0));
		else
			emit(ldx(BPF_DW, scalar(), R4, 0));
	}
	void map_access()
	{
		load_map();
		u8 sz = size();
		int n = bytes(sz);
		int kind = (int)r(4);
		// Stores stay aligned: the interpreter stores with plain typed accesses.
		int align = kind == 3 ? 1 : kind == 2 ? 8 : n;
		if (coin(2)) {
			emit(mov64_reg(R5, scalar()));
			static const s32 masks[] = {0x7, 0xf, 0x3, 0x1f};
			emit(alu64_imm(BPF_AND, R5, masks[r(4)] & ~(align - 1)));
			emit(alu64_reg(BPF_ADD, R1, R5));
		}
		int off = offset((int)MAP_VALUE_SIZE - n, n);
		if (kind != 3)
			off -= off % n;
		switch (kind) {
		case 0: emit(stx(sz, R1, scalar(), (s16)off)); break;
		case 1: emit(raw(BPF_ST | BPF_MEM | sz, R1, 0, (s16)off, (s32)r(1000))); break;
		case 2: emit(stx(BPF_DW, R1, R6, 0)); break;
		default: emit(ldx(sz, scalar(), R1, (s16)off)); break;
		}
	}
	void packet()
	{
		int k = (int)r(24);
		u8 base = R2, sz = size();
		int n = bytes(sz);
		bool store = coin(4);
		if (coin(3)) {
			emit(mov64_reg(R4, R2));
			emit(mov64_reg(R5, scalar()));
			emit(alu64_imm(BPF_AND, R5, store ? 0xf & ~(n - 1) : 0xf));
			emit(alu64_reg(BPF_ADD, R4, R5));
			base = R4;
		}
		emit(mov64_reg(R5, base));
		emit(alu64_imm(BPF_ADD, R5, k));
		jump_out(BPF_JGT, R5, R3, true);
		int off = offset(k - n, n);
		if (store) {
			off -= off % n;
			emit(raw(BPF_ST | BPF_MEM | sz, base, 0, (s16)off, (s32)r(256)));
		} else {
			emit(ldx(sz, scalar(), base, (s16)off));
		}
	}
	void flow_keys()
	{
		emit(ldx(BPF_W, R4, R6, 32));
		u8 sz = size();
		emit(ldx(sz, scalar(), R4, (s16)offset((int)FLOW_KEYS_SIZE - bytes(sz), bytes(sz))));
	}
	void atomic()
	{
		static const s32 ops[] = {BPF_ADD, BPF_ADD | BPF_FETCH, BPF_OR, BPF_OR | BPF_FETCH, BPF_AND, BPF_AND | BPF_FETCH,
					  BPF_XOR, BPF_XOR | BPF_FETCH, BPF_XCHG, BPF_CMPXCHG};
		u8 sz = coin(2) ? BPF_W : BPF_DW;
		s32 op = ops[r(10)];
		if (op == BPF_CMPXCHG)
			emit(mov64_reg(R0, scalar()));
		if (coin(2)) {
			int slot = pick_slot();
			if (!coin(3)) {
				emit(raw(BPF_ST | BPF_MEM | BPF_DW, FP, 0, (s16)-slot, 0));
				slots_written.push_back(slot);
			}
			emit(raw(BPF_STX | BPF_ATOMIC | sz, FP, scalar(), (s16)(-slot + (sz == BPF_W && coin(2) ? 4 : 0)), op));
		} else {
			load_map();
			emit(raw(BPF_STX | BPF_ATOMIC | sz, R1, scalar(), (s16)(4 * r(4)), op));
		}
	}

	// Helpers: calls clobber R1-R5, so the packet bounds come back from the context.
	void map_fd(u8 dst, s32 map)
	{
		emit(raw(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, map));
		emit(raw(0, 0, 0, 0, 0));
	}
	void after_call()
	{
		emit(ldx(BPF_W, R2, R6, 0));
		emit(ldx(BPF_W, R3, R6, 4));
	}
	// The key at fp-72 is 0 (found) or 1 (not found), or never written.
	void key()
	{
		if (!coin(12))
			emit(raw(BPF_ST | BPF_MEM | BPF_DW, FP, 0, -72, coin(3) ? 1 : 0));
		emit(mov64_reg(R2, FP));
		emit(alu64_imm(BPF_ADD, R2, -72));
	}
	void lookup()
	{
		map_fd(R1, 0);
		key();
		emit(call(1));
		// The null test, sometimes forgotten.
		if (!coin(12))
			jump_out(BPF_JEQ, R0, 0, false, 0);
		u8 sz = size();
		int n = bytes(sz);
		int off = coin(12) ? (int)MAP_VALUE_SIZE - n + 1 : (int)r(MAP_VALUE_SIZE / n) * n;
		if (coin(2))
			emit(ldx(sz, scalar(), R0, (s16)off));
		else
			emit(raw(BPF_ST | BPF_MEM | sz, R0, 0, (s16)off, (s32)r(1000)));
		after_call();
	}
	void update()
	{
		map_fd(R1, 0);
		key();
		for (int o = -96; o < -80; o += 8)
			if (!coin(16))
				emit(stx(BPF_DW, FP, scalar(), (s16)o));
		emit(mov64_reg(R3, FP));
		emit(alu64_imm(BPF_ADD, R3, -96));
		emit(mov64_imm(R4, 0));
		emit(call(2));
		after_call();
	}
	// A record reserved, written, sometimes read after its submit or never submitted.
	void ringbuf()
	{
		map_fd(R1, 1);
		emit(mov64_imm(R2, coin(8) ? 24 : 16));
		emit(mov64_imm(R3, 0));
		emit(call(131));
		if (!coin(12))
			jump_out(BPF_JEQ, R0, 0, false, 0);
		emit(mov64_reg(R5, R0));
		emit(stx(BPF_DW, R5, scalar(), (s16)(coin(8) ? 16 : 8 * r(2))));
		if (!coin(12)) {
			emit(mov64_reg(R1, R5));
			emit(mov64_reg(R7, R5));
			emit(mov64_imm(R2, 0));
			emit(call(132));
			if (coin(12))
				emit(ldx(BPF_W, 8, R7, 0));
			emit(mov64_imm(R7, 0));
		}
		after_call();
	}

	prog build()
	{
		emit(mov64_reg(R6, R1));
		emit(ldx(BPF_W, R2, R6, 0));
		emit(ldx(BPF_W, R3, R6, 4));
		emit(ldx(coin(3) ? BPF_B : BPF_W, 7, R6, 8));
		emit(ldx(coin(3) ? BPF_H : BPF_W, 8, R6, 12));
		emit(ldx(BPF_W, 9, R6, (s16)(16 + 4 * r(4))));
		int n = 3 + (int)r(6);
		for (int i = 0; i < n; i++) {
			switch (r(25)) {
			case 0: case 1: case 2: case 3: case 4: case 5: alu(); break;
			case 6: case 7: case 8: bound(); break;
			case 9: case 10: case 11: spill(); break;
			case 12: var_stack(); break;
			case 13: case 14: case 15: map_access(); break;
			case 16: case 17: case 18: packet(); break;
			case 19: flow_keys(); break;
			case 20: case 21: atomic(); break;
			case 22: {
				int h = (int)r(3);
				if (h == 0)
					lookup();
				else if (h == 1)
					update();
				else
					ringbuf();
				break;
			}
			default: fill_pointer(); break;
			}
		}
		emit(mov64_reg(R0, scalar()));
		emit(exit_insn());
		// The way out exists only where a jump leads to it: code nothing
		// reaches is refused.
		if (to_out.empty())
			return p;
		size_t out = p.size();
		emit(mov64_imm(R0, 0));
		emit(exit_insn());
		for (size_t j : to_out)
			p[j].off = (s16)(out - j - 1);
		return p;
	}
};

// Inputs live in buffers kept for each placement and packet length: the
// page mappings would otherwise cost more than the runs.
guarded_buf input_bufs[2][MAX_PKT / 8 + 1][5];

guarded_buf *buffers(bool after, u32 pkt_len)
{
	guarded_buf *b = input_bufs[after][pkt_len / 8];
	if (b[0].map)
		return b;
	if (!guarded_alloc(&b[0], sizeof(struct bpf_test_ctx), after) || !guarded_alloc(&b[1], pkt_len, after) ||
	    !guarded_alloc(&b[2], FLOW_KEYS_SIZE, after) || !guarded_alloc(&b[3], MAP_VALUE_SIZE, after) ||
	    !guarded_alloc(&b[4], BPF_TEST_RINGBUF_REC, after))
		return nullptr;
	return b;
}

} // namespace

prog generate(std::mt19937_64 &rng)
{
	gen g{rng, {}, {}};
	return g.build();
}

void setup()
{
	bpf_test_prog_type_install();
	bpf_test_map_init(&map, MAP_VALUE_SIZE);
	bpf_test_map_init(&ringbuf_map, 0);
	ringbuf_map.map.map_type = BPF_MAP_TYPE_RINGBUF;
	ringbuf_map.map.key_size = 0;
	ringbuf_map.map.max_entries = 4096;
	bpf_test_bind_maps({&map.map, &ringbuf_map.map});
}

void teardown()
{
	bpf_test_bind_maps({});
	bpf_test_lookup_value = bpf_test_ringbuf_rec = nullptr;
	for (auto &placement : input_bufs)
		for (auto &set : placement)
			for (auto &b : set)
				guarded_free(&b);
}

std::string dump(const prog &p)
{
	std::string s;
	char line[64];
	for (size_t i = 0; i < p.size(); i++) {
		snprintf(line, sizeof(line), "%zu: %02x %x %x %d %d\n", i, p[i].code, p[i].dst_reg(), p[i].src_reg(),
			 (int)p[i].off, (int)p[i].imm);
		s += line;
	}
	return s;
}

std::string check(const prog &p, bool perfmon, u64 seed, int n)
{
	std::mt19937_64 rng(seed);
	for (int k = 0; k < n; k++) {
		bool after = !(k & 1);
		// Multiples of 8 keep the packet's start aligned when it ends at the guard.
		u32 pkt_len = (u32)(rng() % (MAX_PKT / 8 + 1)) * 8;
		guarded_buf *bufs = buffers(after, pkt_len);
		if (!bufs)
			return "no memory for the inputs";
		guarded_buf &ctx = bufs[0], &pkt = bufs[1], &keys = bufs[2], &value = bufs[3], &rec = bufs[4];

		u8 in_pkt[MAX_PKT], in_keys[FLOW_KEYS_SIZE], in_value[MAP_VALUE_SIZE];
		for (auto &b : in_pkt)
			b = (u8)rng();
		for (auto &b : in_keys)
			b = (u8)rng();
		for (auto &b : in_value)
			b = (u8)rng();
		struct bpf_test_ctx in_ctx = {};
		in_ctx.data = (u32)(unsigned long)pkt.ptr;
		in_ctx.data_end = (u32)(unsigned long)(pkt.ptr + pkt_len);
		in_ctx.a = (u32)rng() >> (rng() % 32);
		in_ctx.b = (u32)rng() >> (rng() % 32);
		for (auto &w : in_ctx.scratch)
			w = (u32)rng() >> (rng() % 32);
		in_ctx.flow_keys = (u32)(unsigned long)keys.ptr;
		auto reset = [&] {
			memcpy(ctx.ptr, &in_ctx, sizeof(in_ctx));
			memcpy(pkt.ptr, in_pkt, pkt_len);
			memcpy(keys.ptr, in_keys, sizeof(in_keys));
			memcpy(value.ptr, in_value, sizeof(in_value));
			memset(rec.ptr, 0, BPF_TEST_RINGBUF_REC);
			bpf_test_helpers_reset();
			bpf_test_lookup_value = value.ptr;
			bpf_test_ringbuf_rec = rec.ptr;
		};

		refx::config cfg;
		cfg.objs = {{(unsigned long)ctx.ptr, (u32)sizeof(struct bpf_test_ctx), true},
			    {(unsigned long)pkt.ptr, pkt_len, true},
			    {(unsigned long)keys.ptr, FLOW_KEYS_SIZE, false},
			    {(unsigned long)value.ptr, MAP_VALUE_SIZE, true},
			    {(unsigned long)rec.ptr, BPF_TEST_RINGBUF_REC, true}};
		cfg.lookup_obj = 3;
		cfg.ringbuf_obj = 4;
		cfg.fields = {{0, 0, 1}, {0, 4, 1}, {0, 32, 2}};
		cfg.map_objs = {3};
		cfg.allow_uninit_stack = perfmon;
		cfg.allow_ptr_leaks = perfmon;
		reset();
		refx::outcome ref = refx::run(p, cfg);
		char buf[160];
		// A broken rule is reported before the interpreter would fault on a guard page.
		if (!ref.fault.empty()) {
			snprintf(buf, sizeof(buf), "run %d (packet %u bytes): %s", k, pkt_len, ref.fault.c_str());
			return buf;
		}

		// The interpreter runs the program with the map value's address, the
		// maps' addresses and the helpers' bodies in place.
		prog q = p;
		struct bpf_map *bound[2] = {&map.map, &ringbuf_map.map};
		for (size_t i = 0; i + 1 < q.size(); i++) {
			if (q[i].code == (BPF_JMP | BPF_CALL)) {
				const struct bpf_func_proto *fn = bpf_test_func_proto(q[i].imm, nullptr);
				if (!fn)
					return "a call of a helper the type does not offer";
				q[i].imm = helper_imm(fn->func);
				continue;
			}
			if (q[i].code != (BPF_LD | BPF_IMM | BPF_DW))
				continue;
			if (q[i].src_reg() == BPF_PSEUDO_MAP_FD && (u32)q[i].imm < 2) {
				u64 addr = (unsigned long)bound[q[i].imm];
				q[i] = raw(BPF_LD | BPF_IMM | BPF_DW, q[i].dst_reg(), 0, 0, (s32)(u32)addr);
				q[i + 1] = raw(0, 0, 0, 0, (s32)(u32)(addr >> 32));
			}
			if (q[i].src_reg() == BPF_PSEUDO_MAP_VALUE) {
				u64 addr = (unsigned long)value.ptr + (u32)q[i + 1].imm;
				q[i] = raw(BPF_LD | BPF_IMM | BPF_DW, q[i].dst_reg(), 0, 0, (s32)(u32)addr);
				q[i + 1] = raw(0, 0, 0, 0, (s32)(u32)(addr >> 32));
			}
			i++;
		}
		reset();
		u64 r0 = run(q, (unsigned long)ctx.ptr);

		if (ref.r0_comparable && ref.r0 != r0) {
			snprintf(buf, sizeof(buf), "run %d: R0 %llx in the reference, %llx in the interpreter", k,
				 (unsigned long long)ref.r0, (unsigned long long)r0);
			return buf;
		}
	}
	return "";
}

} // namespace invariant
