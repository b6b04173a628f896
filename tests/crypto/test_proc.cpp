// /proc/crypto's blocks for each kind of record (legacy cipher, legacy
// compressor, a type with its own lines, a type without, a larval), and
// the compression, hash, skcipher, aead, akcipher and rng types' report
// attributes.
#include "crypto_fixture.h"

#include <sstream>

#include <crypto/aead.h>
#include <crypto/compress.h>
#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <crypto/null.h>
#include <crypto/report.h>
#include <crypto/rng.h>
#include <crypto/rsa.h>
#include <crypto/scompress.h>
#include <net/netlink.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>

namespace {

// Fixture for the /proc/crypto tests. A test registers its records, renders the whole listing into
// one string, cuts out a block by driver name and compares it with head() plus the lines expected
// from the type. The report tests skip the listing: they call the type's report on an sk_buff and
// check the raw attribute bytes.
struct proc_crypto : crypto_test {
	static void SetUpTestSuite()
	{
		crypto_test::SetUpTestSuite();
		ktest_skb_boot();
	}
	static std::string render()
	{
		std::string buf(64 * 1024, '\0');
		struct seq_file m = {};
		m.buf = buf.data();
		m.size = buf.size();
		// The listing is rendered in one go into a 64 KiB buffer. The overflow check makes a
		// cut-off listing fail here, not later as a puzzling missing block. Cutting at m.count
		// keeps the buffer's unused zero bytes out of the string.
		EXPECT_EQ(seq_render(&m, &crypto_proc_seq_ops), 0);
		EXPECT_FALSE(seq_has_overflowed(&m));
		return buf.substr(0, m.count);
	}
	// The block of one driver name, up to its closing empty line.
	static std::string block(const std::string &text, const std::string &driver)
	{
		std::istringstream in(text);
		std::string l, cur, found;
		// getline drops the newline, so it is put back, and the closing empty line becomes part of
		// the block. A driver name that is not listed gives an empty string; one listed twice
		// gives both blocks joined, so a comparison with a single block fails as well.
		for (; std::getline(in, l);) {
			cur += l + "\n";
			if (l.empty()) {
				// The newline in the search text makes the match cover the whole name: "tst1"
				// would not find "tst1-untested".
				if (cur.find("driver       : " + driver + "\n") != std::string::npos)
					found += cur;
				cur.clear();
			}
		}
		return found;
	}
	// Builds the seven lines that start a block, whatever the record's kind. It adds no closing
	// empty line: callers append the type's lines, ending in "\n\n".
	static std::string head(const char *name, const char *driver, const char *module, int priority,
				unsigned int refcnt, const char *selftest = "passed", const char *internal = "no")
	{
		char buf[512];
		snprintf(buf, sizeof(buf),
			 "name         : %s\ndriver       : %s\nmodule       : %s\npriority     : %d\n"
			 "refcnt       : %u\nselftest     : %s\ninternal     : %s\n",
			 name, driver, module, priority, refcnt, selftest, internal);
		return buf;
	}
};

} // namespace

