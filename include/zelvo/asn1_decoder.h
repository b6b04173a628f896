/*
 * The ASN.1 BER decoder (lib/asn1_decoder.cpp): walks BER-encoded data
 * under a compiled grammar and hands matched elements to its actions.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/asn1_ber_bytecode.h>

/*
 * An action gets the caller's context, the element's header length (tag
 * and length bytes), its tag (0 at the end of a constructed element) and
 * its value; a negative result stops the decoder with that result.
 */
typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

/* A compiled grammar. */
struct asn1_decoder {
	const unsigned char *machine;
	size_t machlen;
	const asn1_action_t *actions;
};

/*
 * 0 when the program completes; -EMSGSIZE for data over 65535 bytes, an
 * action's negative result, or -EBADMSG.
 */
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
		     size_t datalen);
