// The overlay's mount options: the "lowerdir" list with its data-only
// layers, escapes and colon errors, legacy option strings, the layer
// options and their order rules, the limit of lower layers, the resolution
// of conflicting options and the capability rules.
#include "ovl_test.h"

#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

namespace {

// Feeds mount options into a bare mount context, without mounting it, and reads back what the
// parser recorded and what the resolution made of it. SetUp() makes the context and empties the
// log; opt(), flag() and string() parse into it, resolve() settles the options, and ctx() and
// ofs() show the two halves of the state. Options add up within one context, so a test that needs
// a clean start calls renew(). Tests that need a real superblock go through ovl_mount() and leave
// this context aside.
struct ovl_options_test : ovl_test {
	// Owned by the fixture: null until the first renew(), then put by the next renew() or by
	// TearDown().
	struct fs_context *fc = nullptr;
	KlogCapture log;

	void SetUp() override
	{
		ovl_test::SetUp();
		renew();
		// Cleared last, so that messages from the set-up itself cannot satisfy a test's log check.
		log.clear();
	}
	// A fresh mount context in place of the test's.
	void renew()
	{
		if (fc)
			put_fs_context(fc);
		struct file_system_type *type = get_fs_type("overlay");
		ASSERT_TRUE(type);
		fc = fs_context_for_mount(type, 0);
		// The reference from get_fs_type() is needed only while the context is made; dropping it
		// before the assertion keeps the count right on failure too.
		put_filesystem(type);
		ASSERT_FALSE(IS_ERR(fc));
	}
	void TearDown() override
	{
		if (fc)
			put_fs_context(fc);
		ovl_test::TearDown();
	}
	// The layer list lives in fs_private and the option values in s_fs_info. Both belong to the
	// current context, so a pointer taken from here or from ofs() must not be kept across renew().
	struct ovl_mount_ctx *ctx() const { return (struct ovl_mount_ctx *)fc->fs_private; }
	struct ovl_fs *ofs() const { return (struct ovl_fs *)fc->s_fs_info; }
	// An empty value still passes a non-null pointer with length 0, which is how opt("lowerdir",
	// "") differs from flag(), where the value is null.
	int opt(const char *key, const std::string &value)
	{
		return vfs_parse_fs_string(fc, key, value.c_str(), value.size());
	}
	int flag(const char *key) { return vfs_parse_fs_string(fc, key, nullptr, 0); }
	// The parser gets a writable, terminated copy, because splitting a legacy string cuts it in
	// place.
	int string(const std::string &options)
	{
		std::vector<char> data(options.begin(), options.end());
		data.push_back('\0');
		return parse_monolithic_mount_data(fc, data.data());
	}
	// Changes the options in place, so tests read the outcome from ofs()->opts, and a second call
	// starts from what the first one left.
	int resolve() { return ovl_options_resolve(fc, ofs(), ctx()); }
	// The name as the user typed it, escapes included; layer_dentry() tells which directory it was
	// resolved to.
	std::string layer(size_t i) const { return ctx()->lower[i].name; }
	struct dentry *layer_dentry(size_t i) const { return ctx()->lower[i].path.dentry; }
	// Gives null when the path does not resolve. The reference is dropped before returning, so the
	// pointer serves for identity comparisons with a dentry the context holds, not for access.
	struct dentry *dentry_of(const std::string &name)
	{
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return nullptr;
		struct dentry *d = path.dentry;
		path_put(&path);
		return d;
	}
};

TEST_F(ovl_options_test, lowerdir_list_gives_regular_then_data_layers)
{
	// The double colon starts the data-only layers. They are counted in count as well, so the
	// regular layers number count - data_count, here 2 - 1 = 1.
	ASSERT_EQ(opt("lowerdir", p("a") + "::" + p("b")), 0);
	ASSERT_EQ(ctx()->count, 2u);
	EXPECT_EQ(ctx()->data_count, 1u);
	EXPECT_EQ(layer(0), p("a"));
	EXPECT_EQ(layer(1), p("b"));
	EXPECT_EQ(std::string(ctx()->lowerdir_text), p("a") + "::" + p("b"));

	// An escaped colon is part of the one directory's name.
	ASSERT_EQ(init_mkdir(p("x:y").c_str(), 0755), 0);
	// The parser sees /x\:y. This second lowerdir also replaces the first: two layers become one,
	// and the data count returns to 0.
	ASSERT_EQ(opt("lowerdir", top + "/x\\:y"), 0);
	ASSERT_EQ(ctx()->count, 1u);
	EXPECT_EQ(ctx()->data_count, 0u);
	EXPECT_EQ(layer_dentry(0), dentry_of(p("x:y")));
	EXPECT_EQ(layer(0), top + "/x\\:y") << "names keep their escapes";
}

TEST_F(ovl_options_test, lowerdir_colon_errors)
{
	const std::string a = p("a"), b = p("b"), c = p("c");
	struct {
		std::string value;
		const char *message;
		// How many layers stay in the list after the failure. Malformed colons leave 0, while in
		// the last case a and b are already recorded when c is refused, which leaves 2.
		size_t recorded;
	} cases[] = {
		{a + ":::" + b, "only single ':' or double '::' sequences of unescaped colons in lowerdir mount option allowed.", 0},
		{a + ":", "unescaped trailing colons in lowerdir mount option.", 0},
		{a + "::", "unescaped trailing colons in lowerdir mount option.", 0},
		{":x", "cannot append lower layer", 0},
		{a + "::" + b + ":" + c, "regular lower layers cannot follow data lower layers", 2},
	};
	for (auto &c : cases) {
		log.clear();
		EXPECT_EQ(opt("lowerdir", c.value), -EINVAL) << c.value;
		EXPECT_TRUE(log.contains(std::string("overlayfs: ") + c.message)) << c.value << "\n" << log.joined();
		EXPECT_EQ(ctx()->count, c.recorded) << c.value;
	}
	// Splitting alone: layer counts, escapes skipped.
	char s1[] = "/a\\:b:/c";
	// The escaped colon does not separate, so /a\:b and /c make two layers.
	EXPECT_EQ(ovl_split_lowerdirs(s1), 2);
	char s2[] = "/a::/b:/c";
	// A double colon separates once, giving /a, /b and /c. The splitter accepts a regular layer
	// after a data layer; that order is refused later, when layers are added.
	EXPECT_EQ(ovl_split_lowerdirs(s2), 3);
	char s3[] = "/a\\";
	// A backslash as the last character has nothing to escape, and the scan must still stop at the
	// terminator.
	EXPECT_EQ(ovl_split_lowerdirs(s3), 1);
}

TEST_F(ovl_options_test, legacy_string_cuts_at_unescaped_commas)
{
	ASSERT_EQ(init_mkdir(p("x,y").c_str(), 0755), 0);
	// The string holds /x\,y: the escape keeps the comma inside the lowerdir value, and the lookup
	// then finds the directory named x,y.
	ASSERT_EQ(string("lowerdir=" + top + "/x\\,y,upperdir=" + p("u") + ",workdir=" + p("w")), 0);
	ASSERT_EQ(ctx()->count, 1u);
	EXPECT_EQ(layer_dentry(0), dentry_of(p("x,y")));
	EXPECT_EQ(ctx()->upper.dentry, dentry_of(p("u")));
	EXPECT_EQ(ctx()->work.dentry, dentry_of(p("w")));
	EXPECT_EQ(std::string(ofs()->opts.upperdir), p("u"));

	char s[] = "one,two\\,three,four\\";
	char *rest = s;
	std::vector<std::string> parts;
	// Each call returns one piece and moves rest past it, until null ends the loop. Pieces keep
	// their backslashes, since unescaping is left to whoever uses the value.
	while (char *o = ovl_split_at_comma(&rest))
		parts.push_back(o);
	EXPECT_EQ(parts, (std::vector<std::string>{"one", "two\\,three", "four\\"}));
}

TEST_F(ovl_options_test, lower_layer_limit_is_500)
{
	// One entry here and 499 from the loop make exactly 500. Repeating the same directory is fine
	// at this stage, as parsing does not compare layers.
	std::string list = p("a");
	for (int i = 1; i < 500; i++)
		list += ":" + p("a");
	ASSERT_EQ(opt("lowerdir", list), 0);
	EXPECT_EQ(ctx()->count, 500u);
	EXPECT_EQ(ctx()->capacity, 500u) << "3, then 341, then the limit";
	// The order rule would refuse this even with room to spare, so the limit for single appends is
	// tested separately below.
	EXPECT_EQ(opt("lowerdir+", p("b")), -EINVAL) << "lowerdir+ after lowerdir";

	log.clear();
	// With 501 entries the whole list is refused before a layer is recorded, hence the count of 0
	// and not 500.
	EXPECT_EQ(opt("lowerdir", list + ":" + p("a")), -EINVAL);
	EXPECT_TRUE(log.contains("overlayfs: too many lower directories, limit is 500")) << log.joined();
	EXPECT_EQ(ctx()->count, 0u);

	// One at a time the limit holds too (after an empty lowerdir forgets the failed list).
	ASSERT_EQ(opt("lowerdir", ""), 0);
	for (int i = 0; i < 500; i++)
		ASSERT_EQ(opt("lowerdir+", p("a")), 0) << i;
	log.clear();
	// The list is full after 500 appends; this is the 501st.
	EXPECT_EQ(opt("lowerdir+", p("a")), -EINVAL);
	EXPECT_TRUE(log.contains("too many lower directories, limit is 500")) << log.joined();
}

// The lower array has room for 3 layers, then 341, then the limit: it grows only when full.
TEST_F(ovl_options_test, the_lower_array_grows_only_when_full)
{
	// Each pair is a number of layers and the capacity expected once they are in. 3 and 341 fill
	// the array exactly and must not enlarge it; 4 and 342 are the first that do not fit.
	const struct {
		size_t layers, capacity;
	} steps[] = {{1, 3}, {3, 3}, {4, 341}, {341, 341}, {342, 500}};
	// Runs on from step to step, so each step appends just the difference: 1, 2, 1, 337 and 1
	// layers.
	size_t count = 0;
	for (auto &s : steps) {
		while (count < s.layers) {
			ASSERT_EQ(opt("lowerdir+", p("a")), 0) << count;
			count++;
		}
		EXPECT_EQ(ctx()->capacity, s.capacity) << s.layers;
	}
}

TEST_F(ovl_options_test, layer_options_and_their_order)
{
	ASSERT_EQ(opt("lowerdir+", p("a")), 0);
	// The order matters: lowerdir may come after lowerdir+ and discards what was appended, but the
	// reverse is an error, as the next step shows.
	ASSERT_EQ(opt("lowerdir", p("b")), 0);
	ASSERT_EQ(ctx()->count, 1u) << "lowerdir replaces every layer";
	EXPECT_EQ(layer(0), p("b"));

	log.clear();
	EXPECT_EQ(opt("lowerdir+", p("a")), -EINVAL);
	EXPECT_TRUE(log.contains("lowerdir+ and datadir+ cannot follow lowerdir")) << log.joined();
	EXPECT_EQ(opt("datadir+", p("a")), -EINVAL);

	// An empty lowerdir forgets the list: appending works again.
	ASSERT_EQ(opt("lowerdir", ""), 0);
	EXPECT_EQ(ctx()->count, 0u);
	// A data layer may come first, with no regular layer before it. Parsing checks only what
	// follows what.
	ASSERT_EQ(opt("datadir+", p("c")), 0);
	log.clear();
	EXPECT_EQ(opt("lowerdir+", p("a")), -EINVAL);
	EXPECT_TRUE(log.contains("regular lower layers cannot follow data layers")) << log.joined();
	// The refused layer left the list as it was.
	EXPECT_EQ(ctx()->data_count, 1u);

	// Paths: missing, not a directory, replaced.
	log.clear();
	EXPECT_EQ(opt("upperdir", p("nothing")), -ENOENT);
	EXPECT_TRUE(log.contains("overlayfs: failed to resolve '" + p("nothing") + "': -2")) << log.joined();
	// A FIFO exists and resolves, so this reaches the directory check and gives -EINVAL, where the
	// missing path above gave -ENOENT.
	ASSERT_EQ(init_mknod(p("fifo").c_str(), S_IFIFO | 0644, 0), 0);
	log.clear();
	EXPECT_EQ(opt("workdir", p("fifo")), -EINVAL);
	EXPECT_TRUE(log.contains(p("fifo") + " is not a directory")) << log.joined();
	ASSERT_EQ(opt("upperdir", p("a")), 0);
	// A repeated upperdir replaces both the resolved path and the stored text; the two must keep
	// naming the same directory.
	ASSERT_EQ(opt("upperdir", p("u")), 0);
	EXPECT_EQ(ctx()->upper.dentry, dentry_of(p("u")));
	EXPECT_EQ(std::string(ofs()->opts.upperdir), p("u"));
	log.clear();
	EXPECT_EQ(opt("lowerdir", p("a") + "::"), -EINVAL);
}

TEST_F(ovl_options_test, upper_on_a_read_only_mount_is_refused)
{
	ASSERT_EQ(fs_mount("tmpfs", p("ro"), MS_RDONLY), 0);
	// Refused while parsing, without waiting for resolve(). The same path passes below as a lower
	// layer, so it is the role that matters, not the path.
	EXPECT_EQ(opt("upperdir", p("ro")), -EINVAL);
	EXPECT_TRUE(log.contains("filesystem on " + p("ro") + " is read-only")) << log.joined();
	EXPECT_EQ(opt("lowerdir+", p("ro")), 0) << "a lower layer may be read-only";
}

TEST_F(ovl_options_test, resolution_turns_options_on_and_off_in_order)
{
	// verity=on alone: metacopy on, then redirects on.
	ASSERT_EQ(opt("lowerdir", p("a")), 0);
	ASSERT_EQ(opt("upperdir", p("u")), 0);
	ASSERT_EQ(opt("workdir", p("w")), 0);
	// Verity needs metacopy, and metacopy needs redirects. The steps must run in that order: with
	// redirects settled first, the mode would stay at its default of follow instead of on.
	ASSERT_EQ(opt("verity", "on"), 0);
	ASSERT_EQ(resolve(), 0);
	EXPECT_TRUE(ofs()->opts.metacopy);
	EXPECT_EQ(ofs()->opts.redirect_mode, OVL_REDIRECT_ON);
}

// Each conflict on a fresh context with an upper layer: the result and the message.
TEST_F(ovl_options_test, conflicting_options)
{
	// Kept in a named string because the table stores only its c_str() pointer.
	const std::string with_data = p("a") + "::" + p("b");
	struct {
		// Pairs of option and value; a null value marks an option that takes none and goes through
		// flag().
		std::vector<std::pair<const char *, const char *>> options;
		int result;
		const char *message;
	} cases[] = {
		{{{"verity", "on"}, {"metacopy", "off"}}, -EINVAL, "conflicting options: metacopy=off,verity=on"},
		{{{"metacopy", "on"}, {"redirect_dir", "nofollow"}}, -EINVAL, "conflicting options: metacopy=on,redirect_dir=nofollow"},
		{{{"nfs_export", "on"}, {"index", "off"}}, -EINVAL, "conflicting options: nfs_export=on,index=off"},
		{{{"nfs_export", "on"}, {"metacopy", "on"}}, -EINVAL, "conflicting options: nfs_export=on,metacopy=on"},
		{{{"userxattr", nullptr}, {"redirect_dir", "on"}}, -EINVAL, "conflicting options: userxattr,redirect_dir=on"},
		{{{"userxattr", nullptr}, {"metacopy", "on"}}, -EINVAL, "conflicting options: userxattr,metacopy=on"},
		{{{"userxattr", nullptr}, {"verity", "require"}}, -EINVAL, "conflicting options: userxattr,verity=require"},
		{{{"lowerdir", with_data.c_str()}, {"userxattr", nullptr}}, -EINVAL,
		 "lower data-only dirs require metacopy support."},
	};
	for (auto &c : cases) {
		// Without this, options of earlier cases would still be set and could cause a different
		// conflict first.
		renew();
		ASSERT_EQ(opt("lowerdir", p("a")), 0);
		ASSERT_EQ(opt("upperdir", p("u")), 0);
		ASSERT_EQ(opt("workdir", p("w")), 0);
		// The case's options come after the common ones, so that its own lowerdir, as in the last
		// case, replaces the single layer. There userxattr rules out metacopy, which the data-only
		// layer b requires.
		for (auto &o : c.options)
			ASSERT_EQ(o.second ? opt(o.first, o.second) : flag(o.first), 0) << o.first;
		// Parsing must succeed for each option alone; only what resolve() says about the
		// combination counts.
		log.clear();
		EXPECT_EQ(resolve(), c.result) << c.message;
		EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.joined();
	}
}

TEST_F(ovl_options_test, defaults_that_resolution_changes_quietly)
{
	ASSERT_EQ(opt("lowerdir", p("a")), 0);
	ASSERT_EQ(opt("upperdir", p("u")), 0);
	ASSERT_EQ(opt("workdir", p("w")), 0);
	// Index was not given, so it is simply turned on. Given as index=off it is the conflict tested
	// above.
	ASSERT_EQ(opt("nfs_export", "on"), 0);
	ASSERT_EQ(resolve(), 0);
	EXPECT_TRUE(ofs()->opts.index);
	EXPECT_TRUE(ofs()->opts.nfs_export);

	renew();
	ASSERT_EQ(opt("lowerdir", p("a")), 0);
	ASSERT_EQ(flag("userxattr"), 0);
	// Written past the parser, so resolve() cannot take it for a choice of the user: metacopy=on
	// as an option would fail with userxattr, while a default just gives way.
	ofs()->opts.metacopy = true; // as a module default would give it
	log.clear();
	ASSERT_EQ(resolve(), 0);
	EXPECT_EQ(ofs()->opts.redirect_mode, OVL_REDIRECT_NOFOLLOW);
	EXPECT_FALSE(ofs()->opts.metacopy);
	EXPECT_FALSE(log.contains("conflicting")) << log.joined();

	// Without an upper layer: work, index, volatile and uuid=on are dropped with a note each.
	renew();
	// No upperdir is given here, so the options below that need one have nothing to act on;
	// resolve() still returns 0.
	ASSERT_EQ(opt("lowerdir", p("a") + ":" + p("b")), 0);
	ASSERT_EQ(opt("workdir", p("w")), 0);
	ASSERT_EQ(opt("index", "on"), 0);
	ASSERT_EQ(flag("volatile"), 0);
	ASSERT_EQ(opt("uuid", "on"), 0);
	log.clear();
	ASSERT_EQ(resolve(), 0);
	EXPECT_TRUE(log.contains("option \"workdir=" + p("w") + "\" is useless in a non-upper mount, ignore"));
	EXPECT_TRUE(log.contains("option \"index=on\" is useless in a non-upper mount, ignore"));
	EXPECT_TRUE(log.contains("option \"volatile\" is meaningless in a non-upper mount, ignoring it."));
	EXPECT_TRUE(log.contains("option \"uuid=on\" requires an upper fs, falling back to uuid=null."));
	EXPECT_FALSE(ofs()->opts.index);
	EXPECT_EQ(ofs()->opts.uuid_mode, OVL_UUID_NULL);
	EXPECT_EQ(ofs()->opts.redirect_mode, OVL_REDIRECT_ON) << "follow becomes on without an upper layer";
}

TEST_F(ovl_options_test, trusted_attributes_need_the_administrator)
{
	ASSERT_EQ(opt("lowerdir", p("a")), 0);
	ASSERT_EQ(opt("upperdir", p("u")), 0);
	ASSERT_EQ(opt("workdir", p("w")), 0);
	// Options are parsed with full rights; only resolve() runs as the other user, so the refusal
	// comes from the resolution.
	ASSERT_EQ(opt("redirect_dir", "on"), 0);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(resolve(), -EPERM);
	}
	EXPECT_TRUE(log.contains("overlayfs: redirect_dir requires permission to access trusted xattrs")) << log.joined();
	// The same options with userxattr are a conflict, not a capability question.
	ASSERT_EQ(flag("userxattr"), 0);
	{
		as_user nobody(1000, 1000, 0);
		// The conflict is found before rights are looked at, so the answer is -EINVAL though the
		// user is still unprivileged.
		EXPECT_EQ(resolve(), -EINVAL);
	}
	// nofollow needs no trusted attributes.
	ofs()->opts.userxattr = false;
	// This replaces redirect_dir=on, and the same user now passes.
	ASSERT_EQ(opt("redirect_dir", "nofollow"), 0);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(resolve(), 0);
	}
}

