// XDP data helpers on receive buffers laid out every way: head, metadata
// and tail moves, byte loads and stores, over a linear part and up to
// three page fragments, with or without metadata support.
//
// Input: the headroom (a 16-bit word), the linear length (16 bits), a
// flags byte (bit 0 metadata support, bits 1-2 the fragment count, bit 3 a
// known fragment size), per fragment its length and offset (16 bits each),
// then operations: a kind byte, a 16-bit argument and, for copies, a
// 16-bit length. Invariants, after every operation: the buffer's pointers
// keep their order and limits (the frame record's room, metadata of at
// most 32 bytes in words, 14 bytes of packet, the shared information
// untouched); the length is the linear part plus the fragments; the
// packet's bytes are those of a model kept beside it (moves add zeros or
// headroom bytes at the ends, stores write, loads read what the model
// holds); a refused operation changes nothing; no page is lost.
#include <algorithm>

#include "fuzz.h"
#include "net/core/skb_env.h"

#include <net/xdp.h>
#include <net/filter_xdp.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/skbuff.h>
#include <zelvo/err.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

namespace {

constexpr u32 FRAG_AREA = 2048;

struct frame {
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};
	struct page *head = nullptr;
	std::vector<u8> model;
	bool meta_support = false;
	u32 frags_at_start = 0;

	u32 linear() const { return (u32)((u8 *)xdp.end - (u8 *)xdp.data); }
	struct skb_shared_info *sinfo() const { return xdp_buff_shinfo(&xdp); }
	u32 frag_total() const
	{
		if (!(xdp.flags & XDP_FLAGS_HAS_FRAGS))
			return 0;
		u32 n = 0;
		for (u32 i = 0; i < sinfo()->nr_frags; i++)
			n += sinfo()->frags[i].len;
		return n;
	}
	std::vector<u8> bytes() const
	{
		std::vector<u8> out((u8 *)xdp.data, (u8 *)xdp.end);
		if (xdp.flags & XDP_FLAGS_HAS_FRAGS)
			for (u32 i = 0; i < sinfo()->nr_frags; i++) {
				u8 *a = (u8 *)skb_frag_address(&sinfo()->frags[i]);
				out.insert(out.end(), a, a + sinfo()->frags[i].len);
			}
		return out;
	}
	void check(const char *what) const
	{
		u8 *hard = (u8 *)xdp.hard_start;
		u8 *data = (u8 *)xdp.data, *end = (u8 *)xdp.end, *meta = (u8 *)xdp.meta;
		fuzz_check(data >= hard + XDP_FRAME_ROOM, "%s", what);
		fuzz_check(end >= data + XDP_MIN_LEN, "%s", what);
		fuzz_check(end <= hard + xdp.buffer_size - XDP_SHINFO_SIZE, "%s", what);
		if (meta_support) {
			fuzz_check(meta <= data && meta >= hard + XDP_FRAME_ROOM, "%s", what);
			fuzz_check((data - meta) % 4 == 0 && data - meta <= (long)XDP_META_MAX, "%s", what);
		} else {
			fuzz_check(meta == data + 1, "%s", what);
		}
		if (xdp.flags & XDP_FLAGS_HAS_FRAGS) {
			fuzz_check(sinfo()->nr_frags >= 1 && sinfo()->nr_frags <= frags_at_start, "%s", what);
			fuzz_check(sinfo()->xdp_frags_size == frag_total(), "%s", what);
			for (u32 i = 0; i < sinfo()->nr_frags; i++)
				fuzz_check(sinfo()->frags[i].len + sinfo()->frags[i].offset <= PAGE_SIZE, "%s", what);
		}
		fuzz_check(bpf_xdp_get_buff_len(&xdp) == linear() + frag_total(), "%s", what);
		fuzz_check(bytes() == model, "%s: bytes differ from the model", what);
	}
};

struct saved {
	struct xdp_buff xdp;
	u8 nr_frags;
	u32 frags_size;
	std::vector<u8> model;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	unsigned long pages = ktest_pages_in_use();
	frame f;
	u32 headroom = XDP_FRAME_ROOM + in.u16() % 1024;
	u32 len = XDP_MIN_LEN + in.u16() % 1500;
	u8 flags = in.u8();
	f.meta_support = flags & 1;
	u32 nfrags = (flags >> 1) & 3;
	f.rxq.fragment_size = (flags & 8) ? FRAG_AREA : 0;
	f.rxq.memory = {XDP_MEM_ORDER0, 0};
	if (headroom + len > PAGE_SIZE - XDP_SHINFO_SIZE)
		len = PAGE_SIZE - XDP_SHINFO_SIZE - headroom;
	if (len < XDP_MIN_LEN)
		return 0;

