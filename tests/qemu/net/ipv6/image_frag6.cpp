// Test image: IPv6 reassembly on the running system, after the family's
// start-up. A 3000-byte datagram cut for an MTU of 1280 (two pieces of
// 1232 bytes and one of 536) arrives on lo last piece first; the handler
// registered for next header 44 rebuilds it byte for byte with the
// Fragment header cut out.
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#define FRAG6_TOTAL 3000u
#define FRAG6_PIECE 1232u

static u8 frag6_byte(unsigned int pos) { return (u8)(pos * 31 + 7); }

// One fragment as the input loop hands it to the handler: data at the Fragment header.
static struct sk_buff *frag6_piece(unsigned int off, unsigned int len, bool more)
{
	struct sk_buff *skb = alloc_skb(48 + len + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	u8 *b = (u8 *)skb_put(skb, 48 + len);
	memset(b, 0, 48);
	b[0] = 0x60;
	b[4] = (u8)((8 + len) >> 8);
	b[5] = (u8)(8 + len);
	b[6] = NEXTHDR_FRAGMENT;
	b[7] = 64;
	b[23] = 1; // ::1 to ::1
	b[39] = 1;
	b[40] = 253;
	u16 fo = (u16)(off | (more ? IP6_FRAG_MORE : 0));
	b[42] = (u8)(fo >> 8);
	b[43] = (u8)fo;
	b[47] = 0x21;
	for (unsigned int k = 0; k < len; k++)
		b[48 + k] = frag6_byte(off + k);
	skb_reset_network_header(skb);
	skb->dev = init_net.loopback;
	skb->protocol = htons(0x86DD);
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->nhoff = 6;
	skb_set_transport_header(skb, 40);
	skb_pull(skb, 40);
	return skb;
}

static int frag6_image_test(void)
{
	const struct {
		unsigned int off, len;
		bool more;
	} pieces[] = {{2 * FRAG6_PIECE, FRAG6_TOTAL - 2 * FRAG6_PIECE, false}, {0, FRAG6_PIECE, true},
		      {FRAG6_PIECE, FRAG6_PIECE, true}};
	u64 oks_before = init_net.ipv6.mib6.ip6.mibs[(int)ipv6_mib::ReasmOKs];
	struct sk_buff *whole = nullptr;

	for (const auto &p : pieces) {
		struct sk_buff *skb = frag6_piece(p.off, p.len, p.more);
		if (!skb) {
			pr_info("frag6: no memory\n");
			return 0;
		}
		rcu_read_lock();
		int ret = inet6_protos[NEXTHDR_FRAGMENT]->handler(skb);
		rcu_read_unlock();
		if (ret == 1)
			whole = skb;
		else if (ret != -115)
			pr_info("frag6: piece at %u: %d\n", p.off, ret);
	}
	if (!whole) {
		pr_info("frag6: FAILED, not rebuilt\n");
		return 0;
	}
	unsigned int at = (unsigned int)skb_transport_offset(whole), bad = 0;
	unsigned int len = whole->len - at;
	static u8 copy[FRAG6_TOTAL];
	if (len != FRAG6_TOTAL || skb_copy_bits(whole, (int)at, copy, (int)len))
		bad = 1;
	for (unsigned int k = 0; !bad && k < len; k++)
		bad = copy[k] != frag6_byte(k);
	if (bad || skb_network_header(whole)[IP6CB(whole)->nhoff] != 253)
		pr_info("frag6: FAILED, %u bytes not as sent\n", len);
	else
		pr_info("frag6: %u bytes\n", len);
	pr_info("frag6: Ip6ReasmOKs %llu\n",
		(unsigned long long)(init_net.ipv6.mib6.ip6.mibs[(int)ipv6_mib::ReasmOKs] - oks_before));
	kfree_skb(whole);
	return 0;
}
late_initcall(frag6_image_test);