// Verity turns metacopy and redirects on by itself: then it is verity that needs the administrator.
TEST_F(ovl_options_test, verity_needs_the_administrator_for_trusted_attributes)
{
	ASSERT_EQ(opt("lowerdir", p("a")), 0);
	ASSERT_EQ(opt("upperdir", p("u")), 0);
	ASSERT_EQ(opt("workdir", p("w")), 0);
	// Neither metacopy nor redirect_dir is given, so the message must name verity, the one option
	// the user can change.
	ASSERT_EQ(opt("verity", "on"), 0);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(resolve(), -EPERM);
	}
	EXPECT_TRUE(log.contains("overlayfs: verity requires permission to access trusted xattrs")) << log.joined();
}

TEST_F(ovl_options_test, reconfiguration_takes_no_new_options)
{
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("u") + ",workdir=" + p("w")), 0);
	struct path path;
	ASSERT_EQ(kern_path(p("m").c_str(), WALK_FOLLOW, &path), 0);
	// A reconfiguration context belongs to the mounted overlay and shares nothing with fc, so it
	// is put separately at the end.
	struct fs_context *rc = fs_context_for_reconfigure(path.dentry, 0, 0);
	path_put(&path);
	ASSERT_FALSE(IS_ERR(rc));
	log.clear();
	EXPECT_EQ(vfs_parse_fs_string(rc, "index", "on", 2), -EINVAL);
	EXPECT_TRUE(log.contains("No changes allowed in reconfigure")) << log.joined();
	// With the old mount call a remount passes the full option string again, so refusing known
	// options would make each such remount fail. They are accepted instead.
	rc->oldapi = true;
	EXPECT_EQ(vfs_parse_fs_string(rc, "index", "on", 2), 0) << "the old call repeats every option";
	put_fs_context(rc);
}

