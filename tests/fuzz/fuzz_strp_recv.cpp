// The stream parser's receive core in push mode: the input is cut into
// buffers of chosen sizes (some at an offset into a larger buffer) and
// pushed; the stream is a 1-byte length then that many bytes per message,
// and the parse operation sometimes answers with a chosen result instead.
//
// Invariants: every delivered message is the next framed message of the
// stream, whole, at the offset its head says; what the parser consumed is
// never more than it was offered; until an abort, everything offered is
// consumed exactly once (no byte delivered twice or skipped); after
// strp_done no buffer is left.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include <net/strparser.h>
#include <zelvo/skbuff.h>

namespace {

struct state {
	struct strparser strp;
	std::string stream;
	size_t next = 0; // offset in stream of the next message expected
	fuzz::Input *in;
	int delivered = 0;
} st;

int parse(struct strparser *strp, struct sk_buff *skb)
{
	struct parser_msg *stm = strp_msg(skb);
	u8 pick = st.in->u8();
	u8 len;

	// One in eight answers come from the input: 0, an error, or a length.
	if ((pick & 7) == 7) {
		switch (pick >> 3 & 3) {
		case 0:
			return 0;
		case 1:
			return -EBADMSG;
		case 2:
			return -ESTRPIPE;
		default:
			return pick >> 5;
		}
	}
	if (skb->len - (unsigned int)stm->offset < 1)
		return 0;
	if (skb_copy_bits(skb, stm->offset, &len, 1))
		return -EINVAL;
	return 1 + len;
}

void rcv(struct strparser *strp, struct sk_buff *skb)
{
	struct parser_msg *stm = strp_msg(skb);
	std::string got((size_t)stm->full_len, '\0');

	fuzz_check(stm->offset >= 0 && (unsigned int)(stm->offset + stm->full_len) <= skb->len,
		   "message of %d at %d in a head of %u", stm->full_len, stm->offset, skb->len);
	fuzz_check(!skb_copy_bits(skb, stm->offset, got.data(), stm->full_len), "unreadable message");
	fuzz_check(st.next + got.size() <= st.stream.size() && !st.stream.compare(st.next, got.size(), got),
		   "message %d of %zu bytes is not the stream's at %zu", st.delivered, got.size(), st.next);
	st.next += got.size();
	st.delivered++;
	kfree_skb(skb);
}

void lock(struct strparser *) {}

const struct parser_callbacks cb = {
	.parse_msg = parse,
	.rcv_msg = rcv,
	.read_sock = nullptr,
	.read_sock_done = nullptr,
	.abort_parser = nullptr,
	.lock = lock,
	.unlock = lock,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_skb_boot();
	if (strp_dev_init())
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 ncuts = in.u8() % 16;
	u8 cuts[16];
	for (int i = 0; i < ncuts; i++)
		cuts[i] = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4096)
		return 0;
	unsigned long heads = ktest_slab_cache_objects(skbuff_head_cache);

	st.stream.assign((const char *)rest, len);
	st.next = 0;
	st.delivered = 0;
	// Parse answers come from the stream's own bytes, read from the end.
	std::string answers(st.stream.rbegin(), st.stream.rend());
	fuzz::Input picks((const uint8_t *)answers.data(), answers.size());
	st.in = &picks;
	fuzz_check(strp_init(&st.strp, nullptr, &cb) == 0, "init");

	size_t off = 0, consumed_total = 0;
	for (int i = 0; off < len; i++) {
		size_t piece = i < ncuts ? (size_t)cuts[i] + 1 : len - off;
		piece = std::min(piece, len - off);
		// Odd cuts arrive at an offset into a buffer with bytes before them.
		unsigned int lead = i % 2 ? 3 : 0;
		struct sk_buff *skb = alloc_skb((unsigned int)(lead + piece), GFP_KERNEL);
		fuzz_check(skb, "buffer");
		u8 *p = (u8 *)skb_put(skb, (unsigned int)(lead + piece));
		memset(p, 0xee, lead);
		memcpy(p + lead, rest + off, piece);
		int n = strp_process(&st.strp, skb, lead, piece, 300, 0);
		kfree_skb(skb);
		fuzz_check(n >= 0 && (size_t)n <= piece, "consumed %d of %zu", n, piece);
		if (st.strp.stopped)
			break;
		// In push mode a buffer is always taken whole unless paused.
		fuzz_check((size_t)n == piece, "consumed %d of %zu without an abort", n, piece);
		consumed_total += (size_t)n;
		off += piece;
	}
	if (!st.strp.stopped) {
		fuzz_check(consumed_total == len, "consumed %zu of %zu", consumed_total, len);
		// Delivered messages, then at most one in progress.
		fuzz_check(st.next <= len, "delivered past the stream");
	}
	strp_stop(&st.strp);
	strp_done(&st.strp);
	fuzz_check(ktest_slab_cache_objects(skbuff_head_cache) == heads, "buffers left: %lu -> %lu", heads,
		   ktest_slab_cache_objects(skbuff_head_cache));
	return 0;
}
