#include "ktest.h"

#include <zelvo/errname.h>

// The names in numbering order; a blank is a number without a name.
static const char *const low_names[] = {
	"", "EPERM", "ENOENT", "ESRCH", "EINTR", "EIO", "ENXIO", "E2BIG", "ENOEXEC", "EBADF",
	"ECHILD", "EAGAIN", "ENOMEM", "EACCES", "EFAULT", "ENOTBLK", "EBUSY", "EEXIST", "EXDEV",
	"ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY", "EFBIG",
	"ENOSPC", "ESPIPE", "EROFS", "EMLINK", "EPIPE", "EDOM", "ERANGE", "EDEADLK", "ENAMETOOLONG",
	"ENOLCK", "ENOSYS", "ENOTEMPTY", "ELOOP", "", "ENOMSG", "EIDRM", "ECHRNG", "EL2NSYNC",
	"EL3HLT", "EL3RST", "ELNRNG", "EUNATCH", "ENOCSI", "EL2HLT", "EBADE", "EBADR", "EXFULL",
	"ENOANO", "EBADRQC", "EBADSLT", "EDEADLOCK", "EBFONT", "ENOSTR", "ENODATA", "ETIME", "ENOSR",
	"ENONET", "ENOPKG", "EREMOTE", "ENOLINK", "EADV", "ESRMNT", "ECOMM", "EPROTO", "EMULTIHOP",
	"EDOTDOT", "EBADMSG", "EOVERFLOW", "ENOTUNIQ", "EBADFD", "EREMCHG", "ELIBACC", "ELIBBAD",
	"ELIBSCN", "ELIBMAX", "ELIBEXEC", "EILSEQ", "ERESTART", "ESTRPIPE", "EUSERS", "ENOTSOCK",
	"EDESTADDRREQ", "EMSGSIZE", "EPROTOTYPE", "ENOPROTOOPT", "EPROTONOSUPPORT",
	"ESOCKTNOSUPPORT", "EOPNOTSUPP", "EPFNOSUPPORT", "EAFNOSUPPORT", "EADDRINUSE",
	"EADDRNOTAVAIL", "ENETDOWN", "ENETUNREACH", "ENETRESET", "ECONNABORTED", "ECONNRESET",
	"ENOBUFS", "EISCONN", "ENOTCONN", "ESHUTDOWN", "ETOOMANYREFS", "ETIMEDOUT", "ECONNREFUSED",
	"EHOSTDOWN", "EHOSTUNREACH", "EALREADY", "EINPROGRESS", "ESTALE", "EUCLEAN", "ENOTNAM",
	"ENAVAIL", "EISNAM", "EREMOTEIO", "EDQUOT", "ENOMEDIUM", "EMEDIUMTYPE", "ECANCELED", "ENOKEY",
	"EKEYEXPIRED", "EKEYREVOKED", "EKEYREJECTED", "EOWNERDEAD", "ENOTRECOVERABLE", "ERFKILL",
	"EHWPOISON",
};
static const char *const high_names[] = {
	"ERESTARTSYS", "ERESTARTNOINTR", "ERESTARTNOHAND", "ENOIOCTLCMD", "ERESTART_RESTARTBLOCK",
	"EPROBE_DEFER", "EOPENSTALE", "ENOPARAM", "", "EBADHANDLE", "ENOTSYNC", "EBADCOOKIE",
	"ENOTSUPP", "ETOOSMALL", "ESERVERFAULT", "EBADTYPE", "EJUKEBOX", "EIOCBQUEUED",
	"ERECALLCONFLICT",
};

static void expect_name(int n, const std::string &name)
{
	if (name.empty()) {
		EXPECT_EQ(errno_name(n), nullptr) << n;
		EXPECT_EQ(errno_name(-n), nullptr) << n;
		return;
	}
	ASSERT_NE(errno_name(n), nullptr) << n;
	EXPECT_EQ(std::string(errno_name(n)), name);
	ASSERT_NE(errno_name(-n), nullptr) << n;
	EXPECT_EQ(std::string(errno_name(-n)), "-" + name);
}

TEST(errname, every_entry)
{
	static_assert(ARRAY_SIZE(low_names) == 134);
	static_assert(ARRAY_SIZE(high_names) == 19);
	for (int n = 0; n < 134; n++)
		expect_name(n, low_names[n]);
	for (int n = 512; n <= 530; n++)
		expect_name(n, high_names[n - 512]);
}

TEST(errname, edges)
{
	EXPECT_EQ(std::string(errno_name(-22)), "-EINVAL");
	EXPECT_EQ(std::string(errno_name(22)), "EINVAL");
	EXPECT_EQ(std::string(errno_name(-517)), "-EPROBE_DEFER");
	EXPECT_EQ(std::string(errno_name(-58)), "-EDEADLOCK");
	EXPECT_EQ(std::string(errno_name(-35)), "-EDEADLK");
	for (int n : {-41, -520, -600, 0, 134, 511, 531, INT_MIN, INT_MAX})
		EXPECT_EQ(errno_name(n), nullptr) << n;
}
