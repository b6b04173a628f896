// ASN.1 BER decoder: an RSA public key made by OpenSSL decoded with
// hand-written grammars for SubjectPublicKeyInfo and RSAPublicKey (and the
// key then used for a raw RSA encryption that OpenSSL also made), the
// decoder's edge cases, and a bounded fuzz loop over mutated keys whose
// actions read every byte they are handed.
#include <algorithm>
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/asn1_decoder.h>
#include <zelvo/mpi.h>
#include <zelvo/errno.h>

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &s)
{
	bytes b;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
	return b;
}

std::string tohex(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// openssl genrsa -out rsa.pem 2048; openssl rsa -in rsa.pem -pubout -outform DER
const char rsa_pub_der[] =
	"30820122300d06092a864886f70d01010105000382010f003082010a0282010100d3f652189d20e168af4b98c7d1babf"
	"41964fd79472601fddb0e6ccb35307ce0984a623e8313c7c5c0b9e14b3abbc7d33bf085ed3177fc8f85b554143bd7fc1"
	"696cd6e0d4f189e3d5c80ca4f2af022dd0108ba3bd841b0b89100516209c56d7c1d74985deb86b250bc16215d787bb7a"
	"f53e6aa634ee9d1cfbb37818f8949e64acf0c0427c7e08d321a6f5514f4d049339880875d823b784daa66a5f539efba7"
	"0f8b6ce9d6a2cbe1c10d904809c45c0b41d9f8196843a19c3fdc7ebadf93f90c5ac73bf5084ab417cf39ea32fd0872a1"
	"6140f2fdb8f475df44450cd102fd89c81b7a9476f464deb546f962785ba417385da13f3d77ac98ac25c1fe489ff4a4e7"
	"c50203010001";
// openssl rsa -pubin -inform DER -modulus -noout
const char rsa_modulus[] =
	"d3f652189d20e168af4b98c7d1babf41964fd79472601fddb0e6ccb35307ce0984a623e8313c7c5c0b9e14b3abbc7d33"
	"bf085ed3177fc8f85b554143bd7fc1696cd6e0d4f189e3d5c80ca4f2af022dd0108ba3bd841b0b89100516209c56d7c1"
	"d74985deb86b250bc16215d787bb7af53e6aa634ee9d1cfbb37818f8949e64acf0c0427c7e08d321a6f5514f4d049339"
	"880875d823b784daa66a5f539efba70f8b6ce9d6a2cbe1c10d904809c45c0b41d9f8196843a19c3fdc7ebadf93f90c5a"
	"c73bf5084ab417cf39ea32fd0872a16140f2fdb8f475df44450cd102fd89c81b7a9476f464deb546f962785ba417385d"
	"a13f3d77ac98ac25c1fe489ff4a4e7c5";
// A message and its encryption without padding:
// openssl pkeyutl -encrypt -pubin -inkey rsa_pub.der -keyform DER -pkeyopt rsa_padding_mode:none
const char rsa_message[] =
	"0036f790b45925e40b36099f32a9535d16db7224dc29ab244f8ad0ec4b3be2a7585eb6eb1ba02011c25cca9b8c43f390"
	"ae52442ebffd1a00f51944173fa8ad9a77d28bbb076a94fa7f53fccf30fefcd5001d13ec497e7a4c5d5127ba7aa4da98"
	"c125e18d5ce233d90d6fcb7b831a61ebdae075411c00518e977fd99faeebe9f9fe790baafdcb43e53c31b4890af4cccf"
	"954908d39e0b8b1f1b4c8f561e0e9e6791107e777dc8260407976e0c9720672b4a2b26d8a944ab77321581db04bb28b2"
	"7e64a3b4fd22003d2596d275ca135e4ee39a3a64a726345b075276a881de70d89afe1f82902b714967c1599cf3fe258e"
	"16b3c04ad5edd6faa01b9a35971e8120";
const char rsa_ciphertext[] =
	"97de20fa7cd3919196d392103291caa739a7520a7f15a13e9df0f2f7a80f4980bdcc33c7071de9b6b7a4551a78449b00"
	"f4e360fc116d8ca842da6cd1c3bee6e96d7e8123830d084ae2d07747fbb17b8ee8f227562b5d6427e9061746fc096f96"
	"f5db7badb52f9285909337e10e5cb90c5ceecc43b4e49745b63dd236dce1923da2b11803528b58daf239caccfea7c18d"
	"3e25ff09cf552eb87d4980dead77dcec266f8ba2f621870eddd0e545a399c23f9659c156f5d401f21fd454b6da246f7f"
	"c84cea551368d93e08988566bda11ccc5a45d77f1a0c0247ee806240ca165a2883bd45796100e56a42b09d4842b18484"
	"f5ee3b13e5197a8fed7dab905d0b2156";

/*
 * What the actions saw. Every action checks that its value lies inside
 * the data and reads all of it, so that a value reaching past the input
 * shows as an ASan report.
 */
struct Record {
	const uint8_t *data = nullptr;
	size_t datalen = 0;
	std::vector<std::tuple<int, size_t, unsigned char, bytes>> calls; // action, hdrlen, tag, value
	int fail_with = 0;
	bool out_of_bounds = false;
};

template <int N>
int record_action(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	Record *r = (Record *)context;
	const uint8_t *v = (const uint8_t *)value;
	if (v < r->data || v > r->data + r->datalen || vlen > (size_t)(r->data + r->datalen - v))
		r->out_of_bounds = true;
	r->calls.emplace_back(N, hdrlen, tag, bytes(v, v + vlen));
	return N == 7 ? r->fail_with : 0;
}

const asn1_action_t actions[] = {
	record_action<0>, record_action<1>, record_action<2>, record_action<3>,
	record_action<4>, record_action<5>, record_action<6>, record_action<7>,
};

/* Runs the program over a heap copy of exactly the data's size. */
int decode(const bytes &machine, const bytes &data, Record *rec)
{
	struct asn1_decoder dec = { machine.data(), machine.size(), actions };
	std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
	std::copy(data.begin(), data.end(), copy.get());
	rec->data = copy.get();
	rec->datalen = data.size();
	int r = asn1_ber_decoder(&dec, rec, copy.get(), data.size());
	rec->data = nullptr;
	return r;
}

enum { ACT_OID = 0, ACT_PARAMS = 1, ACT_KEY = 2, ACT_N = 3, ACT_E = 4, ACT_SEQ = 5 };

// SubjectPublicKeyInfo ::= SEQUENCE {
//	algorithm AlgorithmIdentifier,
//	subjectPublicKey BIT STRING }
// AlgorithmIdentifier ::= SEQUENCE {
//	algorithm OBJECT IDENTIFIER,
//	parameters ANY OPTIONAL }
const bytes spki_machine = {
	BER_OP_MATCH, 0x30,                      // 0: SubjectPublicKeyInfo
	BER_OP_MATCH_JUMP, 0x30, 10,             // 2: algorithm, in the subprogram at 10
	BER_OP_MATCH_ACT, 0x03, ACT_KEY,         // 5: subjectPublicKey
	BER_OP_END_SEQ,                          // 8
	BER_OP_COMPLETE,                         // 9
	BER_OP_MATCH_ACT, 0x06, ACT_OID,         // 10: algorithm
	BER_OP_MATCH_ANY_ACT_OR_SKIP, ACT_PARAMS, // 13: parameters
	BER_OP_END_SEQ,                          // 15
	BER_OP_RETURN,                           // 16
};

// RSAPublicKey ::= SEQUENCE {
//	modulus INTEGER,
//	publicExponent INTEGER }
const bytes rsa_machine = {
	BER_OP_MATCH, 0x30,              // 0
	BER_OP_MATCH_ACT, 0x02, ACT_N,   // 2
	BER_OP_MATCH_ACT, 0x02, ACT_E,   // 5
	BER_OP_END_SEQ_ACT, ACT_SEQ,     // 8
	BER_OP_COMPLETE,                 // 10
};

class Asn1 : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(mpi_constants_init(), 0);
	}
};

