// Known answers for both directions: the test ESP type's transport- and
// tunnel-mode packets byte for byte against packets OpenSSL's AES-GCM
// builds from the same key, salt, SPI and sequence number; OpenSSL's
// packets through the receive path give the original inner packet back,
// and a flipped tag byte is one integrity failure. The type's
// asynchronous variant gives the same packets once completed.
#include <openssl/evp.h>

#include "xfrm_path_fixture.h"
#include "xfrm_test_esp.h"
#include "support/ktask.h"
#include <crypto/aes_generic.h>
#include <crypto/ctr.h>
#include <crypto/gcm.h>
#include <crypto/ghash.h>
#include <crypto/manager.h>

using namespace xpath;

namespace {

using bytes = std::vector<u8>;
// esp_sa() and openssl_esp() both read KEY and SALT, so the SA and the reference packet cannot
// drift apart.
const u8 KEY[16] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
const u8 SALT[4] = {0xca, 0xfe, 0xba, 0xbe};

// The ESP packet body for payload: header, IV = 64-bit sequence number, ciphertext of payload,
// padding 1, 2, ..., pad length and next header, then the 16-byte tag.
bytes openssl_esp(u32 spi, u64 seq, const bytes &payload, u8 nexthdr)
{
	bytes hdr = be32v(spi);
	append(hdr, be32v((u32)seq));
	bytes iv;
	// The sequence number goes in most significant byte first: 7 gives seven zero bytes and then
	// 07.
	for (int i = 0; i < 8; i++)
		iv.push_back((u8)(seq >> (56 - 8 * i)));
	bytes plain = payload;
	// Payload, padding and the two trailer bytes must fill whole 4-byte words. The 33-byte inner
	// packet gives (33 + 2) % 4 = 3, so one pad byte and 36 bytes to encrypt.
	u8 pad = (u8)((4 - (payload.size() + 2) % 4) % 4);
	for (u8 i = 1; i <= pad; i++)
		plain.push_back(i);
	plain.push_back(pad);
	plain.push_back(nexthdr);
	bytes nonce(SALT, SALT + 4);
	append(nonce, iv);
	bytes out(plain.size() + 16);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
	EVP_EncryptInit_ex(ctx, nullptr, nullptr, KEY, nonce.data());
	// A null output buffer feeds the bytes in as authenticated data only. That covers SPI and
	// sequence number; the IV enters through the nonce instead.
	EVP_EncryptUpdate(ctx, nullptr, &len, hdr.data(), (int)hdr.size());
	EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), (int)plain.size());
	// For GCM this call writes no ciphertext but finishes the tag, which can be fetched only
	// afterwards. It also overwrites len, so the tag's place is worked out from plain.size().
	EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
	EVP_CIPHER_CTX_free(ctx);
	bytes pkt = hdr;
	append(pkt, iv);
	append(pkt, out);
	return pkt;
}

class esp_test : public bundle_test {
protected:
	static void SetUpTestSuite()
	{
		bundle_test::SetUpTestSuite();
		ktest_workers_boot();
		// This set-up runs once for each suite built on the class, but the crypto modules may
		// start only once per process.
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(crypto_manager_start(), 0);
			ASSERT_EQ(crypto_aes_start(), 0);
			ASSERT_EQ(crypto_ctr_start(), 0);
			ASSERT_EQ(crypto_ghash_start(), 0);
			ASSERT_EQ(crypto_gcm_start(), 0);
		}
	}
	void SetUp() override
	{
		bundle_test::SetUp();
		// async is read here, so a derived fixture has to set it before calling this SetUp.
		ASSERT_EQ(xfrm_test_esp_register(async), 0);
	}
	void TearDown() override
	{
		xfrm_test_esp_unregister();
		bundle_test::TearDown();
	}
	// An SA of the test type, initialised and linked.
	struct xfrm_state *esp_sa(u8 mode, __be32 spi = htonl(0x1001))
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->id.proto = 50;
		x->id.spi = spi;
		x->id.daddr.a4 = D;
		x->props.saddr.a4 = S;
		x->props.family = 2;
		x->props.mode = mode;
		x->props.replay_window = 32;
		x->sel.family = 2;
		// Key and salt are in place before xfrm_init_state() runs, and the state is linked only
		// once initialised.
		x->aead = xfrm_test_esp_key(KEY, SALT);
		EXPECT_EQ(xfrm_init_state(x), 0);
		xfrm_state_insert(x);
		sas.push_back(x);
		return x;
	}
	bytes inner()
	{
		auto p = ipv4(17, IS, ID, 13, 0, 0x4000, 64, 0x77);
		p.resize(33, 'e');
		return p;
	}
	// OpenSSL's packet behind an outer IPv4 header, into the receive path.
	void receive(const bytes &esp)
	{
		auto p = ipv4(50, S, D, esp.size());
		append(p, esp);
		struct sk_buff *skb = alloc_skb((unsigned int)p.size() + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)p.size()), p.data(), p.size());
		skb_reset_network_header(skb);
		// Data now starts at the ESP header, while the network header set just before still points
		// at the outer IPv4 header.
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		skb->dev = dev;
		skb->protocol = htons(0x0800);
		skb_dst_set_noref(skb, route);
		// Both fields set below live in cb, so clearing it has to come first.
		memset(skb->cb, 0, sizeof(skb->cb));
		XFRM_SPI_SKB_CB(skb)->family = 2;
		// Byte 16 is where the destination address starts in an IPv4 header.
		XFRM_SPI_SKB_CB(skb)->daddroff = 16;
		xfrm_input(skb, 50, 0, 0);
	}
	bool async = false;
};

