/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The one way the library replaces a file: AtomicFile and its two halves. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/atomic_file.h"
#include "support/fs.h"
#include "support/limits.h"

namespace {

using namespace qova::test;
using qova::AtomicFile;
using qova::DirSync;
using qova::Installed;

/*
 * What is in the way at the temporary's fixed name before Create, and what
 * must hold afterwards: the victim a link points at is never written.
 */
struct CreateCase {
	// Names the case in the test name and in failure output.
	const char *name;
	// Puts the obstacle at out.tmp; victim and out already exist by then.
	std::function<void(const TempDir &)> plant;
	bool created;
	int error;  /* errno when not created */
	std::vector<std::string> after;  /* directory listing after a finished install */
};

// gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const CreateCase &c, std::ostream *os)
{
	*os << c.name;
}

class AtomicCreate : public testing::TestWithParam<CreateCase> {};

// Runs create, write, finish and install against each obstacle, then looks at the directory. Both
// outcomes share the closing checks: victim keeps its text, and out changes only when Create
// succeeded.
TEST_P(AtomicCreate, NeverWritesThroughWhatIsInTheWay)
{
	const CreateCase &tc = GetParam();
	TempDir dir;
	WriteFile(dir / "victim", "victim\n");
	WriteFile(dir / "out", "old\n");
	tc.plant(dir);
	const std::string tmp = dir / "out.tmp";
	{
		// The inner scope ends the AtomicFile before the listing is read, so a temporary its
		// destructor should have removed would show up there.
		AtomicFile f;
		// Cleared so that the errno checked below must come from Create.
		errno = 0;
		ASSERT_EQ(f.Create(tmp.c_str()), tc.created);
		if (!tc.created) {
			EXPECT_EQ(errno, tc.error);
			EXPECT_EQ(f.stream(), nullptr);
		} else {
			ASSERT_NE(f.stream(), nullptr);
			EXPECT_EQ(f.path(), tmp);
			fputs("new\n", f.stream());
			ASSERT_TRUE(f.Finish());
			EXPECT_EQ(f.Install((dir / "out").c_str()), Installed::kYes);
		}
	}
	EXPECT_EQ(ReadFile(dir / "victim"), "victim\n");
	EXPECT_EQ(ReadFile(dir / "out"), tc.created ? "new\n" : "old\n");
	EXPECT_EQ(ListDir(dir.path()), tc.after);
}

INSTANTIATE_TEST_SUITE_P(
	InTheWay, AtomicCreate,
	testing::Values(
		CreateCase{"Nothing", [](const TempDir &) {}, true, 0, {"out", "victim"}},
		/* a crashed run's leftover neither blocks the next one nor stays */
		CreateCase{"StaleTemporary", [](const TempDir &d) { WriteFile(d / "out.tmp", "stale"); },
			   true, 0, {"out", "victim"}},
		CreateCase{"LinkToAFile",
			   [](const TempDir &d) {
				   // Opening out.tmp without first removing the link would truncate victim.
				   ASSERT_EQ(symlink((d / "victim").c_str(), (d / "out.tmp").c_str()), 0);
			   },
			   true, 0, {"out", "victim"}},
		CreateCase{"DanglingLink",
			   [](const TempDir &d) {
				   // Following this link would make a file called created, which the expected
				   // listing does not hold.
				   ASSERT_EQ(symlink((d / "created").c_str(), (d / "out.tmp").c_str()), 0);
			   },
			   true, 0, {"out", "victim"}},
		CreateCase{"Directory", [](const TempDir &d) { MakeDirs(d / "out.tmp"); }, false, EISDIR,
			   {"out", "out.tmp", "victim"}}),
	[](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST(AtomicFile, CreatedWithTheModeOfAnOrdinaryNewFile)
{
	TempDir dir;
	// A known umask makes the result predictable: 0666 without 022 is 0644, whereas a
	// mkstemp-style file would be 0600.
	mode_t old = umask(022);
	AtomicFile f;
	bool ok = f.Create((dir / "a.tmp").c_str());
	// Restored before the first assertion, since a failed ASSERT returns at once and would leave
	// the changed umask to later tests.
	umask(old);
	ASSERT_TRUE(ok);
	struct stat st;
	// f is still alive here, so the temporary has not been removed yet.
	ASSERT_EQ(stat((dir / "a.tmp").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}

/* How a temporary ends: removed unless installed or kept. */
TEST(AtomicFile, RemovedUnlessInstalledOrKept)
{
	struct Case {
		const char *name;
		// What is done with the open temporary before its AtomicFile goes out of scope.
		std::function<void(AtomicFile &, const TempDir &)> end;
		std::vector<std::string> after;
	};
	const Case cases[] = {
		{"dropped while open", [](AtomicFile &, const TempDir &) {}, {}},
		{"dropped after finish", [](AtomicFile &f, const TempDir &) { ASSERT_TRUE(f.Finish()); },
		 {}},
		{"kept", [](AtomicFile &f, const TempDir &) { f.Keep(); }, {"t.tmp"}},
		{"installed",
		 [](AtomicFile &f, const TempDir &d) {
			 ASSERT_TRUE(f.Finish());
			 EXPECT_EQ(f.Install((d / "target").c_str()), Installed::kYes);
			 // After the rename the object no longer owns a name, so its destructor has nothing to
			 // remove.
			 EXPECT_EQ(f.path(), "");
		 },
		 {"target"}},
		/* a target that cannot be replaced: the temporary still goes */
		{"rename fails",
		 [](AtomicFile &f, const TempDir &d) {
			 // Makes target a directory, which rename cannot replace with a plain file.
			 WriteFile(d / "target/keep", "x");
			 ASSERT_TRUE(f.Finish());
			 errno = 0;
			 EXPECT_EQ(f.Install((d / "target").c_str()), Installed::kNotRenamed);
			 EXPECT_EQ(errno, EISDIR);
		 },
		 {"target"}},
		{"rename fails, kept",
		 [](AtomicFile &f, const TempDir &d) {
			 WriteFile(d / "target/keep", "x");
			 ASSERT_TRUE(f.Finish());
			 EXPECT_EQ(f.Install((d / "target").c_str(), DirSync::kLater),
				   Installed::kNotRenamed);
			 // Keep still works after a failed install: t.tmp stays beside the untouched target.
			 f.Keep();
		 },
		 {"t.tmp", "target"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		{
			AtomicFile f;
			ASSERT_TRUE(f.Create((dir / "t.tmp").c_str()));
			fputs("content\n", f.stream());
			c.end(f, dir);
		}
		// Read after the inner scope, when the destructor has already decided the temporary's
		// fate.
		EXPECT_EQ(ListDir(dir.path()), c.after);
	}
}

/* Buffered writes fail late: Finish reports what the disk refused. */
TEST(AtomicFile, FinishReportsAFullDisk)
{
	TempDir dir;
	AtomicFile f;
	ASSERT_TRUE(f.Create((dir / "big.tmp").c_str()));
	errno = 0;
	// The 4000 bytes can sit in the stdio buffer, so fputs may look successful; the 100-byte limit
	// then strikes when Finish flushes. The lambda hands the result back as 1 or 0.
	int ok = WithFileSizeLimit(100, [&] {
		fputs(std::string(4000, 'x').c_str(), f.stream());
		return f.Finish() ? 1 : 0;
	});
	EXPECT_EQ(ok, 0);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_FALSE(f.Finish()) << "a second finish has no stream";
}

TEST(AtomicFile, UniqueNamesBesideTheTarget)
{
	TempDir dir;
	// Both files start from the same template, so different paths must come from the replaced X
	// characters.
	const std::string tmpl = dir / "eth0.conf.XXXXXX";
	AtomicFile a, b;
	ASSERT_TRUE(a.CreateUnique(tmpl.c_str()));
	ASSERT_TRUE(b.CreateUnique(tmpl.c_str()));
	EXPECT_NE(a.path(), b.path());
	for (const AtomicFile *f : {&a, &b}) {
		EXPECT_EQ(f->path().size(), tmpl.size());
		// Compares the part before the last six characters, so the file stays in the target's
		// directory with its name as prefix.
		EXPECT_EQ(f->path().compare(0, tmpl.size() - 6, tmpl, 0, tmpl.size() - 6), 0);
		EXPECT_NE(f->path().substr(tmpl.size() - 6), "XXXXXX");
		EXPECT_TRUE(FileExists(f->path()));
	}
	// A name that does not end in XXXXXX is refused.
	AtomicFile bad;
	EXPECT_FALSE(bad.CreateUnique((dir / "no-template").c_str()));
	// Counts just the files of a and b, which are still open; the refused call left nothing
	// behind.
	EXPECT_EQ(ListDir(dir.path()).size(), 2u);
}

/* The install half alone, as the writer's close uses it. */
TEST(InstallFile, RenamesThenSyncsOrLeavesTheTemporary)
{
	TempDir dir;
	WriteFile(dir / "a.tmp", "new\n");
	WriteFile(dir / "a", "old\n");
	// Success means the new text is under the target name and a.tmp is gone from the listing.
	EXPECT_EQ(qova::InstallFile((dir / "a.tmp").c_str(), (dir / "a").c_str()), Installed::kYes);
	EXPECT_EQ(ReadFile(dir / "a"), "new\n");
	EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a"});

	errno = 0;
	// A missing temporary fails in the rename, so the target keeps the text of the previous
	// install.
	EXPECT_EQ(qova::InstallFile((dir / "gone.tmp").c_str(), (dir / "a").c_str()),
		  Installed::kNotRenamed);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(ReadFile(dir / "a"), "new\n");
}

TEST(SyncParentDir, DirectoryOfEachPathForm)
{
	TempDir dir;
	WriteFile(dir / "f", "x");
	struct Case {
		std::string path;
		bool ok;
	};
	const Case cases[] = {
		{dir / "f", true},
		{"/f", true},         /* the directory is "/" */
		{"relative", true},   /* the directory is "." */
		{dir / "missing/f", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// Nothing in this test creates /f or relative, so success depends on the directory part of
		// the path and not on the file.
		EXPECT_EQ(qova::SyncParentDir(c.path.c_str()), c.ok);
	}
}

} // namespace