TEST_F(Asn1, decodes_an_openssl_rsa_public_key)
{
	bytes der = unhex(rsa_pub_der);
	Record spki;
	ASSERT_EQ(decode(spki_machine, der, &spki), 0);
	EXPECT_FALSE(spki.out_of_bounds);
	ASSERT_EQ(spki.calls.size(), 3u);
	auto &[a0, h0, t0, oid] = spki.calls[0];
	EXPECT_EQ(a0, ACT_OID);
	EXPECT_EQ(t0, 0x06);
	EXPECT_EQ(h0, 2u);
	EXPECT_EQ(tohex(oid.data(), oid.size()), "2a864886f70d010101"); // rsaEncryption
	auto &[a1, h1, t1, params] = spki.calls[1];
	EXPECT_EQ(a1, ACT_PARAMS);
	EXPECT_EQ(t1, 0x05); // NULL
	EXPECT_TRUE(params.empty());
	auto &[a2, h2, t2, key] = spki.calls[2];
	EXPECT_EQ(a2, ACT_KEY);
	EXPECT_EQ(t2, 0x03);
	EXPECT_EQ(h2, 4u);
	ASSERT_EQ(key.size(), 271u);
	EXPECT_EQ(key[0], 0); // no unused bits

	// The bit string holds the RSAPublicKey.
	Record rsa;
	ASSERT_EQ(decode(rsa_machine, bytes(key.begin() + 1, key.end()), &rsa), 0);
	EXPECT_FALSE(rsa.out_of_bounds);
	ASSERT_EQ(rsa.calls.size(), 3u);
	bytes n = std::get<3>(rsa.calls[0]), e = std::get<3>(rsa.calls[1]);
	EXPECT_EQ(std::get<1>(rsa.calls[0]), 4u);
	EXPECT_EQ(tohex(n.data(), n.size()), "00" + std::string(rsa_modulus));
	EXPECT_EQ(tohex(e.data(), e.size()), "010001");
	// The end action sees the whole sequence value, tag 0.
	EXPECT_EQ(std::get<0>(rsa.calls[2]), ACT_SEQ);
	EXPECT_EQ(std::get<2>(rsa.calls[2]), 0);
	EXPECT_EQ(std::get<3>(rsa.calls[2]).size(), 266u);

	// The decoded key encrypts as OpenSSL did.
	bytes m = unhex(rsa_message), c = unhex(rsa_ciphertext);
	struct mpi *mn = mpi_read_raw_data(n.data(), n.size()), *me = mpi_read_raw_data(e.data(), e.size());
	struct mpi *mm = mpi_read_raw_data(m.data(), m.size()), *mc = mpi_alloc(0);
	ASSERT_EQ(mpi_powm(mc, mm, me, mn), 0);
	bytes out(256);
	unsigned int len;
	ASSERT_EQ(mpi_read_buffer(mc, out.data(), out.size(), &len, nullptr), 0);
	EXPECT_EQ(tohex(out.data(), len), rsa_ciphertext);
	mpi_free(mn);
	mpi_free(me);
	mpi_free(mm);
	mpi_free(mc);
}