class esp_async_test : public esp_test {
protected:
	void SetUp() override
	{
		async = true;
		esp_test::SetUp();
	}
};

} // namespace

TEST_F(esp_test, transport_output_equals_openssl)
{
	struct xfrm_state *x = esp_sa(XFRM_MODE_TRANSPORT);
	auto in = inner();
	// Two packets on one SA show the sequence number, and with it IV and nonce, advancing from 1
	// to 2.
	for (u32 seq = 1; seq <= 2; seq++) {
		blog.sent.clear();
		ASSERT_EQ(xfrm_output(nullptr, packet(in, bundle({x}))), 0);
		ASSERT_EQ(blog.sent.size(), 1u);
		auto &got = blog.sent[0];
		// Transport mode keeps the original header: only its protocol byte turns to 50, while both
		// addresses stay.
		EXPECT_EQ(got[9], 50);
		EXPECT_EQ(bytes(got.begin() + 12, got.begin() + 20), bytes(in.begin() + 12, in.begin() + 20));
		EXPECT_EQ(bytes(got.begin() + 20, got.end()), openssl_esp(0x1001, seq, bytes(in.begin() + 20, in.end()), 17))
			<< seq;
	}
}

TEST_F(esp_test, tunnel_output_equals_openssl)
{
	struct xfrm_state *x = esp_sa(XFRM_MODE_TUNNEL);
	auto in = inner();
	ASSERT_EQ(xfrm_output(nullptr, packet(in, bundle({x}))), 0);
	ASSERT_EQ(blog.sent.size(), 1u);
	auto &got = blog.sent[0];
	EXPECT_EQ(got[9], 50);
	// The outer source is the SA's address, 10.0.0.2. The whole inner packet, header included, is
	// encrypted behind it with next header 4, IPv4 in IP.
	EXPECT_EQ(bytes(got.begin() + 12, got.begin() + 16), be32v(0x0a000002));
	EXPECT_EQ(bytes(got.begin() + 20, got.end()), openssl_esp(0x1001, 1, in, 4));
}

TEST_F(esp_test, openssl_packets_decrypt_to_the_original)
{
	struct xfrm_state *t = esp_sa(XFRM_MODE_TRANSPORT);
	auto in = inner();
	bytes payload(in.begin() + 20, in.end());
	receive(openssl_esp(0x1001, 7, payload, 17));
	ASSERT_EQ(finished.size(), 1u);
	EXPECT_EQ(bytes(finished[0].bytes.begin() + 20, finished[0].bytes.end()), payload);
	// A first packet numbered 7 is accepted though 1 to 6 never came, and the window moves
	// straight to it.
	EXPECT_EQ(t->replay.seq, 7u);

	struct xfrm_state *u = esp_sa(XFRM_MODE_TUNNEL, htonl(0x2002));
	receive(openssl_esp(0x2002, 3, in, 4));
	ASSERT_FALSE(notified.empty());
	EXPECT_EQ(notified.back().err, 0);
	EXPECT_EQ(notified.back().bytes, in);

	// One flipped tag byte: an integrity failure, nothing delivered.
	auto bad = openssl_esp(0x2002, 4, in, 4);
	bad.back() ^= 1;
	size_t told = notified.size();
	receive(bad);
	EXPECT_EQ(u->stats.integrity_failed, 1u);
	EXPECT_EQ(notified.size(), told + 1);
	EXPECT_EQ(notified.back().err, -1);
	EXPECT_EQ(u->replay.seq, 3u) << "the window does not move";
}

TEST_F(esp_async_test, completion_gives_the_same_packets)
{
	struct xfrm_state *x = esp_sa(XFRM_MODE_TUNNEL);
	auto in = inner();
	ASSERT_EQ(xfrm_output(nullptr, packet(in, bundle({x}))), 0);
	// The cipher request is still pending, so nothing may leave before xfrm_test_esp_complete()
	// finishes that one request.
	EXPECT_TRUE(blog.sent.empty());
	EXPECT_EQ(xfrm_test_esp_complete(), 1);
	ASSERT_EQ(blog.sent.size(), 1u);
	EXPECT_EQ(bytes(blog.sent[0].begin() + 20, blog.sent[0].end()), openssl_esp(0x1001, 1, in, 4));

	receive(openssl_esp(0x1001, 9, in, 4));
	EXPECT_TRUE(notified.empty());
	EXPECT_EQ(xfrm_test_esp_complete(), 1);
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].bytes, in);
	auto bad = openssl_esp(0x1001, 10, in, 4);
	// Header and IV take 16 bytes, so byte 30 is ciphertext, not tag. The damage still has to show
	// up as an integrity failure, and only on completion.
	bad[30] ^= 0x80;
	receive(bad);
	EXPECT_EQ(xfrm_test_esp_complete(), 1);
	EXPECT_EQ(x->stats.integrity_failed, 1u);
}
