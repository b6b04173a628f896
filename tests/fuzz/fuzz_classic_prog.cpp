// Arbitrary classic instruction arrays through the checker and, when it
// accepts them, the converter's length pass, the build (its emit passes)
// and one run over a packet made of the rest of the input.
//
// Invariants: the checker answers 0 or -22; a checked program always
// converts; the emit passes produce exactly the length pass's count; a
// run ends (no fault, no hang) with any result.
#include <gtest/gtest.h>

#include <vector>

#include "fuzz.h"
#include "net/core/skb_env.h"
#include <zelvo/skbuff.h>
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/workqueue.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	bpf_jit_enable = 0;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	unsigned int n = in.u8() % 64 + 1;
	std::vector<struct sock_filter> prog(n);
	for (auto &f : prog) {
		// Codes mostly below the table's end, so that most programs get past the first check.
		f.code = in.u8();
		f.jt = in.u8() & 7;
		f.jf = in.u8() & 7;
		u8 kind = in.u8();
		f.k = kind & 0x80 ? in.u32() : kind & 0x3f;
	}
	prog.back().code = (u16)(0x06 | (prog.back().code & 0x10));
	int err = bpf_check_classic(prog.data(), n);
	fuzz_check(err == 0 || err == -EINVAL, "checker %d", err);
	if (err)
		return 0;

	int len = 0;
	bool seen = false;
	err = bpf_convert_filter(prog.data(), (int)n, nullptr, &len, &seen);
	fuzz_check(!err, "length pass %d", err);
	struct sock_fprog_kern fprog = {(u16)n, prog.data()};
	struct bpf_prog *fp = nullptr;
	err = bpf_prog_create(&fp, &fprog);
	fuzz_check(!err, "build %d", err);
	fuzz_check((int)fp->insn_count == len, "emitted %u, length pass %d", fp->insn_count, len);

	size_t plen;
	const u8 *pkt = in.remaining(&plen);
	if (plen > 1500)
		plen = 1500;
	size_t paged = plen > 32 ? plen / 2 : 0;
	struct sk_buff *skb = alloc_skb((unsigned)(plen - paged) + 64, GFP_KERNEL);
	fuzz_check(skb, "no buffer");
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned)(plen - paged)), pkt, plen - paged);
	if (paged) {
		struct page *page = alloc_page(GFP_KERNEL);
		fuzz_check(page, "no page");
		memcpy(page_address(page), pkt + plen - paged, paged);
		skb_add_rx_frag(skb, 0, page, 0, (unsigned)paged, (unsigned)paged);
	}
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	(void)bpf_prog_run(fp, skb);
	kfree_skb(skb);
	bpf_prog_destroy(fp);
	// Programs are freed from the system workqueue: without this a long run fills memory.
	flush_scheduled_work();
	return 0;
}
