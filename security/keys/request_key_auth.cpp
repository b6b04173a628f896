// Authorisation keys: the right to instantiate one key under construction.
#include <zelvo/key.h>

// Never in the registry: programs cannot name it.
struct key_type auth_key_type = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.flags = 0,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = nullptr,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = nullptr,
	.destroy = nullptr,
	.describe = nullptr,
	.read = nullptr,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};
static_assert(sizeof(struct request_key_auth) == 40);