TEST_F(proc_crypto, legacy_records_and_compressors)
{
	struct crypto_alg *cipher = fresh("blk", "blk-generic");
	// With no type record, the listing goes by the type code in the flags. For a cipher it then
	// takes the key limits from ops.cipher, hence the 16 and 32 expected below.
	cipher->type = nullptr;
	cipher->flags = CRYPTO_ALG_TYPE_CIPHER;
	cipher->blocksize = 16;
	cipher->ops.cipher.min_keysize = 16;
	cipher->ops.cipher.max_keysize = 32;
	ASSERT_EQ(crypto_register_alg(cipher), 0);
	ASSERT_EQ(crypto_lzo_start(), 0);
	// The open transform holds a reference on lzo-generic, so that block shows refcnt 2 while
	// lzo-scomp stays at 1.
	struct crypto_tfm *lzo = crypto_alloc_base("lzo", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(lzo));

	std::string text = render();
	EXPECT_EQ(block(text, "blk-generic"), head("blk", "blk-generic", "kernel", 100, 1) +
						     "type         : cipher\nblocksize    : 16\n"
						     "min keysize  : 16\nmax keysize  : 32\n\n");
	EXPECT_EQ(block(text, "lzo-generic"),
		  head("lzo", "lzo-generic", "kernel", 0, 2) + "type         : compression\n\n");
	EXPECT_EQ(block(text, "lzo-scomp"), head("lzo", "lzo-scomp", "kernel", 0, 1) + "type         : scomp\n\n");
	// Newest first.
	EXPECT_LT(text.find("driver       : lzo-scomp"), text.find("driver       : lzo-generic"));
	// blk-generic was registered before crypto_lzo_start(), so it comes last. A missing name would
	// give npos and could satisfy the comparison, but the block checks above have already shown
	// that all three are present.
	EXPECT_LT(text.find("driver       : lzo-generic"), text.find("driver       : blk-generic"));

	// Drop the transform's reference before crypto_lzo_stop() takes the algorithm away.
	crypto_destroy_tfm(lzo, lzo);
	crypto_lzo_stop();
}

TEST_F(proc_crypto, flags_modules_other_types_and_larvals)
{
	// Static because the odd record keeps a pointer to it and is still registered when the test
	// body returns.
	static struct module owner;
	strscpy(owner.name, "blkmod", sizeof(owner.name));
	owner.state = MODULE_STATE_LIVE;
	atomic_set(&owner.refcnt, 1);

	struct crypto_alg *untested = add("tst1", "tst1-untested");
	// Sets the internal bit and clears the tested bit, which turns the lines into "internal : yes"
	// and "selftest : unknown".
	set_flags(untested, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_TESTED);
	struct crypto_alg *odd = fresh("odd", "odd-generic", 5);
	odd->type = nullptr;
	odd->flags = 0x4;
	odd->module = &owner;
	ASSERT_EQ(crypto_register_alg(odd), 0);

	struct crypto_larval *larval = crypto_larval_alloc("pending(x)", 0x5, 0xf);
	ASSERT_FALSE(IS_ERR(larval));
	// The larval is linked by hand, so its count is set by hand too; this is the 1 in its refcnt
	// line.
	refcount_set(&larval->alg.refcnt, 1);
	down_write(&crypto_alg_sem);
	// Goes in at the head of the list, under the write lock because the list is shared. That makes
	// the larval's block the first in the text.
	list_add(&larval->alg.list, &crypto_alg_list);
	up_write(&crypto_alg_sem);

	std::string text = render();
	// A type record without lines of its own falls back on the type code.
	EXPECT_EQ(block(text, "tst1-untested"),
		  head("tst1", "tst1-untested", "kernel", 100, 1, "unknown", "yes") + "type         : unknown\n\n");
	EXPECT_EQ(block(text, "odd-generic"), head("odd", "odd-generic", "blkmod", 5, 1) + "type         : unknown\n\n");
	// The first block is the larval's. Adding 2 keeps both newlines, so the closing empty line is
	// part of the comparison.
	std::string l = text.substr(0, text.find("\n\n") + 2);
	// The flags are the larval bit 0x10 on top of the type 0x5 given at allocation: 0x15.
	EXPECT_EQ(l, head("pending(x)", "", "kernel", -1, 1, "unknown") + "type         : larval\nflags        : 0x15\n\n");

	crypto_larval_kill(&larval->alg);
}

