// The runtime's socket calls from user mode: every stub with arguments the
// kernel must refuse (no descriptor, no memory, no such call), each result
// printed as the kernel answered; then the records as this processor lays
// them out: a netlink request built by the runtime's helper and addresses
// in their text forms. The test's expected lines follow the kernel as the
// socket calls arrive.
#include <ulib/byteorder.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

static int calls;

static void result(const char *call, long r)
{
	printf("net_runtime: %s -> %ld\n", call, r);
	calls++;
}

static void bad_arguments(void)
{
	// An address no program maps.
	void *const unmapped = (void *)0x00001000;

	result("socket(16, 3, 31)", socket(AF_NETLINK, SOCK_RAW, 31));
	result("socketpair(1, 1, 0, unmapped)", socketpair(AF_UNIX, SOCK_STREAM, 0, unmapped));
	result("bind(-1, null, 0)", bind(-1, NULL, 0));
	result("connect(-1, null, 0)", connect(-1, NULL, 0));
	result("listen(-1, 0)", listen(-1, 0));
	result("accept(-1, null, null)", accept(-1, NULL, NULL));
	result("accept4(-1, null, null, 0)", accept4(-1, NULL, NULL, 0));
	result("getsockname(-1, null, null)", getsockname(-1, NULL, NULL));
	result("getpeername(-1, null, null)", getpeername(-1, NULL, NULL));
	result("send(-1, null, 0, 0)", send(-1, NULL, 0, 0));
	result("sendto(-1, null, 0, 0, null, 0)", sendto(-1, NULL, 0, 0, NULL, 0));
	result("recv(-1, null, 0, 0)", recv(-1, NULL, 0, 0));
	result("recvfrom(-1, null, 0, 0, null, null)", recvfrom(-1, NULL, 0, 0, NULL, NULL));
	result("shutdown(-1, 0)", shutdown(-1, SHUT_RD));
	result("setsockopt(-1, 1, 0, null, 0)", setsockopt(-1, SOL_SOCKET, 0, NULL, 0));
	result("getsockopt(-1, 1, 0, null, null)", getsockopt(-1, SOL_SOCKET, 0, NULL, NULL));
	result("sendmsg(-1, null, 0)", sendmsg(-1, NULL, 0));
	result("recvmsg(-1, null, 0)", recvmsg(-1, NULL, 0));
	result("sendmmsg(-1, null, 0, 0)", sendmmsg(-1, NULL, 0, 0));
	result("recvmmsg(-1, null, 0, 0, null)", recvmmsg(-1, NULL, 0, 0, NULL));
	result("recvmmsg_time64(-1, null, 0, 0, null)", recvmmsg_time64(-1, NULL, 0, 0, NULL));
	result("socketcall(99, null)", socketcall(99, NULL));
	result("socketcall(1, unmapped)", socketcall(SOCKETCALL_SOCKET, unmapped));
	printf("net_runtime: %d calls answered\n", calls);
}

// A dump request as the helper lays it out, read back byte by byte.
static void request_bytes(void)
{
	unsigned char buf[64];
	struct nl_request req;
	const unsigned char family[4] = {AF_INET, 0, 0, 0};

	nl_request_init(&req, buf, sizeof(buf), 18, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 1);
	nl_request_put(&req, family, sizeof(family));
	struct nlattr *nest = nl_nest_start(&req, 1);
	nl_attr_put_u32(&req, 2, 0x0a000001);
	nl_nest_end(&req, nest);
	int len = nl_request_finish(&req);
	printf("net_runtime: netlink request %d bytes:", len);
	for (int i = 0; i < len; i++)
		printf("%s%02x", i % 4 ? "" : " ", buf[i]);
	printf("\n");
}

static void addresses(void)
{
	char text[INET6_ADDRSTRLEN];
	struct in_addr lo = {htonl(INADDR_LOOPBACK)};
	struct in6_addr mapped = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}}};
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(8080), .sin_addr = lo};
	const unsigned char *p = (const unsigned char *)&sin;

	inet_format(AF_INET, &lo, text, sizeof(text));
	printf("net_runtime: loopback %s, port 8080 as bytes %02x %02x\n", text, p[2], p[3]);
	inet_format(AF_INET6, &mapped, text, sizeof(text));
	printf("net_runtime: mapped %s\n", text);
}

int main(void)
{
	bad_arguments();
	request_bytes();
	addresses();
	return 0;
}
