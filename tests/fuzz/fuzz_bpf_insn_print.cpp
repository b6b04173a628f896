// The instruction printer over any pair of instruction slots, with and
// without the caller's hooks and pointer leaks.
//
// Invariants: exactly one print call per instruction, a line that ends
// in a newline, and nothing read past the second slot (the slots are an
// exactly sized heap copy).
#include "fuzz.h"

#include <zelvo/bpf_insn_printer.h>
#include <zelvo/sprintf.h>

namespace {

struct Sink {
	int calls;
	char line[256];
};

__printf(2, 3) void sink_print(void *priv, const char *fmt, ...)
{
	Sink *s = (Sink *)priv;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(s->line, sizeof(s->line), fmt, ap);
	va_end(ap);
	s->calls++;
}

const char *call_name(void *, const struct bpf_insn *insn)
{
	return insn->imm & 1 ? "callee" : nullptr;
}

const char *imm_text(void *, const struct bpf_insn *, u64 imm)
{
	return imm & 1 ? "odd" : "even";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + 2 * sizeof(struct bpf_insn))
		return 0;
	// Byte 0: bit 0 pointer leaks, bit 1 the call hook, bit 2 the immediate hook.
	uint8_t flags = data[0];
	fuzz::Bytes slots(data + 1, 2 * sizeof(struct bpf_insn));
	Sink s = {};
	struct bpf_insn_cbs cbs = { sink_print, flags & 2 ? call_name : nullptr, flags & 4 ? imm_text : nullptr, &s };

	print_bpf_insn(&cbs, (const struct bpf_insn *)slots.data(), flags & 1);
	fuzz_check(s.calls == 1, "%d print calls", s.calls);
	size_t n = strlen(s.line);
	fuzz_check(n > 0 && s.line[n - 1] == '\n', "line \"%s\"", s.line);
	return 0;
}