TEST_F(proc_crypto, a_type_shows_its_own_lines_under_the_read_lock)
{
	static struct crypto_type shown;
	shown = tst_type;
	// Static so that the lambda below can use it without a capture; only a captureless lambda
	// converts to the plain function pointer that show needs. The value is reset on its own line
	// because a static keeps its value if the test runs again.
	static int writer_got_in;
	// -1 means show never ran, 0 that the writer was kept out, 1 that it got in. The check for 0
	// therefore also proves that the callback was called.
	writer_got_in = -1;
	shown.show = [](struct seq_file *m, struct crypto_alg *alg) {
		// A registration would wait: the walk holds the read side.
		writer_got_in = down_write_trylock(&crypto_alg_sem);
		// If the lock was obtained after all, it is released so that the failure is reported by
		// the check below and does not block later users. A plain down_write() here would wait for
		// the read side held by this same walk.
		if (writer_got_in)
			up_write(&crypto_alg_sem);
		seq_printf(m, "type         : tst\nblocksize    : %u\n", alg->blocksize);
	};
	struct crypto_alg *alg = fresh("own", "own-generic");
	alg->type = &shown;
	alg->blocksize = 24;
	ASSERT_EQ(crypto_register_alg(alg), 0);
	EXPECT_EQ(block(render(), "own-generic"),
		  head("own", "own-generic", "kernel", 100, 1) + "type         : tst\nblocksize    : 24\n\n");
	EXPECT_EQ(writer_got_in, 0);
	ASSERT_TRUE(down_write_trylock(&crypto_alg_sem)) << "and lets go at the end";
	up_write(&crypto_alg_sem);
}

TEST_F(proc_crypto, compression_types_report_one_attribute)
{
	ASSERT_EQ(crypto_lzo_start(), 0);
	struct crypto_alg *scomp = crypto_alg_mod_lookup("lzo-scomp", 0, 0);
	ASSERT_FALSE(IS_ERR(scomp));

	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(scomp->type->report(skb, scomp), 0);
	// 68 is the 4-byte attribute header plus the 64-byte name; nla_len counts the header too.
	ASSERT_EQ(skb->len, 68u);
	auto *nla = (struct nlattr *)skb->data;
	EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_COMPRESS);
	EXPECT_EQ(nla->nla_len, 68);
	char want[64] = "scomp";
	EXPECT_EQ(memcmp(nla + 1, want, sizeof(want)), 0) << "the name, zero-padded to 64 bytes";

	// acomp's report is the same record with its own name.
	ASSERT_EQ(crypto_acomp_type.report(skb, scomp), 0);
	// 68 is already a multiple of 4, so no padding follows the first attribute and the second
	// starts right there.
	auto *second = (struct nlattr *)(skb->data + 68);
	EXPECT_EQ(second->nla_len, 68);
	EXPECT_STREQ((const char *)(second + 1), "acomp");
	kfree_skb(skb);

	// Room for the attribute and no more, then one byte less: the message is full.
	for (unsigned int room : {68u, 67u}) {
		skb = alloc_skb(256, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		// Uses up the tail until exactly room bytes are left. The amount is worked out from
		// skb_tailroom() because the buffer may be larger than the size asked for.
		skb_put(skb, skb_tailroom(skb) - room);
		EXPECT_EQ(scomp->type->report(skb, scomp), room == 68 ? 0 : -EMSGSIZE) << room;
		kfree_skb(skb);
	}

	crypto_mod_put(scomp);
	crypto_lzo_stop();
}

