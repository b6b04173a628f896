// Redirect-map tests: maps made through their operations, programs handed
// in by descriptor (1000 + slot; the link wraps the descriptor look-up),
// devices whose XDP transmit operation records what it was given, and
// frames in pages of their own. Include in one file of a test program.
#pragma once
#include <functional>
#include <vector>

#include "net/core/rx_env.h"
#include <net/xdp.h>
#include <net/xdp_maps.h>
#include <net/filter_xdp.h>
#include <net/bpf_redirect.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <uapi/bpf.h>

inline struct bpf_prog *desc_prog[4];
extern "C" struct bpf_prog *__real__Z21bpf_prog_get_type_devjib(u32, int, bool);
extern "C" struct bpf_prog *__wrap__Z21bpf_prog_get_type_devjib(u32 ufd, int type, bool attach_drv)
{
	if (ufd >= 1000 && ufd < 1004 && desc_prog[ufd - 1000]) {
		struct bpf_prog *p = desc_prog[ufd - 1000];
		if ((int)p->type != type)
			return (struct bpf_prog *)ERR_PTR(-EINVAL);
		atomic64_inc(&p->aux->refcnt);
		return p;
	}
	return __real__Z21bpf_prog_get_type_devjib(ufd, type, attach_drv);
}

// What the running entry program does with a buffer, per test.
inline std::function<u32(struct xdp_buff *)> prog_body;
inline u32 prog_entry(const void *ctx, const struct bpf_insn *)
{
	return prog_body ? prog_body((struct xdp_buff *)ctx) : XDP_VERDICT_PASS;
}
inline struct bpf_prog *new_prog(u32 id, u32 type, u32 attach_type)
{
	auto *p = bpf_prog_alloc(bpf_prog_size(0), 0);
	p->type = type;
	p->expected_attach_type = attach_type;
	p->entry = prog_entry;
	p->aux->id = id;
	atomic64_set(&p->aux->refcnt, 1);
	return p;
}

// Every driver call: the device, the frames, the flags.
struct xmit_call {
	struct net_device *dev;
	std::vector<struct xdp_frame *> frames;
	u32 flags;
};
inline std::vector<xmit_call> xmit_calls;
inline int xmit_accept = -1;
inline int drv_xdp_xmit(struct net_device *dev, int n, struct xdp_frame **frames, u32 flags)
{
	xmit_calls.push_back({dev, std::vector<struct xdp_frame *>(frames, frames + n), flags});
	int take = xmit_accept < 0 || xmit_accept > n ? n : xmit_accept;
	for (int i = 0; i < take; i++)
		xdp_return_frame(frames[i]);
	return take;
}
inline std::vector<struct sk_buff *> skbs_sent;
inline netdev_tx_t drv_start_xmit(struct sk_buff *skb, struct net_device *)
{
	skbs_sent.push_back(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops xdp_target_ops = {.ndo_start_xmit = drv_start_xmit, .ndo_xdp_xmit = drv_xdp_xmit};

class xdp_map_test : public rx_test {
protected:
	static void SetUpTestSuite()
	{
		rx_test::SetUpTestSuite();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(dev_map_init(), 0);
			ASSERT_EQ(cpu_map_init(), 0);
		}
	}
	std::vector<struct bpf_map *> maps;
	std::vector<struct bpf_prog *> progs;
	void SetUp() override
	{
		rx_test::SetUp();
		bpf_redirect_info = {};
		xmit_calls.clear();
		xmit_accept = -1;
		skbs_sent.clear();
		prog_body = nullptr;
		for (auto &p : desc_prog)
			p = nullptr;
	}
	void TearDown() override
	{
		for (auto *m : maps)
			m->ops->map_free(m);
		maps.clear();
		for (auto *s : skbs_sent)
			kfree_skb(s);
		skbs_sent.clear();
		rx_test::TearDown();
		rcu_test_end_grace_period();
		for (auto *p : progs)
			bpf_prog_put(p);
		progs.clear();
		rcu_test_end_grace_period();
		bpf_redirect_info = {};
	}
	// A map of the type through its own operations; an error pointer as they give it.
	struct bpf_map *map(u32 type, u32 max_entries, u32 value_size = 8, u32 flags = 0, u32 id = 0)
	{
		union bpf_attr attr = {};
		attr.map_type = type;
		attr.key_size = 4;
		attr.value_size = value_size;
		attr.max_entries = max_entries;
		attr.map_flags = flags;
		struct bpf_map *m = bpf_map_types[type]->map_alloc(&attr);
		if (!IS_ERR(m)) {
			// As map creation does after the allocation.
			m->ops = bpf_map_types[type];
			m->id = id;
			maps.push_back(m);
		}
		return m;
	}
	struct bpf_prog *prog(u32 slot, u32 id, u32 attach_type, u32 type = BPF_PROG_TYPE_XDP)
	{
		progs.push_back(new_prog(id, type, attach_type));
		desc_prog[slot] = progs.back();
		return progs.back();
	}
	struct net_device *target(bool up = true, bool sg = false)
	{
		struct net_device *dev = tst(up, &xdp_target_ops);
		// A registered device's capabilities change under RTNL, as its driver's would.
		rtnl_lock();
		xdp_features_set_redirect_target(dev, sg);
		rtnl_unlock();
		return dev;
	}
	// A frame in a page of its own: the 32-byte record, 224 bytes of headroom, len bytes.
	static struct xdp_frame *frame(u16 len = 60, u8 fill = 0x11)
	{
		struct page *page = alloc_page(GFP_KERNEL);
		u8 *start = (u8 *)page_address(page);
		auto *f = (struct xdp_frame *)start;
		memset(f, 0, sizeof(*f));
		f->data = start + 256;
		f->length = len;
		f->headroom = 224;
		f->memory = {XDP_MEM_ORDER0, 0};
		f->buffer_size = PAGE_SIZE;
		memset(f->data, fill, len);
		return f;
	}
	static long update(struct bpf_map *m, u32 key, u32 word0, s32 word1, u64 flags)
	{
		u32 value[2] = {word0, (u32)word1};
		return m->ops->map_update_elem(m, &key, value, flags);
	}
	static const u32 *lookup(struct bpf_map *m, u32 key) { return (const u32 *)m->ops->map_lookup_elem(m, &key); }
};
