// Test image: helpers called by interpreted programs on the target. One
// program writes three records into a ring buffer with bpf_ringbuf_output;
// the buffer then polls readable, the records are read back in order
// through the data mapping (one wrapping past the end through the second
// mapping) and it polls empty once consumed. A second program formats an
// address, a negative number and a hexadecimal one into an array value
// with bpf_snprintf; a 64-bit conversion checks the word order on this
// big-endian processor.
#include <zelvo/init.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/filter.h>
#include <zelvo/err.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, R10 = 10;

constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}
struct bpf_insn LD64_LO(u8 dst, u64 v) { return I(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (s32)(u32)v); }
struct bpf_insn LD64_HI(u64 v) { return I(0, 0, 0, 0, (s32)(u32)(v >> 32)); }
constexpr struct bpf_insn MOV64(u8 dst, s32 imm) { return I(0xb7, dst, 0, 0, imm); }
constexpr struct bpf_insn MOVX(u8 dst, u8 src) { return I(0xbf, dst, src, 0, 0); }
constexpr struct bpf_insn ADD64(u8 dst, s32 imm) { return I(0x07, dst, 0, 0, imm); }
constexpr struct bpf_insn ADDX(u8 dst, u8 src) { return I(0x0f, dst, src, 0, 0); }
constexpr struct bpf_insn ST_DW(u8 dst, s16 off, s32 imm) { return I(0x7a, dst, 0, off, imm); }
constexpr struct bpf_insn STX_DW(u8 dst, u8 src, s16 off) { return I(0x7b, dst, src, off, 0); }
constexpr struct bpf_insn EXIT = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
struct bpf_insn CALL(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return I(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((unsigned long)fn - (unsigned long)__bpf_call_base));
}
u64 A(const void *p) { return (u64)(unsigned long)p; }

u64 run(const struct bpf_insn *insns) { return bpf_interpreters_args[15](0, 0, 0, 0, 0, insns); }

struct bpf_map *new_map(const struct bpf_map_ops *ops, u32 type, u32 key_size, u32 value_size, u32 max_entries)
{
	union bpf_attr a = {};
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max_entries;
	struct bpf_map *map = ops->map_alloc(&a);
	if (IS_ERR(map))
		return nullptr;
	map->ops = ops;
	map->map_type = type;
	return map;
}

// Reads the committed samples from the consumer position on, as a user consumer does.
int consume(struct bpf_ringbuf *rb, u64 *out, int max)
{
	int n = 0;
	while (rb->consumer_pos < rb->producer_pos && n < max) {
		struct bpf_ringbuf_hdr *h = (struct bpf_ringbuf_hdr *)(void *)(rb->data + (rb->consumer_pos & rb->mask));
		if (h->len & BPF_RINGBUF_BUSY_BIT)
			break;
		if (h->len == 8)
			memcpy(&out[n++], h + 1, 8);
		smp_store_release(&rb->consumer_pos, rb->consumer_pos + 16);
	}
	return n;
}

bool ringbuf_check(void)
{
	struct bpf_map *map = new_map(&ringbuf_map_ops, BPF_MAP_TYPE_RINGBUF, 0, 0, 4096);
	if (!map)
		return false;
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);
	// Start 8 bytes short of the end, so that the second record's sample wraps.
	rb->consumer_pos = rb->producer_pos = rb->pending_pos = 4088;

	struct bpf_insn prog[40];
	int n = 0;
	prog[n++] = LD64_LO(R6, A(map));
	prog[n++] = LD64_HI(A(map));
	prog[n++] = MOV64(R7, 0);
	for (int k = 0; k < 3; k++) {
		prog[n++] = ST_DW(R10, -8, 0x11110000 + k);
		prog[n++] = MOVX(R1, R6);
		prog[n++] = MOVX(R2, R10);
		prog[n++] = ADD64(R2, -8);
		prog[n++] = MOV64(R3, 8);
		prog[n++] = MOV64(R4, 0);
		prog[n++] = CALL(bpf_ringbuf_output);
		prog[n++] = ADDX(R7, R0);
	}
	prog[n++] = MOVX(R0, R7);
	prog[n++] = EXIT;

	bool ok = run(prog) == 0;
	ok &= map->ops->map_poll(map, nullptr, nullptr) == (EPOLLIN | EPOLLRDNORM);
	u64 got[3] = {};
	int records = consume(rb, got, 3);
	for (int k = 0; k < 3; k++)
		ok &= got[k] == 0x11110000u + (u32)k;
	ok &= map->ops->map_poll(map, nullptr, nullptr) == 0;
	pr_info("ringbuf: %d records, poll %s\n", records, ok ? "ok" : "FAILED");
	map->ops->map_free(map);
	return ok && records == 3;
}

bool snprintf_check(void)
{
	struct bpf_map *map = new_map(&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 64, 1);
	if (!map)
		return false;
	u32 key = 0;
	char *value = (char *)map->ops->map_lookup_elem(map, &key);
	static const u8 ip[4] = {10, 0, 0, 1};
	static const char fmt[] = "%pI4 %d 0x%x";

	const struct bpf_insn prog[] = {
		LD64_LO(R2, A(ip)), LD64_HI(A(ip)),
		STX_DW(R10, R2, -24),
		ST_DW(R10, -16, -5),
		ST_DW(R10, -8, 0x1f),
		LD64_LO(R1, A(value)), LD64_HI(A(value)),
		MOV64(R2, 64),
		LD64_LO(R3, A(fmt)), LD64_HI(A(fmt)),
		MOVX(R4, R10),
		ADD64(R4, -24),
		MOV64(R5, 24),
		CALL(bpf_snprintf),
		EXIT,
	};
	u64 len = run(prog);
	pr_info("snprintf: %s\n", value);
	bool ok = len == strlen(value) + 1 && !strcmp(value, "10.0.0.1 -5 0x1f");

	// The 64-bit conversion's two words, high first, on a big-endian processor.
	char out[32];
	u64 wide = 0x0123456789abcdefULL;
	u64 r = bpf_snprintf(A(out), sizeof(out), A("%llx"), A(&wide), 8);
	ok &= r == 16 && !strcmp(out, "123456789abcdef");
	map->ops->map_free(map);
	return ok;
}

int __init bpf_helpers_image_init(void)
{
	bool ok = ringbuf_check();
	ok &= snprintf_check();
	pr_info("bpf-helpers: %s\n", ok ? "ok" : "FAILED");
	return 0;
}

} // namespace

late_initcall(bpf_helpers_image_init);
