/*
 * Interprets a BPF program one instruction at a time on real host memory, keeping beside each
 * register value the object it points into. run() seeds R1 and R10, decodes each instruction and
 * hands the work to a machine method, which returns false after recording a fault and so ends the
 * loop. Accesses pass check() before host memory is touched, while the stack carries its own
 * written flags per byte and object tags per 8-byte slot. The tainted flag collects whatever could
 * make R0 differ between executors and is read only at exit.
 */
#include "support/bpf_ref_exec.h"

#include <zelvo/sprintf.h>
#include <zelvo/string.h>

namespace refx {
namespace {

// A default reg is an unset scalar, which is how call() wipes R1-R5.
struct reg {
	u64 v = 0;
	int obj = SCALAR;
	bool init = false;
};

struct machine {
	const config &cfg;
	reg r[MAX_BPF_REG];
	alignas(8) u8 stack[MAX_BPF_STACK];
	bool written[MAX_BPF_STACK] = {};
	// One tag per aligned 8-byte slot: the object of a pointer spilled there whole, SCALAR
	// otherwise.
	int slot_obj[MAX_BPF_STACK / 8];
	// Once set it stays set for the run, and the final R0 is then reported as not comparable.
	bool tainted = false;
	std::string fault;

	explicit machine(const config &c) : cfg(c)
	{
		memset(stack, 0, sizeof(stack));
		for (int &s : slot_obj)
			s = SCALAR;
	}

	unsigned long stack_top() const { return (unsigned long)stack + MAX_BPF_STACK; }

	// Returns false so that a failed check can record its fault and leave in one statement. A
	// later call replaces the text: when src_ok() fails inside a call() condition, the helper
	// message that follows is the one kept.
	bool fail(const char *what, u32 pc)
	{
		char buf[96];
		snprintf(buf, sizeof(buf), "insn %u: %s", pc, what);
		fault = buf;
		return false;
	}

	/* The bytes [addr, addr + size) through a pointer of object obj. */
	bool check(int obj, u64 addr, u32 size, bool write, u32 pc)
	{
		unsigned long lo, hi;
		if (obj == SCALAR)
			return fail("access through a scalar", pc);
		if (obj == MAP_PTR)
			return fail("access through a map pointer", pc);
		if (obj == STACK) {
			lo = (unsigned long)stack;
			hi = stack_top();
		} else {
			// The negative tags are handled above, so obj is an index into cfg.objs from here on.
			const object &o = cfg.objs[obj];
			lo = o.base;
			hi = o.base + o.size;
			if (write && !o.writable)
				return fail("write to a read-only object", pc);
		}
		// The end is exclusive: 4 bytes at base + 12 of a 16-byte object pass, at base + 13 they
		// fail. The last term catches wraparound: address 0xfffffffffffffffc plus 8 is 4, which
		// would otherwise look as if it lay below hi.
		if (addr < lo || addr + size > hi || addr + size < addr)
			return fail("access outside the object", pc);
		return true;
	}

	u64 load(u64 addr, u32 size)
	{
		u64 v = 0;
		switch (size) {
		case 1: v = *(const u8 *)(unsigned long)addr; break;
		// Copied with memcpy because the address need not be a multiple of the size.
		case 2: { u16 x; memcpy(&x, (const void *)(unsigned long)addr, 2); v = x; break; }
		case 4: { u32 x; memcpy(&x, (const void *)(unsigned long)addr, 4); v = x; break; }
		default: memcpy(&v, (const void *)(unsigned long)addr, 8); break;
		}
		return v;
	}

	void store(u64 addr, u32 size, u64 v)
	{
		switch (size) {
		case 1: *(u8 *)(unsigned long)addr = (u8)v; break;
		case 2: { u16 x = (u16)v; memcpy((void *)(unsigned long)addr, &x, 2); break; }
		case 4: { u32 x = (u32)v; memcpy((void *)(unsigned long)addr, &x, 4); break; }
		default: memcpy((void *)(unsigned long)addr, &v, 8); break;
		}
	}