	f.head = alloc_page(GFP_KERNEL);
	u8 *start = (u8 *)page_address(f.head);
	for (u32 i = 0; i < PAGE_SIZE; i++)
		start[i] = (u8)(i * 7 + 3);
	f.xdp.hard_start = start;
	f.xdp.data = start + headroom;
	f.xdp.end = start + headroom + len;
	f.xdp.meta = f.meta_support ? f.xdp.data : (u8 *)f.xdp.data + 1;
	f.xdp.rx_queue = &f.rxq;
	f.xdp.buffer_size = PAGE_SIZE;
	f.sinfo()->nr_frags = 0;
	f.sinfo()->xdp_frags_size = 0;
	for (u32 i = 0; i < nfrags; i++) {
		u32 flen = 1 + in.u16() % 1024, off = in.u16() % 1024;
		struct page *p = alloc_page(GFP_KERNEL);
		u8 *a = (u8 *)page_address(p);
		for (u32 j = 0; j < PAGE_SIZE; j++)
			a[j] = (u8)(j * 13 + i);
		struct skb_frag *fr = &f.sinfo()->frags[f.sinfo()->nr_frags++];
		fr->page = p;
		fr->len = flen;
		fr->offset = off;
		f.sinfo()->xdp_frags_size += flen;
		f.xdp.flags |= XDP_FLAGS_HAS_FRAGS;
	}
	f.frags_at_start = nfrags;
	f.model = f.bytes();
	f.check("layout");

	for (int step = 0; step < 64 && in.n; step++) {
		u8 kind = in.u8() % 6;
		s16 arg = (s16)in.u16();
		saved before = {f.xdp, f.sinfo()->nr_frags, f.sinfo()->xdp_frags_size, f.model};
		int rc = 0;
		const char *what = "";
		switch (kind) {
		case 0: {
			what = "adjust_head";
			rc = bpf_xdp_adjust_head(&f.xdp, arg);
			if (!rc && arg < 0)
				f.model.insert(f.model.begin(), (u8 *)f.xdp.data, (u8 *)f.xdp.data - arg);
			else if (!rc)
				f.model.erase(f.model.begin(), f.model.begin() + arg);
			fuzz_check(rc == 0 || rc == -EINVAL, "adjust_head %d", rc);
			break;
		}
		case 1:
			what = "adjust_meta";
			rc = bpf_xdp_adjust_meta(&f.xdp, (s8)arg);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -EACCES || rc == -ENOTSUPP, "adjust_meta %d", rc);
			fuzz_check(f.meta_support || rc == -ENOTSUPP, "adjust_meta without support");
			break;
		case 2: {
			what = "adjust_tail";
			rc = bpf_xdp_adjust_tail(&f.xdp, arg);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -EOPNOTSUPP, "adjust_tail %d", rc);
			if (!rc && arg > 0)
				f.model.insert(f.model.end(), (size_t)arg, 0);
			else if (!rc)
				f.model.resize(f.model.size() - (size_t)-arg);
			break;
		}
		case 3:
		case 4: {
			u32 off = (u16)arg, n = 1 + in.u16() % 2048;
			std::vector<u8> buf(n, 0x5a);
			u32 total = (u32)f.model.size();
			if (kind == 3) {
				what = "load";
				rc = __bpf_xdp_load_bytes(&f.xdp, off, buf.data(), n);
				if (!rc)
					fuzz_check(std::equal(buf.begin(), buf.end(), f.model.begin() + off), "load bytes");
			} else {
				what = "store";
				for (u32 i = 0; i < n; i++)
					buf[i] = (u8)(in.u8() ^ i);
				rc = __bpf_xdp_store_bytes(&f.xdp, off, buf.data(), n);
				if (!rc)
					std::copy(buf.begin(), buf.end(), f.model.begin() + off);
			}
			bool fits = off <= 0xffff && (u64)off + n <= total;
			fuzz_check(fits ? rc == 0 : (rc == -EINVAL || rc == -EFAULT), "%s %u+%u of %u: %d", what, off, n,
				   total, rc);
			break;
		}
		default: {
			what = "pointer";
			u32 off = (u16)arg, n = 1 + in.u16() % 2048;
			void *p = bpf_xdp_pointer(&f.xdp, off, n);
			if (p && !IS_ERR(p))
				fuzz_check(!memcmp(p, f.model.data() + off, n), "direct pointer bytes");
			break;
		}
		}
		if (rc) {
			fuzz_check(!memcmp(&before.xdp, &f.xdp, sizeof(f.xdp)), "%s refused but moved the buffer", what);
			fuzz_check(before.nr_frags == f.sinfo()->nr_frags && before.frags_size == f.sinfo()->xdp_frags_size,
				   "%s refused but changed the fragments", what);
		}
		f.check(what);
	}

	if (f.xdp.flags & XDP_FLAGS_HAS_FRAGS)
		for (u32 i = 0; i < f.sinfo()->nr_frags; i++)
			put_page(f.sinfo()->frags[i].page);
	put_page(f.head);
	fuzz_check(ktest_pages_in_use() == pages, "pages %lu -> %lu", pages, ktest_pages_in_use());
	return 0;
}