TEST_F(Asn1, size_limits_and_program_bounds)
{
	Record r;
	KlogCapture log;
	// Too much data is refused before the program is looked at.
	EXPECT_EQ(decode({ 0x06 }, bytes(65536, 0), &r), -EMSGSIZE);
	EXPECT_EQ(decode({}, { 0x05, 0x00 }, &r), -EBADMSG);
	// A first instruction longer than the program.
	EXPECT_EQ(decode({ BER_OP_MATCH_ACT, 0x05 }, { 0x05, 0x00 }, &r), -EBADMSG);
	// Running off the end of the program.
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x05 }, { 0x05, 0x00 }, &r), -EBADMSG);
	EXPECT_TRUE(log.texts().empty());
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x05, 0x06 }, { 0x05, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode({ 0x29 }, { 0x05, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{ "ASN.1 decoder error: Found reserved opcode (6) pc=2",
							 "ASN.1 decoder error: Found reserved opcode (41) pc=0" }));
	EXPECT_EQ(log.lines()[0].level, 3);
	EXPECT_TRUE(r.calls.empty());
}

TEST_F(Asn1, lengths_in_the_walk_and_in_indefinite_elements)
{
	Record r;
	const bytes any_act = { BER_OP_MATCH_ANY_ACT, 0, BER_OP_COMPLETE };
	// Three length bytes are refused in the main walk...
	EXPECT_EQ(decode(any_act, { 0x04, 0x83, 0x00, 0x00, 0x01, 0xaa }, &r), -EBADMSG);
	EXPECT_EQ(decode(any_act, { 0x04, 0x82, 0x00, 0x01, 0xaa }, &r), 0);
	EXPECT_EQ(std::get<1>(r.calls.back()), 4u);
	// ...but accepted while an indefinite element handled as primitive is
	// measured; its length runs to just past the end-of-contents octets.
	r.calls.clear();
	bytes indef = { 0x30, 0x80, 0x04, 0x83, 0x00, 0x00, 0x02, 'a', 'b', 0x00, 0x00 };
	ASSERT_EQ(decode(any_act, indef, &r), 0);
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_EQ(std::get<3>(r.calls[0]).size(), 9u);
	EXPECT_FALSE(r.out_of_bounds);
	// Nested indefinite elements, a multi-byte tag inside, then a missing end.
	r.calls.clear();
	ASSERT_EQ(decode(any_act, { 0x30, 0x80, 0x3f, 0x81, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00 }, &r), 0);
	EXPECT_EQ(std::get<3>(r.calls[0]).size(), 8u);
	EXPECT_EQ(decode(any_act, { 0x30, 0x80, 0x04, 0x01, 0xaa, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode(any_act, { 0x30, 0x80, 0x04, 0x84, 0, 0, 0, 1, 0xaa, 0, 0 }, &r), -EBADMSG);

	// A multi-byte tag in the walk, an indefinite primitive, a definite
	// length beyond the region.
	EXPECT_EQ(decode(any_act, { 0x1f, 0x01, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode(any_act, { 0x04, 0x80, 0x00, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode(any_act, { 0x04, 0x03, 0x00, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode(any_act, { 0x04 }, &r), -EBADMSG);
}

TEST_F(Asn1, constructed_indefinite_length_values_stay_inside_the_data)
{
	const bytes prog = { BER_OP_MATCH_ACT, 0x30, 0, BER_OP_MATCH_ANY, BER_OP_END_SEQ, BER_OP_ACT, 1,
			     BER_OP_COMPLETE };
	// With room, the value length handed over is 0x80.
	bytes big = { 0x30, 0x80, 0x04, 0x81, 0xa0 };
	big.resize(big.size() + 0xa0, 0x5a);
	big.push_back(0);
	big.push_back(0);
	Record r;
	ASSERT_EQ(decode(prog, big, &r), 0);
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(std::get<3>(r.calls[0]).size(), 0x80u);
	// The element ended: the action after it sees its whole contents.
	EXPECT_EQ(std::get<3>(r.calls[1]).size(), 0xa3u);
	EXPECT_FALSE(r.out_of_bounds);

	// With less data left, never more than what is there.
	r = Record();
	ASSERT_EQ(decode(prog, { 0x30, 0x80, 0x04, 0x01, 0xaa, 0x00, 0x00 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(std::get<3>(r.calls[0]).size(), 5u);
	EXPECT_EQ(std::get<3>(r.calls[1]).size(), 3u);
	EXPECT_FALSE(r.out_of_bounds);
}

TEST_F(Asn1, optional_conditional_and_action_results)
{
	Record r;
	// An optional instruction at the end of its region reads nothing.
	const bytes opt = { BER_OP_MATCH, 0x30, BER_OP_MATCH_ACT_OR_SKIP, 0x02, 0, BER_OP_END_SEQ, BER_OP_COMPLETE };
	EXPECT_EQ(decode(opt, { 0x30, 0x00 }, &r), 0);
	EXPECT_TRUE(r.calls.empty());
	// A conditional instruction after a match is skipped.
	const bytes cond = { BER_OP_MATCH_ACT, 0x02, 0, BER_OP_COND_MATCH_ACT_OR_SKIP, 0x04, 1,
			     BER_OP_MATCH_ACT, 0x04, 2, BER_OP_COMPLETE };
	ASSERT_EQ(decode(cond, { 0x02, 0x01, 0x05, 0x04, 0x01, 0x06 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(std::get<0>(r.calls[1]), 2);
	// After a skipped optional one it runs.
	const bytes alt = { BER_OP_MATCH_ACT_OR_SKIP, 0x02, 0, BER_OP_COND_MATCH_ACT_OR_SKIP, 0x04, 1,
			    BER_OP_COND_FAIL, BER_OP_COMPLETE };
	r.calls.clear();
	ASSERT_EQ(decode(alt, { 0x04, 0x01, 0x06 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_EQ(std::get<0>(r.calls[0]), 1);
	// Neither alternative: the conditional failure.
	EXPECT_EQ(decode(alt, { 0x05, 0x00 }, &r), -EBADMSG);
	// A mandatory mismatch; an expected primitive refuses a constructed tag.
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x02, BER_OP_COMPLETE }, { 0x04, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x04, BER_OP_COMPLETE }, { 0x24, 0x00 }, &r), -EBADMSG);
	// An expected constructed tag accepts the primitive form.
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x24, BER_OP_END_SEQ, BER_OP_COMPLETE }, { 0x04, 0x00 }, &r), 0);

	// An action's negative result stops the walk and is returned.
	r = Record();
	r.fail_with = -5;
	EXPECT_EQ(decode({ BER_OP_MATCH_ACT, 0x02, 7, BER_OP_MATCH_ACT, 0x02, 0, BER_OP_COMPLETE },
			 { 0x02, 0x01, 0x01, 0x02, 0x01, 0x02 }, &r),
		  -5);
	EXPECT_EQ(r.calls.size(), 1u);
}

TEST_F(Asn1, sequences_of_sets_and_stacks)
{
	Record r;
	// A repetition over three elements jumps back twice and calls its
	// action once, after the last, with the whole value and tag 0.
	const bytes seq_of = { BER_OP_MATCH, 0x30, BER_OP_MATCH_ACT, 0x02, 0, BER_OP_END_SEQ_OF_ACT, 2, 1,
			       BER_OP_COMPLETE };
	ASSERT_EQ(decode(seq_of, { 0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 4u);
	EXPECT_EQ(std::get<0>(r.calls[3]), 1);
	EXPECT_EQ(std::get<1>(r.calls[3]), 2u);
	EXPECT_EQ(std::get<2>(r.calls[3]), 0);
	EXPECT_EQ(std::get<3>(r.calls[3]).size(), 9u);
	// The same over an indefinite-length sequence.
	r.calls.clear();
	ASSERT_EQ(decode(seq_of, { 0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 3u);
	EXPECT_EQ(std::get<3>(r.calls[2]).size(), 6u);
	// A sequence whose contents end early or late, or lack the end octets.
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x30, BER_OP_END_SEQ, BER_OP_COMPLETE }, { 0x30, 0x01, 0x05 }, &r),
		  -EBADMSG);
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x30, BER_OP_END_SEQ, BER_OP_COMPLETE }, { 0x30, 0x80, 0x05, 0x00 }, &r),
		  -EBADMSG);
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x30, BER_OP_END_SEQ, BER_OP_COMPLETE }, { 0x30, 0x80, 0x00, 0x01 }, &r),
		  -EBADMSG);
	// A set end needs a match before it.
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x31, BER_OP_MATCH_OR_SKIP, 0x02, BER_OP_END_SET, BER_OP_COMPLETE },
			 { 0x31, 0x00 }, &r),
		  0);
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x31, BER_OP_MATCH_OR_SKIP, 0x02, BER_OP_END_SET, BER_OP_COMPLETE },
			 { 0x31, 0x02, 0x05, 0x00 }, &r),
		  -EBADMSG);

	KlogCapture log;
	EXPECT_EQ(decode({ BER_OP_MATCH, 0x30, BER_OP_COMPLETE }, { 0x30, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(log.texts(), std::vector<std::string>{ "ASN.1 decoder error: Stacks not empty at completion (0, 1)" });
	EXPECT_EQ(decode({ BER_OP_END_SEQ, BER_OP_COMPLETE }, { 0x30, 0x00 }, &r), -EBADMSG);
	EXPECT_EQ(decode({ BER_OP_RETURN }, { 0x30, 0x00 }, &r), -EBADMSG);

	// Ten nested constructed elements fit the stack, eleven do not.
	auto nested = [](int depth) {
		bytes d;
		for (int i = 0; i < depth; i++) {
			d.insert(d.begin(), (uint8_t)d.size());
			d.insert(d.begin(), 0x30);
		}
		return d;
	};
	// A recursive grammar: each level calls itself for the next one.
	const bytes rec = { BER_OP_MATCH_JUMP, 0x30, 4, BER_OP_COMPLETE, BER_OP_MATCH_JUMP_OR_SKIP, 0x30, 4,
			    BER_OP_END_SEQ, BER_OP_RETURN };
	EXPECT_EQ(decode(rec, nested(9), &r), 0);
	EXPECT_EQ(decode(rec, nested(10), &r), 0);
	EXPECT_EQ(decode(rec, nested(11), &r), -EBADMSG);
}

TEST_F(Asn1, returns_beyond_offset_255)
{
	// The subprogram sits low; the call to it at offset 253 returns to 256.
	bytes prog = { BER_OP_MATCH, 0x30,                // 0
		       BER_OP_MATCH_ACT, 0x02, 0,         // 2
		       BER_OP_END_SEQ_OF, 12,             // 5: data left: on to 12
		       BER_OP_MATCH_ACT, 0x02, 1,         // 7: the subprogram
		       BER_OP_END_SEQ,                    // 10
		       BER_OP_RETURN };                   // 11
	while (prog.size() < 253)
		prog.push_back(BER_OP_COND_MATCH_ANY_OR_SKIP); // skipped after a match
	prog.insert(prog.end(), { BER_OP_MATCH_JUMP, 0x30, 7, // 253
				  BER_OP_END_SEQ,             // 256
				  BER_OP_COMPLETE });
	ASSERT_EQ(prog[256], BER_OP_END_SEQ);
	Record r;
	ASSERT_EQ(decode(prog, { 0x30, 0x08, 0x02, 0x01, 0x11, 0x30, 0x03, 0x02, 0x01, 0x22 }, &r), 0);
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(std::get<3>(r.calls[0]), bytes{ 0x11 });
	EXPECT_EQ(std::get<3>(r.calls[1]), bytes{ 0x22 });
}

/* Structure-aware mutations: flips, length and tag bytes, cuts, inserts. */
bytes mutate(std::mt19937 &rng, bytes d)
{
	static const uint8_t special[] = { 0x00, 0x01, 0x02, 0x03, 0x05, 0x1f, 0x20, 0x30, 0x31,
					   0x7f, 0x80, 0x81, 0x82, 0x83, 0x84, 0xff };
	int n = 1 + rng() % 4;
	for (int i = 0; i < n && !d.empty(); i++) {
		size_t pos = rng() % d.size();
		switch (rng() % 6) {
		case 0: d[pos] ^= 1u << (rng() % 8); break;
		case 1: d[pos] = special[rng() % sizeof(special)]; break;
		case 2: d.resize(pos); break;
		case 3: d.insert(d.begin() + pos, special[rng() % sizeof(special)]); break;
		case 4: d.erase(d.begin() + pos); break;
		default: d[pos] = rng(); break;
		}
	}
	return d;
}

TEST_F(Asn1, fuzzed_keys_never_hand_out_bytes_beyond_the_input)
{
	bytes der = unhex(rsa_pub_der);
	bytes inner(der.begin() + 24, der.end());
	// Further grammars: indefinite lengths, sets, alternatives, repetition.
	const bytes generic = { BER_OP_MATCH_ACT, 0x30, 0,           // 0
				BER_OP_MATCH_ANY_ACT_OR_SKIP, 1,         // 3
				BER_OP_COND_MATCH_JUMP_OR_SKIP, 0x30, 20, // 5
				BER_OP_MATCH_ACT_OR_SKIP, 0x03, 2,       // 8
				BER_OP_MAYBE_ACT, 3,                     // 11
				BER_OP_END_SEQ_OF_ACT, 3, 4,             // 13
				BER_OP_ACT, 5,                           // 16
				BER_OP_COMPLETE,                         // 18
				BER_OP_COMPLETE,                         // 19
				BER_OP_MATCH_ANY_ACT, 6,                 // 20
				BER_OP_END_SET_OF, 20,                   // 22
				BER_OP_RETURN };                         // 24
	const bytes any_all = { BER_OP_MATCH_ANY_ACT, 0, BER_OP_MATCH_ANY_ACT_OR_SKIP, 1, BER_OP_COMPLETE };
	const bytes *programs[] = { &spki_machine, &rsa_machine, &generic, &any_all };

	std::mt19937 rng(7);
	int accepted = 0, calls = 0;
	for (int i = 0; i < 20000; i++) {
		const bytes &base = (i & 1) ? der : inner;
		bytes d = mutate(rng, base);
		if (i % 5 == 0) {
			// Make an indefinite-length element somewhere.
			for (size_t k = 0; k + 1 < d.size(); k++)
				if ((d[k] & 0x20) && (rng() % 3 == 0)) {
					d[k + 1] = 0x80;
					break;
				}
		}
		for (const bytes *prog : programs) {
			Record r;
			int ret = decode(*prog, d, &r);
			ASSERT_TRUE(ret == 0 || ret == -EBADMSG) << ret;
			ASSERT_FALSE(r.out_of_bounds) << i << " " << tohex(d.data(), d.size());
			accepted += ret == 0;
			calls += r.calls.size();
		}
	}
	// The mutations reach both outcomes.
	EXPECT_GT(accepted, 1000);
	EXPECT_GT(calls, 20000);
}

} // namespace