	/* A load: the value, its object (pointer fields and spilled pointers keep theirs). */
	bool do_load(int obj, u64 addr, u32 size, reg *dst, u32 pc)
	{
		if (!check(obj, addr, size, false, pc))
			return false;
		dst->obj = SCALAR;
		dst->init = true;
		if (obj == STACK) {
			u32 o = (u32)(addr - (unsigned long)stack);
			// Written flags are per byte, so one unwritten byte spoils a wider read. Where that is
			// allowed the value is still used, but the run becomes tainted.
			for (u32 i = 0; i < size; i++)
				if (!written[o + i]) {
					if (!cfg.allow_uninit_stack)
						return fail("read of a never-written stack byte", pc);
					tainted = true;
				}
			dst->v = load(addr, size);
			// Only a whole, aligned 8-byte read recovers a spilled pointer; 4 bytes of the same
			// slot load as a scalar.
			if (size == 8 && !(o % 8))
				dst->obj = slot_obj[o / 8];
			return true;
		}
		dst->v = load(addr, size);
		// Pointer fields are 4 bytes wide and match only at their exact offset. The tag comes from
		// the configuration but the value from memory, so the field must already hold an address
		// inside the target.
		if (size == 4)
			for (const ptr_field &f : cfg.fields)
				if (f.obj == obj && addr == cfg.objs[obj].base + f.off)
					dst->obj = f.target;
		return true;
	}

	bool do_store(int obj, u64 addr, u32 size, u64 v, int vobj, u32 pc)
	{
		if (!check(obj, addr, size, true, pc))
			return false;
		if (obj == STACK) {
			u32 o = (u32)(addr - (unsigned long)stack);
			// Writing any byte of a slot destroys the pointer spilled there: one byte at offset 13
			// clears the tag of slot 1. The tag of a whole-slot store is therefore set after this
			// loop, not before it.
			for (u32 i = 0; i < size; i++) {
				written[o + i] = true;
				slot_obj[(o + i) / 8] = SCALAR;
			}
			if (size == 8 && !(o % 8))
				slot_obj[o / 8] = vobj;
		} else if (vobj != SCALAR) {
			if (!cfg.allow_ptr_leaks)
				return fail("pointer stored where others can read it", pc);
			tainted = true;
		}
		store(addr, size, v);
		return true;
	}

	bool src_ok(u32 regno, u32 pc)
	{
		// The range test comes first because it guards the index into r.
		if (regno >= MAX_BPF_REG || !r[regno].init)
			return fail("read of an unset register", pc);
		return true;
	}

	/* Reads size bytes the helper takes from the pointer in regno. */
	bool helper_read(u32 regno, u32 size, u8 *out, u32 pc)
	{
		const reg &p = r[regno];
		// Going byte by byte through do_load() applies the bounds and written-byte rules to helper
		// arguments too. The caller's buffer must hold size bytes.
		for (u32 i = 0; i < size; i++) {
			reg b;
			if (!do_load(p.obj, p.v + i, 1, &b, pc))
				return false;
			out[i] = (u8)b.v;
		}
		return true;
	}

	// True between a successful reserve (131) and its submit (132).
	bool reserved = false;