// Module parameters as the kernel command line sets them.
void set_param(const std::string &word)
{
	char buf[96];
	strscpy(buf, word.c_str(), sizeof(buf));
	// Null means that the whole word was consumed. A failed assertion returns from this helper
	// only; the calling test carries on.
	ASSERT_EQ(params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr),
		  nullptr)
		<< word;
}

TEST_F(ovl_options_test, module_parameters_give_new_contexts_their_defaults)
{
	// The defaults before a parameter is touched, for comparison with the new contexts below.
	EXPECT_EQ(ofs()->opts.redirect_mode, OVL_REDIRECT_FOLLOW);
	EXPECT_FALSE(ofs()->opts.index);
	EXPECT_EQ(ofs()->opts.xino, OVL_XINO_OFF);
	EXPECT_EQ(ofs()->opts.uuid_mode, OVL_UUID_AUTO);

	set_param("overlay.redirect_always_follow=N");
	set_param("overlay.index=Y");
	set_param("overlay.metacopy=Y");
	set_param("overlay.nfs_export=Y");
	set_param("overlay.xino_auto=Y");
	set_param("overlay.redirect_max=300");
	log.clear();
	set_param("overlay.check_copy_up=Y");
	EXPECT_TRUE(log.contains("overlayfs: \"check_copy_up\" module option is obsolete")) << log.joined();
	struct file_system_type *type = get_fs_type("overlay");
	// Parameters are read when a context is made, so this has to come after the set_param() calls;
	// the fixture's own context was made before them.
	struct fs_context *fresh = fs_context_for_mount(type, 0);
	put_filesystem(type);
	ASSERT_FALSE(IS_ERR(fresh));
	auto *o = (struct ovl_fs *)fresh->s_fs_info;
	EXPECT_EQ(o->opts.redirect_mode, OVL_REDIRECT_NOFOLLOW);
	EXPECT_TRUE(o->opts.index);
	EXPECT_TRUE(o->opts.metacopy);
	EXPECT_TRUE(o->opts.nfs_export);
	EXPECT_EQ(o->opts.xino, OVL_XINO_AUTO);
	// "off" stands for nofollow now.
	EXPECT_EQ(vfs_parse_fs_string(fresh, "redirect_dir", "off", 3), 0);
	EXPECT_EQ(o->opts.redirect_mode, OVL_REDIRECT_NOFOLLOW);
	// This parameter wins over redirect_always_follow=N, which is still in force.
	set_param("overlay.redirect_dir=Y");
	struct fs_context *third = fs_context_for_mount(get_fs_type("overlay"), 0);
	ASSERT_FALSE(IS_ERR(third));
	EXPECT_EQ(((struct ovl_fs *)third->s_fs_info)->opts.redirect_mode, OVL_REDIRECT_ON);
	// The type reference was taken inside the call above and has no variable of its own. It is
	// reached through the context, so it must be dropped before the context is put.
	put_filesystem(third->fs_type);
	put_fs_context(third);
	put_fs_context(fresh);
	EXPECT_FALSE(ofs()->opts.index) << "a context keeps the defaults it was made with";

	// Parameters are global to the test program. Left changed, they would alter the defaults of
	// each later context and the option strings that other tests compare.
	for (const char *w : {"overlay.redirect_always_follow=Y", "overlay.index=N", "overlay.metacopy=N",
			      "overlay.nfs_export=N", "overlay.xino_auto=N", "overlay.redirect_max=256",
			      "overlay.redirect_dir=N"})
		set_param(w);
}

