/* Route encapsulation kinds as user space names them in route messages. */
#pragma once

#define LWTUNNEL_UAPI_ENCAP_SEG6 5
#define LWTUNNEL_UAPI_ENCAP_SEG6_LOCAL 7
