// Key-derived values: the token and initial data sequence number of a key,
// and the HMAC-SHA256 keyed with both sides' keys that authenticates joins
// and address announcements.
#include "protocol.h"

#include <crypto/sha2.h>
#include <zelvo/unaligned.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

void mptcp_key_digest(u64 key, u32 *token, u64 *idsn)
{
	u8 input[8], digest[SHA256_DIGEST_SIZE];

	put_unaligned_be64(key, input);
	sha256(input, sizeof(input), digest);
	if (token)
		*token = get_unaligned_be32(digest);
	if (idsn)
		*idsn = get_unaligned_be64(digest + 24);
}

void mptcp_hmac_sha256(u64 key1, u64 key2, const u8 *msg, int len, u8 hmac[SHA256_DIGEST_SIZE])
{
	u8 input[SHA256_BLOCK_SIZE + SHA256_DIGEST_SIZE];
	u8 key_input[16];
	struct sha256_state state;

	// Callers hash at most two nonces or an address; more is a caller's fault.
	if (WARN_ON_ONCE(len > SHA256_DIGEST_SIZE))
		len = SHA256_DIGEST_SIZE;

	put_unaligned_be64(key1, key_input);
	put_unaligned_be64(key2, key_input + 8);

	// Inner hash: the padded key XOR 0x36, then the message.
	memset(input, 0x36, SHA256_BLOCK_SIZE);
	for (unsigned int i = 0; i < sizeof(key_input); i++)
		input[i] ^= key_input[i];
	memcpy(input + SHA256_BLOCK_SIZE, msg, (size_t)len);
	sha256(input, SHA256_BLOCK_SIZE + (unsigned int)len, hmac);

	// Outer hash: the padded key XOR 0x5c, then the inner digest.
	memset(input, 0x5c, SHA256_BLOCK_SIZE);
	for (unsigned int i = 0; i < sizeof(key_input); i++)
		input[i] ^= key_input[i];
	memcpy(input + SHA256_BLOCK_SIZE, hmac, SHA256_DIGEST_SIZE);
	sha256_init(&state);
	sha256_update(&state, input, sizeof(input));
	sha256_final(&state, hmac);
}

u64 mptcp_add_addr_hmac(u64 key1, u64 key2, const struct mptcp_addr_info *addr)
{
	u8 hmac[SHA256_DIGEST_SIZE];
	u8 msg[19];
	int i = 1;

	msg[0] = addr->id;
	if (addr->family == AF_INET) {
		memcpy(&msg[i], &addr->addr.s_addr, 4);
		i += 4;
	} else if (addr->family == AF_INET6) {
		memcpy(&msg[i], &addr->addr6, 16);
		i += 16;
	}
	memcpy(&msg[i], &addr->port, 2);
	i += 2;
	mptcp_hmac_sha256(key1, key2, msg, i, hmac);
	return get_unaligned_be64(&hmac[SHA256_DIGEST_SIZE - 8]);
}