	/* A helper call: arguments checked as the helper uses them, R1-R5 gone after. */
	bool call(s32 id, u32 pc)
	{
		u8 key[4], value[64];
		reg res;
		res.init = true;
		switch (id) {
		case 1:
		case 2: {
			if (cfg.lookup_obj < 0 || !src_ok(1, pc) || !src_ok(2, pc))
				return fail("helper outside the model", pc);
			if (r[1].obj != MAP_PTR)
				return fail("map helper without a map", pc);
			if (!helper_read(2, 4, key, pc))
				return false;
			const object &o = cfg.objs[cfg.lookup_obj];
			// The modelled map has the single key 0, so all four key bytes must be zero.
			bool found = !key[0] && !key[1] && !key[2] && !key[3];
			if (id == 1) {
				res.v = found ? o.base : 0;
				res.obj = found ? cfg.lookup_obj : SCALAR;
				break;
			}
			if (!src_ok(3, pc) || !src_ok(4, pc) || o.size > sizeof(value) || !helper_read(3, o.size, value, pc))
				return false;
			if (found) {
				if (!check(cfg.lookup_obj, o.base, o.size, true, pc))
					return false;
				memcpy((void *)o.base, value, o.size);
			}
			// This is -E2BIG, the same result test_map_update() gives for a key other than 0.
			res.v = found ? 0 : (u64)-7;
			break;
		}
		case 131:
			if (cfg.ringbuf_obj < 0 || !src_ok(1, pc) || !src_ok(2, pc) || !src_ok(3, pc))
				return fail("helper outside the model", pc);
			if (r[1].obj != MAP_PTR)
				return fail("map helper without a map", pc);
			// An unmet condition is not a fault: the program gets a scalar 0 in R0, as from a full
			// ring buffer. With a 16-byte record, asking for 17 bytes does this, and so does a
			// second reserve before the submit.
			if (!reserved && !r[3].v && r[2].v <= cfg.objs[cfg.ringbuf_obj].size) {
				reserved = true;
				res.v = cfg.objs[cfg.ringbuf_obj].base;
				res.obj = cfg.ringbuf_obj;
			}
			break;
		case 132:
			if (cfg.ringbuf_obj < 0 || !src_ok(1, pc) || !src_ok(2, pc))
				return fail("helper outside the model", pc);
			if (r[1].obj != cfg.ringbuf_obj || !reserved)
				return fail("submit of a record never reserved", pc);
			reserved = false;
			/* Whatever still points at the record may not use it again. */
			for (reg &x : r)
				if (x.obj == cfg.ringbuf_obj)
					x.obj = SCALAR;
			// Spilled copies lose their tag as well; otherwise a reload from the stack would bring
			// back a usable pointer to the submitted record.
			for (int &so : slot_obj)
				if (so == cfg.ringbuf_obj)
					so = SCALAR;
			// Submit returns nothing, so reading R0 before it is written again is a fault.
			res.init = false;
			break;
		default:
			return fail("helper outside the model", pc);
		}
		for (u32 i = 1; i <= 5; i++)
			r[i] = reg();
		r[0] = res;
		return true;
	}

	static u32 size_bytes(u8 code)
	{
		switch (BPF_SIZE(code)) {
		case BPF_B: return 1;
		case BPF_H: return 2;
		case BPF_W: return 4;
		default: return 8;
		}
	}