TEST_F(ovl_options_test, xino_falls_back_to_off)
{
	set_param("overlay.xino_auto=Y");
	// A second tmpfs puts the lower layer on another file system than the upper one, which is the
	// case where xino matters.
	ASSERT_EQ(fs_mount("tmpfs", p("t2")), 0);
	ASSERT_EQ(init_mkdir(p("t2/l").c_str(), 0755), 0);
	const std::string options = "lowerdir=" + p("t2/l") + ",upperdir=" + p("u") + ",workdir=" + p("w");
	log.clear();
	ASSERT_EQ(ovl_mount(options), 0);
	EXPECT_TRUE(log.contains("overlayfs: xino not supported on 32bit kernel, falling back to xino=off.")) << log.joined();
	// Options are shown when they differ from the current defaults. Here xino_auto=Y makes auto
	// the default, so the fallback to off is visible.
	EXPECT_EQ(options_of(), "," + options + ",uuid=on,xino=off") << "two file systems: the change shows";
	// The second mount uses the same upper and work directories, so the first has to go before it.
	umount_last();
	set_param("overlay.xino_auto=N");
	log.clear();
	ASSERT_EQ(ovl_mount(options + ",xino=on"), 0);
	EXPECT_TRUE(log.contains("falling back to xino=off.")) << log.joined();
	EXPECT_EQ(options_of(), "," + options) << "off is the default again; the stored uuid keeps uuid=auto";
}

} // namespace