TEST_F(proc_crypto, hash_types_lines_and_reports)
{
	ASSERT_EQ(crypto_ghash_start(), 0);
	static struct ahash_alg native;
	// The static object is cleared first, so nothing a previous registration left in it survives a
	// repeated run.
	native = {};
	native.init = native.update = native.final = native.digest = [](struct ahash_request *) { return 0; };
	native.statesize = 4;
	native.digestsize = 20;
	native.base.blocksize = 64;
	// This flag yields "async : yes"; the skcipher and aead tests below show "no".
	native.base.flags = CRYPTO_ALG_ASYNC;
	strscpy(native.base.name, "tah", sizeof(native.base.name));
	strscpy(native.base.driver_name, "tah-async", sizeof(native.base.driver_name));
	ASSERT_EQ(crypto_register_ahash(&native), 0);

	std::string text = render();
	EXPECT_EQ(block(text, "ghash-generic"), head("ghash", "ghash-generic", "kernel", 100, 1) +
							"type         : shash\nblocksize    : 16\n"
							"digestsize   : 16\n\n");
	EXPECT_EQ(block(text, "tah-async"), head("tah", "tah-async", "kernel", 0, 1) +
						    "type         : ahash\nasync        : yes\n"
						    "blocksize    : 64\ndigestsize   : 20\n\n");

	// One attribute of kind 3: the type's name padded to 64 bytes, then
	// the block and digest sizes.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	struct crypto_alg *ghash = crypto_alg_mod_lookup("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(ghash));
	ASSERT_EQ(ghash->type->report(skb, ghash), 0);
	// The test never sets base.type; crypto_register_ahash() filled it in.
	ASSERT_EQ(native.base.type->report(skb, &native.base), 0);
	// Each attribute is 4 bytes of header, 64 of name and two 4-byte sizes: 76. The second one
	// therefore starts at offset 76.
	ASSERT_EQ(skb->len, 2 * 76u);
	const char *names[] = {"shash", "ahash"};
	const u32 sizes[][2] = {{16, 16}, {64, 20}};
	for (int i = 0; i < 2; i++) {
		auto *nla = (struct nlattr *)(skb->data + 76 * i);
		EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_HASH);
		EXPECT_EQ(nla->nla_len, 76);
		// Zeroed first, because the whole struct is compared, including the bytes behind the
		// name's end.
		struct crypto_hash_report want = {};
		strscpy(want.type, names[i], sizeof(want.type));
		want.blocksize = sizes[i][0];
		want.digestsize = sizes[i][1];
		EXPECT_EQ(memcmp(nla + 1, &want, sizeof(want)), 0) << names[i];
	}
	kfree_skb(skb);
	crypto_mod_put(ghash);
	crypto_unregister_ahash(&native);
	crypto_ghash_stop();
}

TEST_F(proc_crypto, skcipher_type_lines_and_report)
{
	ASSERT_EQ(crypto_null_start(), 0);
	std::string text = render();
	EXPECT_EQ(block(text, "ecb-cipher_null"), head("ecb(cipher_null)", "ecb-cipher_null", "kernel", 100, 1) +
							  "type         : skcipher\nasync        : no\n"
							  "blocksize    : 1\nmin keysize  : 0\nmax keysize  : 0\n"
							  "ivsize       : 0\nchunksize    : 1\nwalksize     : 1\n\n");

	// One attribute of kind 4: "skcipher" and "<none>" padded to 64 bytes
	// each, then block size, key limits and IV size.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	struct crypto_alg *alg = crypto_alg_mod_lookup("ecb(cipher_null)", 0, 0);
	ASSERT_FALSE(IS_ERR(alg));
	ASSERT_EQ(alg->type->report(skb, alg), 0);
	// 4 bytes of header, two 64-byte names and four 4-byte numbers: 4 + 128 + 16 = 148. The chunk
	// and walk sizes appear in the listing but not here.
	ASSERT_EQ(skb->len, 148u);
	auto *nla = (struct nlattr *)skb->data;
	EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_SKCIPHER);
	EXPECT_EQ(nla->nla_len, 148);
	struct crypto_skcipher_report want = {};
	strscpy(want.type, "skcipher", sizeof(want.type));
	strscpy(want.geniv, "<none>", sizeof(want.geniv));
	// The key limits and IV size stay 0 from the initialiser, matching the zeros in the listing
	// above.
	want.blocksize = 1;
	EXPECT_EQ(memcmp(nla + 1, &want, sizeof(want)), 0);
	kfree_skb(skb);
	crypto_mod_put(alg);
	crypto_null_stop();
}

