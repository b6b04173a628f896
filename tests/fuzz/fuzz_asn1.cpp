// The ASN.1 BER decoder over untrusted data, under the grammars of the RSA
// key parsers (SubjectPublicKeyInfo, RSAPublicKey, RSAPrivateKey), a
// grammar of repetitions, sets and optional elements, and programs taken
// from the input itself. Every action reads every byte it is handed.
//
// Invariants: the result is 0, -EBADMSG, -EMSGSIZE (and only for data over
// 65535 bytes) or exactly what an action returned; every value an action
// sees lies inside the data, behind a header of at most 4 bytes (the one
// exception the decoder defines: a constructed element of indefinite
// length matched as constructed, whose length is given as 0x80).
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "fuzz.h"

#include <zelvo/asn1_decoder.h>
#include <zelvo/errno.h>

namespace {

struct Context {
	const uint8_t *data;
	size_t len;
	unsigned int sum;
	int stop_with;
	bool stopped;
};

template <int N>
int action(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	Context *c = (Context *)context;
	const uint8_t *v = (const uint8_t *)value;
	bool indefinite_cons = (tag & 0x20) && vlen == 0x80;

	fuzz_check(v >= c->data && v <= c->data + c->len, "value outside the data");
	// (BER_OP_ACT before any match sees the start of the data.)
	fuzz_check(hdrlen <= 4, "header length %zu", hdrlen);
	if (!indefinite_cons)
		fuzz_check(vlen <= (size_t)(c->data + c->len - v), "value of %zu bytes past the data", vlen);
	size_t n = indefinite_cons ? std::min(vlen, (size_t)(c->data + c->len - v)) : vlen;
	for (size_t i = 0; i < n; i++)
		c->sum += v[i];
	// Action 3 stops the walk when its value starts with 0xff.
	if (N == 3 && n && v[0] == 0xff) {
		c->stopped = true;
		return c->stop_with;
	}
	return 0;
}

// Grammars index their actions with a byte: a program taken from the input
// may name any, so the table has all 256 (the four actions, repeated).
template <size_t... I> constexpr std::array<asn1_action_t, sizeof...(I)> make_actions(std::index_sequence<I...>)
{
	return {action<(int)(I % 4)>...};
}
const std::array<asn1_action_t, 256> actions = make_actions(std::make_index_sequence<256>());

// SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }
const unsigned char spki[] = {
	BER_OP_MATCH, 0x30,
	BER_OP_MATCH_JUMP, 0x30, 10,
	BER_OP_MATCH_ACT, 0x03, 2,
	BER_OP_END_SEQ,
	BER_OP_COMPLETE,
	BER_OP_MATCH_ACT, 0x06, 0,
	BER_OP_MATCH_ANY_ACT_OR_SKIP, 1,
	BER_OP_END_SEQ,
	BER_OP_RETURN,
};

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
const unsigned char rsa_pub[] = {
	BER_OP_MATCH, 0x30,
	BER_OP_MATCH_ACT, 0x02, 0,
	BER_OP_MATCH_ACT, 0x02, 1,
	BER_OP_END_SEQ_ACT, 2,
	BER_OP_COMPLETE,
};

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv INTEGER }
const unsigned char rsa_priv[] = {
	BER_OP_MATCH, 0x30,
	BER_OP_MATCH, 0x02,
	BER_OP_MATCH_ACT, 0x02, 0,
	BER_OP_MATCH_ACT, 0x02, 1,
	BER_OP_MATCH_ACT, 0x02, 2,
	BER_OP_MATCH_ACT, 0x02, 3,
	BER_OP_MATCH_ACT, 0x02, 3,
	BER_OP_MATCH_ACT, 0x02, 1,
	BER_OP_MATCH_ACT, 0x02, 1,
	BER_OP_MATCH_ACT, 0x02, 0,
	BER_OP_END_SEQ,
	BER_OP_COMPLETE,
};

// SEQUENCE OF (SET { [0] OPTIONAL, INTEGER or OCTET STRING, ANY OPTIONAL }),
// then anything at all.
const unsigned char repeats[] = {
	BER_OP_MATCH, 0x30,                        // 0
	BER_OP_MATCH_JUMP_OR_SKIP, 0x31, 13,       // 2: a set, in the subprogram
	BER_OP_COND_MATCH_ANY_ACT_OR_SKIP, 1,      // 5: or any element
	BER_OP_END_SEQ_OF_ACT, 2, 2,               // 7
	BER_OP_MATCH_ANY_ACT_OR_SKIP, 3,           // 10
	BER_OP_COMPLETE,                           // 12
	BER_OP_MATCH_ACT_OR_SKIP, 0xa0, 0,         // 13
	BER_OP_MATCH_ACT_OR_SKIP, 0x02, 1,         // 16
	BER_OP_COND_MATCH_ACT_OR_SKIP, 0x04, 1,    // 19
	BER_OP_COND_FAIL,                          // 22
	BER_OP_MATCH_ANY_OR_SKIP,                  // 23
	BER_OP_MAYBE_ACT, 3,                       // 24
	BER_OP_END_SET_ACT, 2,                     // 26
	BER_OP_RETURN,                             // 28
};

struct Grammar {
	const unsigned char *machine;
	size_t len;
};
const Grammar grammars[] = {
	{spki, sizeof(spki)}, {rsa_pub, sizeof(rsa_pub)}, {rsa_priv, sizeof(rsa_priv)}, {repeats, sizeof(repeats)}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	// Byte 0: the grammar (bit 7: a program of byte 1's length taken from
	// the input); bits 4-6: what action 3 stops the walk with.
	uint8_t select = data[0];
	std::vector<unsigned char> program;
	const unsigned char *machine;
	size_t machlen;
	data++;
	size--;
	if (select & 0x80) {
		size_t n = std::min((size_t)data[0], size - 1);
		program.assign(data + 1, data + 1 + n);
		data += 1 + n;
		size -= 1 + n;
		// A repetition whose body may match nothing loops for as long as
		// the element has data: a grammar's fault, not the data's. Such
		// programs (any byte that could be a repetition end) are left out.
		for (unsigned char op : program)
			if (op == BER_OP_END_SEQ_OF || op == BER_OP_END_SET_OF || op == BER_OP_END_SEQ_OF_ACT ||
			    op == BER_OP_END_SET_OF_ACT)
				return 0;
		machine = program.data();
		machlen = program.size();
	} else {
		const Grammar &g = grammars[(select & 0x0f) % ARRAY_SIZE(grammars)];
		machine = g.machine;
		machlen = g.len;
	}
	// Exactly sized copies of the program and the data.
	fuzz::Bytes prog(machine, machlen), in(data, size);
	struct asn1_decoder dec = {prog.data(), prog.len, actions.data()};
	static const int stops[] = {-1, -5, -12, -22, -74, -90, -1000, -32768};
	Context c = {in.data(), in.len, 0, stops[(select >> 4) & 7], false};

	int rc = asn1_ber_decoder(&dec, &c, in.data(), in.len);
	if (in.len > 65535)
		fuzz_check(rc == -EMSGSIZE, "%zu bytes gave %d", in.len, rc);
	else if (c.stopped)
		fuzz_check(rc == c.stop_with, "an action's %d came back as %d", c.stop_with, rc);
	else
		fuzz_check(rc == 0 || rc == -EBADMSG, "result %d", rc);
	return 0;
}