	// Computes the value and the resulting object side by side. The source is copied into s first,
	// so an instruction naming the same register twice still reads the old value.
	bool alu(const struct bpf_insn &in, u32 pc)
	{
		bool is64 = BPF_CLASS(in.code) == BPF_ALU64;
		u8 op = BPF_OP(in.code);
		reg &d = r[in.dst_reg()];
		reg s;
		if (BPF_SRC(in.code) == BPF_X) {
			if (!src_ok(in.src_reg(), pc))
				return false;
			s = r[in.src_reg()];
		} else {
			// Immediates are sign-extended: -1 becomes 0xffffffffffffffff, and a 32-bit operation
			// then cuts it to 0xffffffff.
			s.v = (u64)(s64)(s32)in.imm;
			s.init = true;
		}
		// MOV alone may target an unset register, since it ignores the old value.
		if (op != BPF_MOV && !src_ok(in.dst_reg(), pc))
			return false;
		u64 a = d.v, b = s.v;
		int obj = SCALAR;
		// Cutting the operands first matters where high bits flow down: 0x100000008 / 2 must give
		// 4 in a 32-bit division.
		if (!is64) {
			a = (u32)a;
			b = (u32)b;
		}
		u64 res;
		switch (op) {
		case BPF_MOV: res = b; obj = is64 ? s.obj : SCALAR; break;
		// Adding keeps the object whichever side the pointer is on. Subtracting keeps it only for
		// pointer minus scalar; the difference of two pointers is a number.
		case BPF_ADD: res = a + b; obj = d.obj != SCALAR ? d.obj : s.obj; break;
		case BPF_SUB: res = a - b; obj = s.obj == SCALAR ? d.obj : SCALAR; break;
		case BPF_MUL: res = a * b; break;
		case BPF_AND: res = a & b; break;
		case BPF_OR: res = a | b; break;
		case BPF_XOR: res = a ^ b; break;
		// BPF defines division by zero: the quotient is 0 and the remainder is the dividend, so
		// the host never divides by zero.
		case BPF_DIV: res = b ? a / b : 0; break;
		case BPF_MOD: res = b ? a % b : a; break;
		// Shift counts are masked to the operand width, so a 32-bit shift by 33 shifts by 1 and
		// the host shift stays defined.
		case BPF_LSH: res = is64 ? a << (b & 63) : (u32)(a << (b & 31)); break;
		case BPF_RSH: res = is64 ? a >> (b & 63) : (u32)a >> (b & 31); break;
		case BPF_ARSH:
			res = is64 ? (u64)((s64)a >> (b & 63)) : (u32)((s32)(u32)a >> (b & 31));
			break;
		case BPF_NEG: res = is64 ? -a : (u32)-a; break;
		default: return fail("operation outside the model", pc);
		}
		/* A stack address that becomes a number differs between executors. */
		if ((d.obj == STACK || s.obj == STACK) && obj != STACK && op != BPF_MOV)
			tainted = true;
		// The test above skips MOV, because overwriting a stack pointer reveals nothing; a 32-bit
		// MOV from one does turn its address into a number.
		if (op == BPF_MOV && s.obj == STACK && !is64)
			tainted = true;
		d.v = is64 ? res : (u32)res;
		// Other operations and all 32-bit ones drop the tag, so a later access through the result
		// fails in check().
		d.obj = (is64 && (op == BPF_MOV || op == BPF_ADD || op == BPF_SUB)) ? obj : SCALAR;
		d.init = true;
		return true;
	}

	bool jump(const struct bpf_insn &in, u32 pc, bool *taken)
	{
		bool is32 = BPF_CLASS(in.code) == BPF_JMP32;
		if (!src_ok(in.dst_reg(), pc))
			return false;
		const reg &d = r[in.dst_reg()];
		reg s;
		if (BPF_SRC(in.code) == BPF_X) {
			if (!src_ok(in.src_reg(), pc))
				return false;
			s = r[in.src_reg()];
		} else {
			s.v = (u64)(s64)(s32)in.imm;
		}
		// Comparing a stack address with anything else makes the branch depend on where the stack
		// lies. Between two stack pointers the common base plays no such part.
		if ((d.obj == STACK) != (s.obj == STACK))
			tainted = true;
		u64 a = d.v, b = s.v;
		s64 sa = (s64)a, sb = (s64)b;
		// A 32-bit compare takes its sign from bit 31: 0xffffffff is 4294967295 for JGT but -1 for
		// JSGT.
		if (is32) {
			a = (u32)a;
			b = (u32)b;
			sa = (s32)a;
			sb = (s32)b;
		}
		switch (BPF_OP(in.code)) {
		case BPF_JEQ: *taken = a == b; break;
		case BPF_JNE: *taken = a != b; break;
		case BPF_JGT: *taken = a > b; break;
		case BPF_JGE: *taken = a >= b; break;
		case BPF_JLT: *taken = a < b; break;
		case BPF_JLE: *taken = a <= b; break;
		case BPF_JSGT: *taken = sa > sb; break;
		case BPF_JSGE: *taken = sa >= sb; break;
		case BPF_JSLT: *taken = sa < sb; break;
		case BPF_JSLE: *taken = sa <= sb; break;
		case BPF_JSET: *taken = (a & b) != 0; break;
		default: return fail("jump outside the model", pc);
		}
		return true;
	}

