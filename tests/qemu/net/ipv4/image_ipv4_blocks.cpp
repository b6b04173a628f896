// Test image: the IPv4 building blocks on the running system, after the IP
// layer's start-up. A second handler for one protocol number is refused
// while the first stays; a user's 3-byte record route is padded to a
// word; two packets of one flow get consecutive ids from the tables made
// at start-up and the boot namespace's key.
#include <net/ip.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

static int test_rcv(struct sk_buff *skb) { return 0; }

static const struct net_protocol first_handler = {test_rcv, nullptr, NET_PROTO_NO_POLICY};
static const struct net_protocol second_handler = {test_rcv, nullptr, 0};

static u16 next_id(struct ipv4_header *iph)
{
	__ip_select_ident(&init_net, iph, 1);
	return ntohs(iph->id);
}

static int ipv4_blocks_test(void)
{
	int first = inet_add_protocol(&first_handler, 253);
	int second = inet_add_protocol(&second_handler, 253);
	bool kept = inet_protos[253] == &first_handler;
	pr_info("ipv4-blocks: proto 253 %d %d%s\n", first, second, kept ? "" : " (first handler lost)");
	inet_del_protocol(&first_handler, 253);

	static const u8 record_route[3] = {7, 3, 4};
	struct ip_options_record *rec = nullptr;
	int err = ip_options_get(&init_net, &rec, ukptr_kernel((void *)record_route), sizeof(record_route));
	pr_info("ipv4-blocks: rr len %d\n", err ? err : rec->opt.optlen);
	kfree(rec);

	struct ipv4_header iph = {};
	iph.saddr = htonl(0xc0000201);
	iph.daddr = htonl(0xc6336401);
	iph.protocol = 17;
	u16 a = next_id(&iph);
	u16 b = next_id(&iph);
	if (b == (u16)(a + 1))
		pr_info("ipv4-blocks: ids consecutive\n");
	else
		pr_info("ipv4-blocks: ids %u then %u\n", a, b);
	return 0;
}
late_initcall(ipv4_blocks_test);