namespace {

int tproc_aead_setkey(struct crypto_aead *, const u8 *, unsigned int) { return 0; }
int tproc_aead_crypt(struct aead_request *) { return 0; }

TEST_F(proc_crypto, aead_type_lines_and_report)
{
	// Lives on the stack while the algorithm list points at it, so it has to be unregistered
	// before the test returns.
	struct aead_alg alg = {};
	alg.setkey = tproc_aead_setkey;
	alg.encrypt = alg.decrypt = tproc_aead_crypt;
	alg.ivsize = 12;
	alg.maxauthsize = 16;
	alg.base.blocksize = 1;
	alg.base.priority = 300;
	strscpy(alg.base.name, "tproc", sizeof(alg.base.name));
	strscpy(alg.base.driver_name, "tproc-aead", sizeof(alg.base.driver_name));
	ASSERT_EQ(crypto_register_aead(&alg), 0);
	ktest_run_tasks();
	EXPECT_EQ(block(render(), "tproc-aead"), head("tproc", "tproc-aead", "kernel", 300, 1) +
						     "type         : aead\nasync        : no\nblocksize    : 1\n"
						     "ivsize       : 12\nmaxauthsize  : 16\ngeniv        : <none>\n\n");

	// One attribute of kind 5: "aead" and "<none>" padded to 64 bytes, then
	// block size, largest tag and IV size.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(alg.base.type->report(skb, &alg.base), 0);
	// One number fewer than the skcipher report, as an aead reports no key limits: 4 + 128 + 12 =
	// 144.
	ASSERT_EQ(skb->len, 144u);
	auto *nla = (struct nlattr *)skb->data;
	EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_AEAD);
	EXPECT_EQ(nla->nla_len, 144);
	struct crypto_aead_report want = {};
	strscpy(want.type, "aead", sizeof(want.type));
	strscpy(want.geniv, "<none>", sizeof(want.geniv));
	want.blocksize = 1;
	want.maxauthsize = 16;
	want.ivsize = 12;
	EXPECT_EQ(memcmp(nla + 1, &want, sizeof(want)), 0);
	kfree_skb(skb);
	crypto_unregister_aead(&alg);
}

} // namespace

TEST_F(proc_crypto, akcipher_and_rng_types_lines_and_reports)
{
	ASSERT_EQ(crypto_rsa_start(), 0);
	static struct rng_alg rng;
	rng = {};
	rng.seedsize = 48;
	strscpy(rng.base.name, "stdrng", sizeof(rng.base.name));
	strscpy(rng.base.driver_name, "tst-rng", sizeof(rng.base.driver_name));
	rng.base.priority = 7;
	ASSERT_EQ(crypto_register_rng(&rng), 0);
	std::string text = render();
	EXPECT_EQ(block(text, "rsa-generic"), head("rsa", "rsa-generic", "kernel", 100, 1) + "type         : akcipher\n\n");
	EXPECT_EQ(block(text, "tst-rng"),
		  head("stdrng", "tst-rng", "kernel", 7, 1) + "type         : rng\nseedsize     : 48\n\n");

	// Kind 9: "akcipher" padded to 64 bytes; kind 7: "rng" (64), seed size.
	struct crypto_alg *rsa = crypto_alg_mod_lookup("rsa", 0, 0);
	ASSERT_FALSE(IS_ERR(rsa));
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(rsa->type->report(skb, rsa), 0);
	ASSERT_EQ(rng.base.type->report(skb, &rng.base), 0);
	// The akcipher attribute carries just the name, 4 + 64 = 68; the rng one adds a 4-byte seed
	// size, 72. Both go into one buffer, so the rng attribute is read at offset 68.
	ASSERT_EQ(skb->len, 68u + 72u);
	auto *nla = (struct nlattr *)skb->data;
	EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_AKCIPHER);
	EXPECT_EQ(nla->nla_len, 68);
	struct crypto_akcipher_report ak = {};
	strscpy(ak.type, "akcipher", sizeof(ak.type));
	EXPECT_EQ(memcmp(nla + 1, &ak, sizeof(ak)), 0);
	nla = (struct nlattr *)(skb->data + 68);
	EXPECT_EQ(nla->nla_type, CRYPTO_REPORT_RNG);
	EXPECT_EQ(nla->nla_len, 72);
	struct crypto_rng_report want = {};
	strscpy(want.type, "rng", sizeof(want.type));
	want.seedsize = 48;
	EXPECT_EQ(memcmp(nla + 1, &want, sizeof(want)), 0);
	kfree_skb(skb);
	// The lookup's reference is given back before crypto_rsa_stop() unregisters the algorithm.
	crypto_mod_put(rsa);
	crypto_unregister_rng(&rng);
	crypto_rsa_stop();
}
