// TCP header options as socket-operations programs see them: random option
// bytes already in a segment and random arguments to the search, store,
// load and reserve helpers.
//
// Invariants: the segment, the program's buffers and the record are each
// exactly sized heap copies, so nothing is read or written outside them;
// a store writes only the room that remained, and the remaining length
// only shrinks, by what was written or reserved.
#include "fuzz.h"

#include <net/bpf_sock_helpers.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/skbuff.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 op = (u8)(14 + (in.u8() & 1));
	u8 remaining = (u8)(in.u8() % 41);
	u8 written = (u8)(in.u8() % 41);
	u8 flags = in.u8();
	u8 store_len = in.u8();
	u8 load_len = in.u8();
	u8 reserve_len = in.u8();

	// The segment: header, the options already there, then exactly the room left.
	fuzz::Bytes pkt(nullptr, 20u + written + remaining);
	memset(pkt.data(), 0, pkt.len);
	for (u8 i = 0; i < written; i++)
		pkt.data()[20 + i] = in.u8();
	size_t rest_len;
	const uint8_t *rest = in.remaining(&rest_len);
	auto padded = [&](size_t n) {
		fuzz::Bytes b(nullptr, n);
		memset(b.data(), 0, n);
		memcpy(b.data(), rest, n < rest_len ? n : rest_len);
		return b;
	};

	const u8 *found = nullptr;
	bool eol;
	u8 kind = rest_len ? rest[0] : 0;
	int err = bpf_search_tcp_opt(pkt.data() + 20, pkt.data() + 20 + written, kind, rest_len > 2 ? rest + 1 : nullptr,
				     rest_len > 2 ? 2 : 0, &eol, &found);
	if (!err)
		fuzz_check(found >= pkt.data() + 20 && found + 2 <= pkt.data() + 20 + written && found + found[1] <=
									pkt.data() + 20 + written);

	struct sk_buff skb = {};
	skb.data = pkt.data();
	// The socket saved the same segment as its SYN, in an exactly sized copy.
	auto *tp = (struct tcp_sock *)calloc(1, sizeof(struct tcp_sock));
	auto *saved = (struct tcp_saved_syn *)malloc(sizeof(struct tcp_saved_syn) + 20u + written);
	*saved = {0, 0, 20u + written};
	memcpy(saved->data, pkt.data(), 20u + written);
	tp->saved_syn = saved;
	auto *ctx = new struct bpf_sock_ops_kern();
	ctx->sk = (struct sock *)tp;
	ctx->op = op;
	ctx->skb = &skb;
	ctx->skb_data_end = pkt.data() + 20 + written;
	ctx->remaining_opt_len = remaining;

	if (store_len >= 2) {
		fuzz::Bytes from = padded(store_len);
		u8 *end = (u8 *)ctx->skb_data_end;
		s64 r = (s64)bpf_sock_ops_store_hdr_opt((u64)(unsigned long)ctx, (u64)(unsigned long)from.data(), store_len,
							flags & 1, 0);
		if (r == 0) {
			u8 n = from.data()[1];
			fuzz_check(n <= remaining && ctx->remaining_opt_len == remaining - n && (u8 *)ctx->skb_data_end == end + n);
			fuzz_check(memcmp(end, from.data(), n) == 0);
		} else {
			fuzz_check(ctx->remaining_opt_len == remaining && ctx->skb_data_end == end, "failed store %lld changed the record", (long long)r);
		}
	}
	if (load_len) {
		fuzz::Bytes buf = padded(load_len);
		s64 r = (s64)bpf_sock_ops_load_hdr_opt((u64)(unsigned long)ctx, (u64)(unsigned long)buf.data(), load_len,
						       flags & 2 ? 0 : (flags >> 2) & 1, 0);
		fuzz_check(r < 0 || (r >= 2 && r <= (s64)load_len), "load gave %lld", (long long)r);
	}
	u8 before = ctx->remaining_opt_len;
	ctx->op = (u8)(14 + ((flags >> 3) & 1));
	s64 r = (s64)bpf_sock_ops_reserve_hdr_opt((u64)(unsigned long)ctx, reserve_len, (flags >> 4) & 1, 0, 0);
	fuzz_check(r == 0 ? ctx->remaining_opt_len == before - reserve_len : ctx->remaining_opt_len == before);
	delete ctx;
	free(saved);
	free(tp);
	return 0;
}