	bool atomic(const struct bpf_insn &in, u32 pc)
	{
		u32 size = size_bytes(in.code);
		if (!src_ok(in.src_reg(), pc) || !src_ok(in.dst_reg(), pc))
			return false;
		const reg &d = r[in.dst_reg()];
		reg &s = r[in.src_reg()];
		u64 addr = d.v + (u64)(s64)(s16)in.off;
		reg old;
		if (!do_load(d.obj, addr, size, &old, pc))
			return false;
		// do_load() has checked the range for reading only; this adds the write permission before
		// any change is made.
		if (!check(d.obj, addr, size, true, pc))
			return false;
		u64 src = size == 4 ? (u32)s.v : s.v, o = old.v, nv = o;
		bool store = true;
		u32 imm = (u32)in.imm;
		// Removing the fetch bit lets the plain and fetching forms share a case. The exchange
		// constants contain that bit, so their labels are masked alike.
		switch (imm & ~BPF_FETCH) {
		case BPF_ADD: nv = o + src; break;
		case BPF_OR: nv = o | src; break;
		case BPF_AND: nv = o & src; break;
		case BPF_XOR: nv = o ^ src; break;
		case BPF_XCHG & ~BPF_FETCH: nv = src; break;
		case BPF_CMPXCHG & ~BPF_FETCH: {
			if (!src_ok(BPF_REG_0, pc))
				return false;
			u64 cmp = size == 4 ? (u32)r[0].v : r[0].v;
			// Memory changes only if R0 equals the old value, compared at the access width: for 4
			// bytes, R0 = 0x100000005 matches a stored 5.
			store = cmp == o;
			nv = src;
			break;
		}
		default: return fail("atomic outside the model", pc);
		}
		// The store below is passed SCALAR and would not notice a pointer operand, so the leak
		// rule is applied here.
		if (s.obj != SCALAR && d.obj != STACK && !cfg.allow_ptr_leaks)
			return fail("pointer stored where others can read it", pc);
		// The result can be ignored: the write check has already passed, and a SCALAR value cannot
		// trip the leak rule.
		if (store)
			do_store(d.obj, addr, size, nv, SCALAR, pc);
		if (imm == BPF_CMPXCHG) {
			r[0].v = o;
			r[0].obj = SCALAR;
		} else if (imm & BPF_FETCH) {
			s.v = o;
			s.obj = SCALAR;
		}
		return true;
	}
};

} // namespace

outcome run(const std::vector<struct bpf_insn> &prog, const config &cfg)
{
	machine m(cfg);
	outcome out;
	m.r[1] = {cfg.objs[cfg.ctx_obj].base, cfg.ctx_obj, true};
	m.r[10] = {m.stack_top(), STACK, true};
	u32 pc = 0;
	for (u64 steps = 0;; steps++) {
		// A backward jump past the start is caught here too, since pc is unsigned: 2 - 5 wraps to
		// a value far above prog.size().
		if (steps > cfg.max_steps || pc >= prog.size()) {
			m.fail("ran away", pc);
			break;
		}
		const struct bpf_insn &in = prog[pc];
		u8 cls = BPF_CLASS(in.code);
		bool ok = true;
		if (cls == BPF_ALU || cls == BPF_ALU64) {
			ok = m.alu(in, pc);
		} else if (cls == BPF_LDX) {
			ok = m.src_ok(in.src_reg(), pc);
			if (ok) {
				const reg &s = m.r[in.src_reg()];
				u32 size = machine::size_bytes(in.code);
				// Loaded into a temporary, so a faulting load leaves the destination as it was.
				reg v;
				ok = m.do_load(s.obj, s.v + (u64)(s64)(s16)in.off, size, &v, pc);
				// Sign-extending loads widen from the access size: the byte 0x80 becomes
				// 0xffffffffffffff80.
				if (ok && BPF_MODE(in.code) == BPF_MEMSX)
					v.v = size == 1 ? (u64)(s64)(s8)v.v : size == 2 ? (u64)(s64)(s16)v.v : (u64)(s64)(s32)v.v;
				if (ok)
					m.r[in.dst_reg()] = v;
			}
		} else if (cls == BPF_ST || cls == BPF_STX) {
			if (cls == BPF_STX && BPF_MODE(in.code) == BPF_ATOMIC) {
				ok = m.atomic(in, pc);
			} else {
				u64 v = (u64)(s64)(s32)in.imm;
				int vobj = SCALAR;
				ok = m.src_ok(in.dst_reg(), pc) && (cls == BPF_ST || m.src_ok(in.src_reg(), pc));
				if (ok && cls == BPF_STX) {
					v = m.r[in.src_reg()].v;
					vobj = m.r[in.src_reg()].obj;
				}
				const reg &d = m.r[in.dst_reg()];
				if (ok)
					ok = m.do_store(d.obj, d.v + (u64)(s64)(s16)in.off, machine::size_bytes(in.code), v, vobj, pc);
			}
		} else if (cls == BPF_LD && BPF_MODE(in.code) == BPF_IMM) {
			if (pc + 1 >= prog.size())
				ok = m.fail("cut immediate load", pc);
			else if (in.src_reg() == BPF_PSEUDO_MAP_VALUE) {
				u32 idx = (u32)in.imm;
				if (idx >= cfg.map_objs.size()) {
					ok = m.fail("unknown map", pc);
				} else {
					int obj = cfg.map_objs[idx];
					// The second half's immediate is an offset into the map value.
					m.r[in.dst_reg()] = {cfg.objs[obj].base + (u32)prog[pc + 1].imm, obj, true};
				}
			} else if (in.src_reg() == BPF_PSEUDO_MAP_FD) {
				m.r[in.dst_reg()] = {(u32)in.imm, MAP_PTR, true};
			} else if (in.src_reg() == 0) {
				m.r[in.dst_reg()] = {((u64)(u32)prog[pc + 1].imm << 32) | (u32)in.imm, SCALAR, true};
			} else {
				ok = m.fail("immediate load outside the model", pc);
			}
			// A 64-bit immediate load fills two instruction slots; this steps over the second.
			pc++;
		} else if (cls == BPF_JMP || cls == BPF_JMP32) {
			u8 op = BPF_OP(in.code);
			if (op == BPF_EXIT) {
				if (!m.src_ok(0, pc))
					break;
				out.r0 = m.r[0].v;
				out.r0_comparable = !m.tainted && m.r[0].obj != STACK;
				break;
			}
			if (op == BPF_JA) {
				// Offsets count from the next instruction, and the pc++ at the loop's end supplies
				// that one: offset -1 at pc 3 gives 2, then 3 again, until max_steps runs out. The
				// 32-bit class carries its distance in imm.
				pc += (u32)(cls == BPF_JMP ? (s32)(s16)in.off : (s32)in.imm);
			} else if (op == BPF_CALL) {
				ok = in.src_reg() == 0 ? m.call(in.imm, pc) : m.fail("calls are outside the model", pc);
			} else {
				bool taken = false;
				ok = m.jump(in, pc, &taken);
				if (ok && taken)
					pc += (u32)(s32)(s16)in.off;
			}
		} else {
			ok = m.fail("class outside the model", pc);
		}
		if (!ok)
			break;
		pc++;
	}
	out.fault = m.fault;
	return out;
}

} // namespace refx
