/*
 * One ESP round trip per packet through the IPsec paths: xfrm_output over
 * a one-SA transport bundle with the test ESP type (AES-128-GCM through
 * the crypto API), then xfrm_input of the packet it made, beside OpenSSL's
 * EVP AES-128-GCM sealing and opening the same bytes. The ratio is the
 * framework's and the crypto API's cost on top of the cipher work, for
 * payloads of 64, 512 and 1400 bytes.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <cstdlib>
#include <vector>

#include "bench_report.h"
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "net/xfrm/xfrm_test_esp.h"
#include <crypto/aes_generic.h>
#include <crypto/ctr.h>
#include <crypto/gcm.h>
#include <crypto/ghash.h>
#include <crypto/manager.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <zelvo/byteorder.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>

namespace {

// Both sides use this key, so the cipher work is the same in the two benchmarks.
const u8 KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 SALT[4] = {0xca, 0xfe, 0xba, 0xbe};

// Hands the finished packet from route_output to the benchmark loop, which then owns it and passes
// it to xfrm_input.
struct sk_buff *sent;
int local_out(struct net_namespace *, struct sock *, struct sk_buff *) { return 1; }
int route_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	sent = skb;
	return 0;
}
u32 route_mtu(const struct dst_entry *) { return 1500; }
void route_destroy(struct dst_entry *dst)
{
	// The cast holds because the dst_entry sits at the start of xfrm_dst. Only the outer entry has
	// a state; it owns a reference to its child and one to the state, while the plain route has
	// neither to give back.
	auto *xdst = (struct xfrm_dst *)dst;
	if (dst->xfrm_state) {
		dst_release_immediate(xdst->child);
		xfrm_state_ref_put(dst->xfrm_state);
	}
}
long delivered;
// The end of the receive path: it counts the packet and frees it, so the loop must not touch the
// buffer after xfrm_input.
int finish(struct sk_buff *skb, int)
{
	delivered++;
	kfree_skb(skb);
	return 0;
}
int notify(struct sk_buff *, u8, int) { return 0; }

struct fixture {
	struct net_device *dev;
	struct xfrm_state *x;
	struct dst_entry *head;
	struct dst_ops ops;
	struct xfrm_state_afinfo st, st6;
	struct xfrm_input_afinfo in;
};

fixture *setup()
{
	// Built once and shared by all payload sizes, so the SA and its counters carry on from one run
	// to the next.
	static fixture *f;
	if (f)
		return f;
	ktest_netdev_boot();
	ktest_skb_boot();
	ktest_workers_boot();
	(void)net_sysctl_init();
	xfrm_init();
	// A braced list is evaluated from left to right, so the manager starts first and GCM last,
	// after the CTR and GHASH parts it is built from.
	int starts[] = {crypto_manager_start(), crypto_aes_start(), crypto_ctr_start(), crypto_ghash_start(),
			crypto_gcm_start()};
	for (int r : starts)
		if (r) {
			fprintf(stderr, "crypto start-up: %d\n", r);
			abort();
		}
	f = new fixture{};
	f->st.family = 2;
	f->st.transport_finish = finish;
	// The type registers for both families.
	f->st6.family = 10;
	f->st6.transport_finish = finish;
	f->in.family = 2;
	f->in.callback = notify;
	// The || chain also fixes the order: the family handlers are in place before the ESP type
	// registers.
	if (xfrm_state_register_afinfo(&f->st) || xfrm_state_register_afinfo(&f->st6) ||
	    xfrm_input_register_afinfo(&f->in) || xfrm_test_esp_register(false))
		abort();
	f->dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	f->dev->nd_net = &init_net;
	f->dev->mtu = 1500;
	// The device is built by hand from zeroed memory, so its count must be set to 1 before routes
	// take references to it.
	refcount_set(&f->dev->refcnt, 1);

	struct xfrm_state *x = xfrm_state_alloc(&init_net);
	x->id.proto = 50;
	x->id.spi = htonl(0x1001);
	// The benchmark's packet carries this same address pair. One SA serves both directions: output
	// reaches it through the bundle, input has to find it by lookup.
	x->id.daddr.a4 = htonl(0x0a000001);
	x->props.saddr.a4 = htonl(0x0a000002);
	x->props.family = 2;
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.replay_window = 32;
	x->sel.family = 2;
	x->aead = xfrm_test_esp_key(KEY, SALT);
	if (xfrm_init_state(x))
		abort();
	// Inserted only after xfrm_init_state has succeeded, so a lookup cannot find a half-prepared
	// state.
	xfrm_state_insert(x);
	f->x = x;

	f->ops.family = 2;
	f->ops.mtu = route_mtu;
	f->ops.local_out = local_out;
	f->ops.destroy = route_destroy;
	f->ops.kmem_cachep = kmem_cache_create("bench_xfrm_route", sizeof(struct xfrm_dst), 0, 0, nullptr);
	auto *plain = (struct xfrm_dst *)dst_alloc(&f->ops, f->dev, 1, 0, 0);
	// Clears only what follows the dst_entry, which keeps the fields dst_alloc has just filled in.
	memset((char *)plain + sizeof(struct dst_entry), 0, sizeof(*plain) - sizeof(struct dst_entry));
	plain->u.dst.output = route_output;
	auto *e = (struct xfrm_dst *)dst_alloc(&f->ops, f->dev, 1, 0, 0);
	memset((char *)e + sizeof(struct dst_entry), 0, sizeof(*e) - sizeof(struct dst_entry));
	e->u.dst.xfrm_state = x;
	// The bundle's own reference to the state, given back in route_destroy.
	xfrm_state_ref_get(x);
	e->u.dst.header_len = 64;
	// The reference from allocating the plain route passes to the bundle, so there is no separate
	// release for it here.
	e->child = &plain->u.dst;
	f->head = &e->u.dst;
	return f;
}

void BM_xfrm_esp_round_trip(benchmark::State &state)
{
	fixture *f = setup();
	unsigned int payload = (unsigned int)state.range(0);
	std::vector<u8> pkt(20 + payload, 'p');
	pkt[0] = 0x45;
	// The total length goes in high byte first: a payload of 1400 gives 1420, or 0x058c, stored as
	// 0x05 and 0x8c.
	pkt[2] = (u8)((20 + payload) >> 8), pkt[3] = (u8)(20 + payload);
	pkt[6] = 0x40;
	pkt[8] = 64;
	pkt[9] = 17;
	// Transport mode: the packet's own destination is the SA's.
	pkt[12] = 10, pkt[13] = 0, pkt[14] = 0, pkt[15] = 2;
	pkt[16] = 10, pkt[17] = 0, pkt[18] = 0, pkt[19] = 1;
	delivered = 0;
	for (auto _ : state) {
		// Of the 128 spare bytes, 64 are reserved in front for the ESP header and 64 remain behind
		// the payload for the trailer and tag.
		struct sk_buff *skb = alloc_skb(20 + payload + 128, GFP_ATOMIC);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, 20 + payload), pkt.data(), pkt.size());
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 20);
		skb->protocol = htons(0x0800);
		skb->dev = f->dev;
		// Every packet needs its own reference to the bundle, because skb_dst_set hands it over to
		// the buffer.
		if (!dst_hold_live(f->head))
			abort();
		skb_dst_set(skb, f->head);
		// Cleared so that the pointer left by the previous packet cannot pass the check below.
		sent = nullptr;
		if (xfrm_output(nullptr, skb) || !sent)
			abort();
		// The packet comes back as received: data at the ESP header.
		skb = sent;
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		// Output may have left its own data in the control block, so it is wiped before the two
		// receive fields are written.
		memset(skb->cb, 0, sizeof(skb->cb));
		XFRM_SPI_SKB_CB(skb)->family = 2;
		// Offset of the destination address in the IPv4 header, the same place as pkt[16] above.
		XFRM_SPI_SKB_CB(skb)->daddroff = 16;
		xfrm_input(skb, 50, 0, 0);
	}
	// The result of xfrm_input is not looked at in the loop, so a dropped packet shows up only as
	// a missing count here.
	if (delivered != (long)state.iterations())
		state.SkipWithError("a packet did not make the round trip");
	state.SetBytesProcessed(state.iterations() * (int64_t)payload);
}
BENCHMARK(BM_xfrm_esp_round_trip)->Arg(64)->Arg(512)->Arg(1400);

// The same cipher work alone: seal and open payload + trailer under SPI and sequence number.
void BM_openssl_gcm_round_trip(benchmark::State &state)
{
	unsigned int payload = (unsigned int)state.range(0);
	// Two trailer bytes are added and the sum is rounded up to a multiple of 4: 64 becomes 68, 512
	// becomes 516 and 1400 becomes 1404.
	unsigned int clen = (payload + 2 + 3) & ~3u;
	std::vector<u8> plain(clen, 'p'), ct(clen), back(clen), aad(8, 1), tag(16);
	u8 nonce[12] = {0xca, 0xfe, 0xba, 0xbe};
	EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
	u64 seq = 0;
	for (auto _ : state) {
		int len = 0;
		seq++;
		// Writes the sequence number high byte first behind the four salt bytes, so each message
		// has a new nonce, as GCM requires under one key.
		for (int i = 0; i < 8; i++)
			nonce[4 + i] = (u8)(seq >> (56 - 8 * i));
		EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, KEY, nonce);
		// A null output buffer marks the bytes as associated data, which must go in before the
		// plaintext.
		EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), 8);
		EVP_EncryptUpdate(enc, ct.data(), &len, plain.data(), (int)clen);
		EVP_EncryptFinal_ex(enc, ct.data() + len, &len);
		EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
		EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, KEY, nonce);
		EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), 8);
		EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), (int)clen);
		// The expected tag must be set before the final call, which returns 1 only if it matches.
		EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
		if (EVP_DecryptFinal_ex(dec, back.data() + len, &len) != 1)
			abort();
		benchmark::DoNotOptimize(back.data());
	}
	EVP_CIPHER_CTX_free(enc);
	EVP_CIPHER_CTX_free(dec);
	// Counts the payload without padding, as the ESP benchmark does, so the two rates compare
	// directly.
	state.SetBytesProcessed(state.iterations() * (int64_t)payload);
}
BENCHMARK(BM_openssl_gcm_round_trip)->Arg(64)->Arg(512)->Arg(1400);

} // namespace

int main(int argc, char **argv)
{
	bench_compare("ESP round trip", "BM_xfrm_esp_round_trip", "OpenSSL AES-GCM", "BM_openssl_gcm_round_trip");
	return bench_main(argc, argv);
}
