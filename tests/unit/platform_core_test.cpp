/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The core platform stand-in: lists, hashes, section and key/value files, exec. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/qovacore.h"
#include "support/fs.h"

namespace {

using qova::test::FakeRoot;
using qova::test::ReadFile;
using qova::test::TempDir;
using qova::test::WriteFile;

struct ListDeleter {
	void operator()(MOKUC_SZLIST *l) const { MOKUCSzListFree(l); }
};
struct HashDeleter {
	void operator()(MOKUC_SZHASH *h) const { MOKUCSzHashFree(h); }
};
using List = std::unique_ptr<MOKUC_SZLIST, ListDeleter>;
using Hash = std::unique_ptr<MOKUC_SZHASH, HashDeleter>;

std::vector<std::string> Items(const MOKUC_SZLIST *l)
{
	std::vector<std::string> out;
	for (int i = 0; i < l->nItem; i++)
		out.emplace_back(l->pszItem[i]);
	return out;
}

/* Calls a list operation that may move the list, keeping the owner right. */
template <typename F>
int WithList(List &list, F &&op)
{
	// The owner lets go first, because the operation may move the list and free the old block. Had
	// it kept the old address, reset would free that block a second time. Afterwards it takes
	// whatever address raw holds.
	PMOKUC_SZLIST raw = list.release();
	int r = op(&raw);
	list.reset(raw);
	return r;
}

std::vector<std::string> Sections(const std::string &path, int *result = nullptr)
{
	// Starts with room for one item, so a listing of two or more has to grow the list on the way.
	List list(MOKUCSzListAlloc(1));
	int r = WithList(list, [&](PMOKUC_SZLIST *l) {
		return MOKUCFileEnumSection(path.c_str(), l);
	});
	if (result)
		*result = r;
	return Items(list.get());
}

struct SectionRead {
	int result;
	Hash hash;
	std::string Get(const char *key) const
	{
		// A missing key gives "<absent>" and a key set to nothing gives "", so the tests can tell
		// the two apart; a null pointer would not survive the conversion to std::string.
		const char *v = MOKUCSzHashGetValue(hash.get(), key);
		return v ? v : "<absent>";
	}
};

SectionRead ReadSection(const std::string &path, const char *name)
{
	PMOKUC_SZHASH raw = MOKUCSzHashAlloc(16);
	// The call may move the hash, so the owner is built from raw after it returns.
	int r = MOKUCFileGetSection(path.c_str(), name, &raw);
	return SectionRead{r, Hash(raw)};
}

/* Rewrites the file in place (same inode), optionally keeping its mtime. */
void Overwrite(const std::string &path, const std::string &content, bool keep_mtime)
{
	struct stat before{};
	ASSERT_EQ(stat(path.c_str(), &before), 0);
	// Truncating and writing through the same path keeps the inode, unlike a rename, which leaves
	// size and times as the signs of a change.
	int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
	if (keep_mtime) {
		// futimens puts the old access and modification times back, but the change time still
		// moves to now and cannot be set this way. With an equal size and inode it is the one sign
		// left that the content differs.
		timespec times[2] = {before.st_atim, before.st_mtim};
		ASSERT_EQ(futimens(fd, times), 0);
	}
	close(fd);
	struct stat after{};
	ASSERT_EQ(stat(path.c_str(), &after), 0);
	ASSERT_EQ(after.st_ino, before.st_ino);
}

/*
 * Long enough for a cached copy of path to be trusted: file times on a
 * nanosecond file system come from a tick of a few ms, on others from whole
 * seconds.
 */
void LetSettle(const std::string &path)
{
	struct stat st{};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// Zero nanoseconds in both times are taken to mean a file system with whole seconds; 2200 ms
	// then spans two full ticks, and 150 ms is ample for ticks of a few ms.
	bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
	std::this_thread::sleep_for(std::chrono::milliseconds(coarse ? 2200 : 150));
}

void ResetError()
{
	MOKUCErrSetEx(0, "", 0);
}

// ---------------------------------------------------------------- lists

TEST(PlatformList, PushCopiesGrowsAndKeepsOrder)
{
	List list(MOKUCSzListAlloc(0));
	ASSERT_TRUE(list);
	EXPECT_EQ(list->nItem, 0);
	char text[8];
	// One buffer serves the thousand pushes, and each push returns the new count, so i + 1. If the
	// list kept the pointer instead of a copy, the items would read "changed" in the end.
	for (int i = 0; i < 1000; i++) {
		snprintf(text, sizeof text, "i%d", i);
		ASSERT_EQ(WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, text); }), i + 1);
	}
	strcpy(text, "changed");
	ASSERT_EQ(list->nItem, 1000);
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 0), "i0");
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 999), "i999");
	EXPECT_EQ(MOKUCSzListGet(list.get(), 1000), nullptr);
	EXPECT_EQ(MOKUCSzListGet(list.get(), -1), nullptr);
	EXPECT_EQ(MOKUCSzListGet(nullptr, 0), nullptr);
	EXPECT_EQ(MOKUCSzListFind(list.get(), "i500"), 500);
	EXPECT_LT(MOKUCSzListFind(list.get(), "i1000"), 0);
	EXPECT_EQ(MOKUCSzListFind(list.get(), "i5"), 5); /* exact match, not i50 or i500 */

	/* items are owned and writable in place */
	char *item = MOKUCSzListGet(list.get(), 1);
	item[0] = 'X';
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 1), "X1");
}

TEST(PlatformList, PushRefusesBadArguments)
{
	List list(MOKUCSzListAlloc(2));
	ResetError();
	EXPECT_LT(WithList(list, [](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, nullptr); }), 0);
	EXPECT_EQ(MOKUCErrGet(), 0x0D00);
	PMOKUC_SZLIST none = nullptr;
	EXPECT_LT(MOKUCSzListPush(&none, "x"), 0);
	EXPECT_LT(MOKUCSzListPush(nullptr, "x"), 0);
	EXPECT_EQ(MOKUCSzListAlloc(-1), nullptr);
	EXPECT_EQ(list->nItem, 0);
}

TEST(PlatformList, RemoveShiftsTheRestDown)
{
	// Index 3 is the last item and 4 is one past it; a bad index returns 0 and leaves the four
	// items as they were.
	struct Case {
		int index;
		int ok;
		std::vector<std::string> left;
	} cases[] = {
		{0, 1, {"b", "c", "d"}},
		{1, 1, {"a", "c", "d"}},
		{3, 1, {"a", "b", "c"}},
		{4, 0, {"a", "b", "c", "d"}},
		{-1, 0, {"a", "b", "c", "d"}},
	};
	for (const Case &c : cases) {
		List list(MOKUCSzListAlloc(1));
		for (const char *t : {"a", "b", "c", "d"})
			WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, t); });
		EXPECT_EQ(MOKUCSzListRemove(list.get(), c.index) != 0, c.ok != 0) << c.index;
		EXPECT_EQ(Items(list.get()), c.left) << c.index;
	}
	EXPECT_EQ(MOKUCSzListRemove(nullptr, 0), 0);
}

TEST(PlatformList, JoinGrowsTheCallersBuffer)
{
	List list(MOKUCSzListAlloc(4));
	for (const char *t : {"80", "443", "8000-8080"})
		WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, t); });

	// Four bytes cannot hold the joined text. The result is the length without the terminator: 2 +
	// 2 + 3 + 2 + 9 = 18, so the buffer must grow to at least 19 and size must report it. The
	// buffer comes from malloc because the join may reallocate it.
	int size = 4;
	char *buf = static_cast<char *>(malloc(size));
	EXPECT_EQ(MOKUCSzListJoin(list.get(), ", ", &buf, &size), 18);
	EXPECT_STREQ(buf, "80, 443, 8000-8080");
	EXPECT_GE(size, 19);

	/* a buffer that is large enough is kept as it is */
	char *before = buf;
	int big = size;
	// With one-character separators the text is 2 + 1 + 3 + 1 + 9 = 16 characters and fits, so
	// neither address nor size may change.
	EXPECT_EQ(MOKUCSzListJoin(list.get(), ",", &buf, &size), 16);
	EXPECT_STREQ(buf, "80,443,8000-8080");
	EXPECT_EQ(buf, before);
	EXPECT_EQ(size, big);
	free(buf);

	/* no buffer yet, and an empty list */
	char *none = nullptr;
	int zero = 0;
	List empty(MOKUCSzListAlloc(1));
	EXPECT_EQ(MOKUCSzListJoin(empty.get(), ",", &none, &zero), 0);
	ASSERT_NE(none, nullptr);
	EXPECT_STREQ(none, "");
	EXPECT_GE(zero, 1);
	free(none);

	char *b = nullptr;
	int s = 0;
	EXPECT_LT(MOKUCSzListJoin(nullptr, ",", &b, &s), 0);
	EXPECT_LT(MOKUCSzListJoin(list.get(), nullptr, &b, &s), 0);
	EXPECT_LT(MOKUCSzListJoin(list.get(), ",", nullptr, &s), 0);
	EXPECT_LT(MOKUCSzListJoin(list.get(), ",", &b, nullptr), 0);
	EXPECT_EQ(b, nullptr);
}

TEST(PlatformList, StrTokSkipsEmptyPiecesAndAppends)
{
	struct Case {
		const char *text;
		const char *sep;
		std::vector<std::string> pieces;
	} cases[] = {
		{"a,b,c", ",", {"a", "b", "c"}},
		{",,cifs,,nfs,", ",", {"cifs", "nfs"}},
		{"a b\tc", " \t", {"a", "b", "c"}},
		{"", ",", {}},
		{",,,", ",", {}},
		{"whole", "", {"whole"}},
		{"80-90", ",", {"80-90"}},
		/* separators past 127 are bytes like any other, not negative indexes */
		{"a\xe9" "b\xff\xff" "c\x01" "d", "\xff\xe9", {"a", "b", "c\x01" "d"}},
		{"x\x7fy", "\x7f", {"x", "y"}},
	};
	for (const Case &c : cases) {
		List list(MOKUCSzListAlloc(1));
		// An item already in the list shows that pieces are appended, and that the return value
		// counts the new pieces, not the list.
		WithList(list, [](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, "kept"); });
		std::string text = c.text;
		int n = WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCStrTok(text.c_str(), c.sep, l); });
		EXPECT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
		std::vector<std::string> want{"kept"};
		want.insert(want.end(), c.pieces.begin(), c.pieces.end());
		EXPECT_EQ(Items(list.get()), want) << c.text;
		// Unlike strtok, the call writes no terminators into its input.
		EXPECT_EQ(text, c.text);
	}
	List list(MOKUCSzListAlloc(1));
	EXPECT_LT(WithList(list, [](PMOKUC_SZLIST *l) { return MOKUCStrTok(nullptr, ",", l); }), 0);
	EXPECT_LT(MOKUCStrTok("a", ",", nullptr), 0);
	MOKUCSzListFree(nullptr);
}

/*
 * Items are handed out by address: each stays where it is, whole and
 * writable, while the list grows and moves, other items come and go, and
 * more are split into it.
 */
TEST(PlatformList, ItemsStayInPlaceWhileOthersComeAndGo)
{
	List list(MOKUCSzListAlloc(2));
	std::map<std::string, char *> at;
	auto push = [&](const std::string &t) {
		ASSERT_GT(WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, t.c_str()); }), 0);
		// Records where the new item lies; later checks compare against this address. The texts
		// are unique, so they can be the map's keys.
		at[t] = list->pszItem[list->nItem - 1];
	};
	/* texts built by appending: g++ 12 at -O2 warns falsely on "lit" + str */
	auto text = [](const char *head, int i, size_t dots) {
		return std::string(head).append(std::to_string(i)).append(dots, '.');
	};
	for (int i = 0; i < 3000; i++)
		push(text("item", i, static_cast<size_t>(i % 37)));
	push(std::string(20000, 'L')); /* longer than any pool */
	std::string csv;
	for (int i = 0; i < 500; i++)
		csv.append(text("p", i, 0)).append(",");
	ASSERT_EQ(WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCStrTok(csv.c_str(), ",", l); }), 500);
	// The 3000 items and the long one fill indexes 0 to 3000, so the first piece is at 3001. The
	// comma at the end of csv adds no piece.
	for (int i = 0; i < 500; i++)
		at[text("p", i, 0)] = list->pszItem[3001 + i];

	/* take out every item whose number is not a multiple of 3, from the front and the back */
	std::vector<std::string> kept;
	// Goes from the back, since a removal shifts the later items down and those have been visited.
	// Left are 1000 of the items, 167 of the pieces and the long text, 1168 in total.
	for (int i = list->nItem - 1; i >= 0; i--) {
		std::string t = list->pszItem[i];
		// Skips "item" or "p" to reach the number; stoi stops at the dots, and the long text is
		// let through before its letters would make stoi throw.
		std::string digits = t.substr(t[0] == 'p' ? 1 : 4);
		bool keep = t[0] == 'L' || std::stoi(digits) % 3 == 0;
		if (!keep) {
			ASSERT_EQ(MOKUCSzListRemove(list.get(), i), 1);
			at.erase(t);
		}
	}
	ASSERT_EQ(list->nItem, static_cast<int>(at.size()));
	for (int i = 0; i < list->nItem; i++) {
		std::string t = list->pszItem[i];
		ASSERT_EQ(at.count(t), 1u) << t;
		EXPECT_EQ(list->pszItem[i], at[t]) << t;
	}
	/* more pushes, then every kept text is still whole and can be written in place */
	for (int i = 0; i < 2000; i++)
		push(text("late", i, 0));
	for (auto &[text, where] : at) {
		ASSERT_EQ(std::string(where), text);
		// Writes each text over at its full length. If two texts shared bytes, or one ran into a
		// neighbour's terminator, the second loop would find a wrong length.
		memset(where, 'w', text.size());
	}
	for (auto &[text, where] : at)
		EXPECT_EQ(std::string(where), std::string(text.size(), 'w'));
}

// ---------------------------------------------------------------- hashes

TEST(PlatformHash, SetGetReplaceAndRemoveAll)
{
	PMOKUC_SZHASH raw = MOKUCSzHashAlloc(1024);
	ASSERT_NE(raw, nullptr);
	// The hash stays a raw pointer during the filling, as a set may move it; the owner takes it
	// once the address is final.
	for (int i = 0; i < 500; i++) {
		std::string k = "key" + std::to_string(i), v = "value" + std::to_string(i);
		ASSERT_EQ(MOKUCSzHashSetValue(&raw, k.c_str(), v.c_str()), 0);
	}
	Hash hash(raw);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "key0"), "value0");
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "key499"), "value499");
	EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), "key500"), nullptr);
	EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), "KEY0"), nullptr);

	raw = hash.release();
	// Setting an empty text stores it: the key then has the value "" and does not turn absent.
	EXPECT_EQ(MOKUCSzHashSetValue(&raw, "key0", ""), 0);
	hash.reset(raw);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "key0"), "");

	MOKUCHashRemoveAll(hash.get());
	EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), "key1"), nullptr);
	raw = hash.release();
	EXPECT_EQ(MOKUCSzHashSetValue(&raw, "again", "1"), 0);
	hash.reset(raw);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "again"), "1");

	PMOKUC_SZHASH none = nullptr;
	EXPECT_LT(MOKUCSzHashSetValue(&none, "k", "v"), 0);
	EXPECT_LT(MOKUCSzHashSetValue(nullptr, "k", "v"), 0);
	EXPECT_EQ(MOKUCSzHashGetValue(nullptr, "k"), nullptr);
	MOKUCHashRemoveAll(nullptr);
	MOKUCSzHashFree(nullptr);
}

/* Keys that begin one another are told apart, in a small hash and in a large one. */
TEST(PlatformHash, KeysThatArePrefixesOfOthers)
{
	// With 0 extra keys the hash ends up with 4, with 30 it ends up with 34, far more than it was
	// allocated for.
	for (int extra : {0, 30}) {
		PMOKUC_SZHASH raw = MOKUCSzHashAlloc(4);
		for (int i = 0; i < extra; i++)
			ASSERT_EQ(MOKUCSzHashSetValue(&raw, std::string("x").append(std::to_string(i)).c_str(), "x"), 0);
		for (const char *k : {"ab", "", "abc", "a"})
			ASSERT_EQ(MOKUCSzHashSetValue(&raw, k, (std::string("v:") + k).c_str()), 0);
		Hash hash(raw);
		for (const char *k : {"a", "abc", "", "ab", "abc", "a"})
			EXPECT_EQ(std::string(MOKUCSzHashGetValue(hash.get(), k)), std::string("v:") + k)
				<< '"' << k << "\" with " << extra;
		// "x" is the head of x0 to x29 in the large hash, and "abcd" goes one past a stored key;
		// neither partial match may count.
		for (const char *k : {"abcd", "b", "A", "x"})
			EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), k), nullptr) << k << " with " << extra;
	}
}

/*
 * Emptied and filled again, as a reader does once per section: no key of an
 * earlier filling shows, small and large fillings alike, and a value handed
 * out stays valid while other keys are added.
 */
TEST(PlatformHash, RefillsAfterRemoveAllAndValuesStayValid)
{
	Hash hash(MOKUCSzHashAlloc(16));
	ASSERT_TRUE(hash);
	auto get = [&](const std::string &key) {
		const char *v = MOKUCSzHashGetValue(hash.get(), key.c_str());
		return v ? std::string(v) : std::string("<absent>");
	};
	/* built by appending: g++ 12 at -O2 warns falsely on "lit" + str */
	auto name = [](int round, int i) {
		std::string s("r");
		s.append(std::to_string(round)).append("k").append(std::to_string(i));
		return s;
	};
	auto value = [](const std::string &k) { return std::string("v").append(k); };
	// Rounds alternate 7 and 40 keys, so each size is refilled after the other, and the round
	// number in the names makes a leftover of an earlier filling visible.
	for (int round = 0; round < 6; round++) {
		int keys = round % 2 ? 40 : 7; /* indexed, or scanned */
		MOKUCHashRemoveAll(hash.get());
		PMOKUC_SZHASH raw = hash.release();
		for (int i = 0; i < keys; i++) {
			std::string k = name(round, i);
			ASSERT_EQ(MOKUCSzHashSetValue(&raw, k.c_str(), value(k).c_str()), 0);
		}
		/* a later line of the same key wins */
		ASSERT_EQ(MOKUCSzHashSetValue(&raw, name(round, 0).c_str(), "last"), 0);
		hash.reset(raw);
		for (int i = 1; i < keys; i++) {
			std::string k = name(round, i);
			EXPECT_EQ(get(k), value(k));
		}
		EXPECT_EQ(get(name(round, 0)), "last");
		if (round > 0) {
			EXPECT_EQ(get(name(round - 1, 1)), "<absent>");
		}
	}

	MOKUCHashRemoveAll(hash.get());
	PMOKUC_SZHASH raw = hash.release();
	ASSERT_EQ(MOKUCSzHashSetValue(&raw, "first", "short"), 0);
	// The 200 keys that follow force growth; if values moved with the table, this pointer would go
	// stale. The last check wants the very same address.
	const char *kept = MOKUCSzHashGetValue(raw, "first");
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(MOKUCSzHashSetValue(&raw, std::string("more").append(std::to_string(i)).c_str(), "x"), 0);
	hash.reset(raw);
	EXPECT_STREQ(kept, "short");
	EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), "first"), kept);
}

// ---------------------------------------------------------------- error state

TEST(PlatformError, StateIsPerThread)
{
	MOKUCErrSetEx(0x0900, "mine", 12);
	// A new thread starts with code 0 and an empty name, not with the caller's error; its own
	// error must not show up here after the join.
	std::thread other([] {
		EXPECT_EQ(MOKUCErrGet(), 0);
		EXPECT_STREQ(MOKUCErrorGetFile(), "");
		MOKUCErrSetEx(0x0200, "theirs", 34);
		EXPECT_EQ(MOKUCErrorGetLine(), 34);
	});
	other.join();
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_STREQ(MOKUCErrorGetFile(), "mine");
	EXPECT_EQ(MOKUCErrorGetLine(), 12);
	// A null file name is stored as an empty one, so readers get a string they can print.
	MOKUCErrSetEx(1, nullptr, 1);
	EXPECT_STREQ(MOKUCErrorGetFile(), "");
}

// ---------------------------------------------------------------- section files

struct Expect {
	const char *section;
	// Distinct keys in the section: a repeated key counts once.
	int count;
	std::vector<std::pair<const char *, const char *>> pairs;
	// Keys that must not be found, with near misses such as a key that still has its leading tab
	// or comment sign.
	std::vector<const char *> absent;
};

struct SyntaxCase {
	const char *what;
	const char *content;
	std::vector<std::string> sections;
	std::vector<Expect> reads;
};

// Some counts need a look. An unclosed "[broken" does not end section A, so j=2 still belongs to
// it and the count is 2. A section written twice is listed twice, but a read takes the first, so
// extra is absent. White space is dropped before a key and kept at the end of a value: "v v ".
const SyntaxCase kSyntax[] = {
	{"writer output",
	 "[RULE_00001]\n\tports=SELF:777:src\n\tenabled=1\n\tprotocol=3\n[RULE_00002]\n\tports=ALL::src\n",
	 {"RULE_00001", "RULE_00002"},
	 {{"RULE_00001", 3, {{"ports", "SELF:777:src"}, {"enabled", "1"}, {"protocol", "3"}}, {"\tports"}},
	  {"RULE_00002", 1, {{"ports", "ALL::src"}}, {"enabled"}}}},
	{"CRLF line ends",
	 "[A]\r\n\tk=v\r\n\tempty=\r\n",
	 {"A"},
	 {{"A", 2, {{"k", "v"}, {"empty", ""}}, {}}}},
	{"lone CR inside a value, no final line end",
	 "[A]\nk=x\ry\nlast=z",
	 {"A"},
	 {{"A", 2, {{"k", "x\ry"}, {"last", "z"}}, {}}}},
	{"leading white space before keys and headers",
	 "  [A]\n \t key=v v \n",
	 {"A"},
	 {{"A", 1, {{"key", "v v "}}, {}}}},
	{"comments and blank lines",
	 "# c\n; c\n[A]\n\n# x=1\n\t; y=2\n\t#z=3\nk=1\n\n",
	 {"A"},
	 {{"A", 1, {{"k", "1"}}, {"x", "y", "z", "# x", "#z"}}}},
	{"lines before the first header",
	 "stray=1\n[A]\nk=2\n",
	 {"A"},
	 {{"A", 1, {{"k", "2"}}, {"stray"}}}},
	{"key lines without = or without key",
	 "[A]\njustword\n=novalue\nk=a=b\n",
	 {"A"},
	 {{"A", 1, {{"k", "a=b"}}, {"justword", ""}}}},
	{"duplicate key: the later value, counted once",
	 "[A]\nk=first\nother=o\nk=second\n",
	 {"A"},
	 {{"A", 2, {{"k", "second"}, {"other", "o"}}, {}}}},
	{"duplicate section: both listed, the first read",
	 "[A]\nk=1\n[B]\n[A]\nk=2\nextra=3\n",
	 {"A", "B", "A"},
	 {{"A", 1, {{"k", "1"}}, {"extra"}}, {"B", 0, {}, {"k"}}}},
	{"header text after ] ignored, unclosed header ignored",
	 "[A] trailing\nk=1\n[broken\nj=2\n",
	 {"A"},
	 {{"A", 2, {{"k", "1"}, {"j", "2"}}, {}}}},
	{"absent section and file without sections",
	 "# nothing\nk=1\n",
	 {},
	 {{"A", 0, {}, {"k"}}}},
	{"empty file", "", {}, {{"A", 0, {}, {}}}},
};

TEST(PlatformSection, SyntaxTable)
{
	TempDir dir;
	int n = 0;
	for (const SyntaxCase &c : kSyntax) {
		/* a new path per case: the cache must not mask the content */
		std::string path = dir / ("case" + std::to_string(n++) + ".conf");
		WriteFile(path, c.content);
		int result = -99;
		EXPECT_EQ(Sections(path, &result), c.sections) << c.what;
		EXPECT_EQ(result, static_cast<int>(c.sections.size())) << c.what;
		for (const Expect &e : c.reads) {
			SectionRead r = ReadSection(path, e.section);
			EXPECT_EQ(r.result, e.count) << c.what << " [" << e.section << "]";
			for (const auto &[k, v] : e.pairs)
				EXPECT_EQ(r.Get(k), v) << c.what << " key " << k;
			for (const char *k : e.absent)
				EXPECT_EQ(r.Get(k), "<absent>") << c.what << " key " << k;
		}
	}
}

TEST(PlatformSection, GetSectionAddsToTheHashItIsGiven)
{
	TempDir dir;
	std::string path = dir / "a.conf";
	WriteFile(path, "[A]\nk=1\n");
	PMOKUC_SZHASH raw = MOKUCSzHashAlloc(4);
	// A pair put in beforehand must survive, as the read does not empty the hash. The return value
	// counts the file's pairs, 1, not the 2 then in the hash.
	MOKUCSzHashSetValue(&raw, "old", "x");
	EXPECT_EQ(MOKUCFileGetSection(path.c_str(), "A", &raw), 1);
	Hash hash(raw);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "old"), "x");
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "k"), "1");
}

/*
 * The values a section read hands out stay whole while the file is
 * replaced and its parsed copy pushed out by many others, and a hash
 * filled from many files without being emptied holds each file's pairs,
 * later ones winning, also when a value is set to itself.
 */
TEST(PlatformSection, ValuesOutliveTheFilesCopyAndMixAcrossFiles)
{
	TempDir dir;
	std::string path = dir / "eth0.conf";
	WriteFile(path, "[A]\nk=first-value\nother=o\n");
	SectionRead first = ReadSection(path, "A");
	ASSERT_EQ(first.result, 2);
	const char *held = MOKUCSzHashGetValue(first.hash.get(), "k");
	ASSERT_STREQ(held, "first-value");

	WriteFile(dir / "new.tmp", "[A]\nk=second-value\n");
	// The rename gives the path a new inode, while held still points at a value from the first
	// version.
	ASSERT_EQ(rename((dir / "new.tmp").c_str(), path.c_str()), 0);
	EXPECT_EQ(ReadSection(path, "A").Get("k"), "second-value");
	PMOKUC_SZHASH mixed = MOKUCSzHashAlloc(4);
	ASSERT_NE(mixed, nullptr);
	ASSERT_EQ(MOKUCSzHashSetValue(&mixed, "shared", "set"), 0);
	/* texts built by appending: g++ 12 at -O2 warns falsely on "lit" + str */
	auto key = [](const char *head, int i) { return std::string(head).append(std::to_string(i)); };
	for (int i = 0; i < 30; i++) {
		std::string other = dir / key("f", i).append(".conf");
		WriteFile(other, key("[S]\nshared=", i).append(key("\nown", i)).append(key("=v", i)).append("\n"));
		// Each file adds its two pairs and returns 2, although shared is there already. The last
		// file, f29, leaves "29".
		ASSERT_EQ(MOKUCFileGetSection(other.c_str(), "S", &mixed), 2) << i;
	}
	Hash hash(mixed);
	EXPECT_STREQ(held, "first-value");
	EXPECT_EQ(first.Get("other"), "o");
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "shared"), "29");
	for (int i = 0; i < 30; i++)
		EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), key("own", i).c_str()), key("v", i).c_str()) << i;
	/* a value set to itself, and a read value replaced */
	mixed = hash.release();
	// The new value lies in the hash's own storage, so it must not be freed or overwritten before
	// it is read.
	ASSERT_EQ(MOKUCSzHashSetValue(&mixed, "own3", MOKUCSzHashGetValue(mixed, "own3")), 0);
	ASSERT_EQ(MOKUCSzHashSetValue(&mixed, "own4", std::string(100, 'r').c_str()), 0);
	hash.reset(mixed);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "own3"), "v3");
	EXPECT_EQ(std::string(MOKUCSzHashGetValue(hash.get(), "own4")), std::string(100, 'r'));
	MOKUCHashRemoveAll(hash.get());
	mixed = hash.release();
	EXPECT_EQ(MOKUCFileGetSection(path.c_str(), "A", &mixed), 1);
	hash.reset(mixed);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "k"), "second-value");
	EXPECT_EQ(MOKUCSzHashGetValue(hash.get(), "own4"), nullptr);
}

/*
 * A hash that points into a parsed copy never shows a rewrite half: the file
 * rewritten in place with the same size and its old mtime between two reads
 * into one hash gives the new pairs whole, and a value held from the first
 * read stays the old text.
 */
TEST(PlatformSection, AHashRefilledAfterARewriteHoldsOnlyTheNewFile)
{
	TempDir dir;
	std::string path = dir / "eth0.conf";
	WriteFile(path, "[A]\nk=old1\nj=old2\n");
	// Without the wait the copy might be too fresh to be relied on and the file would be read
	// again anyway, so the hidden change would not be tested.
	LetSettle(path);
	PMOKUC_SZHASH raw = MOKUCSzHashAlloc(4);
	ASSERT_EQ(MOKUCFileGetSection(path.c_str(), "A", &raw), 2);
	Hash hash(raw);
	const char *held = MOKUCSzHashGetValue(hash.get(), "k");
	ASSERT_STREQ(held, "old1");

	Overwrite(path, "[A]\nk=new1\nj=new2\n", true);
	// The read into another hash makes the cache take up the new version while the first hash
	// still holds values of the old one.
	SectionRead other = ReadSection(path, "A");
	EXPECT_EQ(other.Get("k"), "new1");
	EXPECT_STREQ(held, "old1");
	MOKUCHashRemoveAll(hash.get());
	raw = hash.release();
	ASSERT_EQ(MOKUCFileGetSection(path.c_str(), "A", &raw), 2);
	hash.reset(raw);
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "k"), "new1");
	EXPECT_STREQ(MOKUCSzHashGetValue(hash.get(), "j"), "new2");
}

/*
 * A section of many keys, some repeated: each counted once with its last
 * value, read alone into an empty hash and on top of pairs already there.
 */
TEST(PlatformSection, LargeSectionsKeepTheirLastValues)
{
	TempDir dir;
	std::string path = dir / "wide.conf", content = "[W]\n";
	auto key = [](int i) { return std::string("key").append(std::to_string(i)); };
	for (int i = 0; i < 40; i++)
		content.append(key(i)).append("=first").append(std::to_string(i)).append("\n");
	// Key 3 comes back twice and counts once: 40 keys plus zeta make 41. The key3 in [Next] must
	// not get in.
	for (int i : {3, 17, 39, 3})
		content.append(key(i)).append("=again").append(std::to_string(i)).append("\n");
	/* a key unlike all before it, then again */
	content.append("zeta=1\nzeta=2\n[Next]\nkey3=other\n");
	WriteFile(path, content);
	auto want = [](int i) {
		return std::string(i == 3 || i == 17 || i == 39 ? "again" : "first").append(std::to_string(i));
	};

	SectionRead alone = ReadSection(path, "W");
	EXPECT_EQ(alone.result, 41);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(alone.Get(key(i).c_str()), want(i)) << i;
	EXPECT_EQ(alone.Get("zeta"), "2");

	PMOKUC_SZHASH raw = MOKUCSzHashAlloc(4);
	// Keys 30 to 39 are in the file too and get its values; 40 to 49 are not and keep "set".
	for (int i = 30; i < 50; i++)
		ASSERT_EQ(MOKUCSzHashSetValue(&raw, key(i).c_str(), "set"), 0);
	EXPECT_EQ(MOKUCFileGetSection(path.c_str(), "W", &raw), 41);
	Hash hash(raw);
	for (int i = 0; i < 50; i++) {
		const char *v = MOKUCSzHashGetValue(hash.get(), key(i).c_str());
		ASSERT_NE(v, nullptr) << i;
		EXPECT_EQ(std::string(v), i < 40 ? want(i) : std::string("set")) << i;
	}
}

TEST(PlatformSection, EnumAppendsToALongList)
{
	TempDir dir;
	std::string path = dir / "many.conf", content;
	for (int i = 0; i < 3000; i++)
		content += "[RULE_" + std::to_string(i) + "]\n\tenabled=1\n";
	WriteFile(path, content);
	List list(MOKUCSzListAlloc(1));
	WithList(list, [](PMOKUC_SZLIST *l) { return MOKUCSzListPush(l, "before"); });
	EXPECT_EQ(WithList(list, [&](PMOKUC_SZLIST *l) { return MOKUCFileEnumSection(path.c_str(), l); }),
		  3000);
	ASSERT_EQ(list->nItem, 3001);
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 0), "before");
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 1), "RULE_0");
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 3000), "RULE_2999");
}

TEST(PlatformSection, UnreadablePathsFailAndRecordTheError)
{
	TempDir dir;
	qova::test::MakeDirs(dir / "sub");
	// A directory exists, but cannot be read as a file; both calls must fail on it as on a missing
	// path.
	for (std::string path : {dir / "missing.conf", dir / "sub"}) {
		ResetError();
		int result = 0;
		EXPECT_TRUE(Sections(path, &result).empty());
		EXPECT_LT(result, 0) << path;
		EXPECT_EQ(MOKUCErrGet(), 0x0900) << path;
		EXPECT_LT(ReadSection(path, "A").result, 0) << path;
	}
	// x does not exist either, so 0x0D00 rather than 0x0900 shows that the missing hash is noticed
	// before the file is opened.
	PMOKUC_SZHASH none = nullptr;
	ResetError();
	EXPECT_LT(MOKUCFileGetSection((dir / "x").c_str(), "A", &none), 0);
	EXPECT_EQ(MOKUCErrGet(), 0x0D00);
	PMOKUC_SZLIST nolist = nullptr;
	EXPECT_LT(MOKUCFileEnumSection((dir / "x").c_str(), &nolist), 0);
}

/*
 * A cached copy must never hide a change: a file replaced by rename, a file
 * rewritten in place with the same size at once, and the same after the
 * first copy had settled, with the old mtime put back as cp -p would.
 */
TEST(PlatformSection, CacheReReadsChangedFiles)
{
	TempDir dir;
	std::string path = dir / "eth0.conf";
	WriteFile(path, "[RULE_1]\nk=aaaa\n");
	EXPECT_EQ(ReadSection(path, "RULE_1").Get("k"), "aaaa");

	// The texts in this test have equal length, so size cannot give a change away; this step
	// differs by inode.
	WriteFile(dir / "new.tmp", "[RULE_2]\nk=bbbb\n");
	ASSERT_EQ(rename((dir / "new.tmp").c_str(), path.c_str()), 0);
	EXPECT_EQ(Sections(path), std::vector<std::string>{"RULE_2"});
	EXPECT_EQ(ReadSection(path, "RULE_2").Get("k"), "bbbb");

	// Same inode and size, written at once after a read: the times may still fall in the same
	// tick, so for a copy this fresh equal times prove nothing.
	Overwrite(path, "[RULE_3]\nk=cccc\n", false);
	EXPECT_EQ(Sections(path), std::vector<std::string>{"RULE_3"});
	EXPECT_EQ(ReadSection(path, "RULE_3").Get("k"), "cccc");

	LetSettle(path);
	EXPECT_EQ(ReadSection(path, "RULE_3").Get("k"), "cccc");
	// The second read is the one that can be served from a settled copy, which sets up the rewrite
	// that follows.
	EXPECT_EQ(ReadSection(path, "RULE_3").Get("k"), "cccc");
	Overwrite(path, "[RULE_4]\nk=dddd\n", true);
	EXPECT_EQ(Sections(path), std::vector<std::string>{"RULE_4"});
	EXPECT_EQ(ReadSection(path, "RULE_4").Get("k"), "dddd");

	/* and one more in-place rewrite right after a trusted read */
	LetSettle(path);
	EXPECT_EQ(ReadSection(path, "RULE_4").Get("k"), "dddd");
	Overwrite(path, "[RULE_4]\nk=eeee\n", false);
	EXPECT_EQ(ReadSection(path, "RULE_4").Get("k"), "eeee");

	// A missing file is an error even though a copy of it was read before.
	ASSERT_EQ(unlink(path.c_str()), 0);
	int result = 0;
	Sections(path, &result);
	EXPECT_LT(result, 0);
}

/*
 * A reader lists the sections and reads each once. A file replaced in the
 * middle of that pass is read whole from the version it listed, never as
 * old names with new sections; a section read again, and the next listing,
 * see the new file.
 */
TEST(PlatformSection, APassReadsOneVersionOfTheFile)
{
	TempDir dir;
	std::string path = dir / "eth0.conf";
	WriteFile(path, "[A]\nk=old-a\n[B]\nk=old-b\n");
	LetSettle(path);
	EXPECT_EQ(ReadSection(path, "A").Get("k"), "old-a");

	// The listing opens the pass: after it, A and B are each read once from the version listed,
	// though the file is replaced in between.
	ASSERT_EQ(Sections(path), (std::vector<std::string>{"A", "B"}));
	EXPECT_EQ(ReadSection(path, "A").Get("k"), "old-a");
	WriteFile(dir / "new.tmp", "[B]\nk=new-b\n[C]\nk=new-c\n");
	ASSERT_EQ(rename((dir / "new.tmp").c_str(), path.c_str()), 0);
	EXPECT_EQ(ReadSection(path, "B").Get("k"), "old-b");

	/* read twice: asks the file, and the pass ends on the new copy */
	EXPECT_EQ(ReadSection(path, "B").Get("k"), "new-b");
	// The second read of B has dropped the old version, so A, which the new file lacks, gives 0
	// pairs.
	EXPECT_EQ(ReadSection(path, "A").result, 0);
	EXPECT_EQ(Sections(path), (std::vector<std::string>{"B", "C"}));
	EXPECT_EQ(ReadSection(path, "C").Get("k"), "new-c");

	/* a section the listing did not have is asked of the file */
	ASSERT_EQ(Sections(path), (std::vector<std::string>{"B", "C"}));
	WriteFile(dir / "new.tmp", "[D]\nk=new-d\n");
	ASSERT_EQ(rename((dir / "new.tmp").c_str(), path.c_str()), 0);
	EXPECT_EQ(ReadSection(path, "D").Get("k"), "new-d");
	// Asking for D ended the pass, so C, though listed, is now looked up in the new file and not
	// found.
	EXPECT_EQ(ReadSection(path, "C").result, 0);
}

TEST(PlatformSection, ManyFilesInTurnStayDistinct)
{
	TempDir dir;
	std::vector<std::string> paths;
	for (int i = 0; i < 20; i++) {
		// The section and key are the same in the 20 files, so a mix-up of copies would show as a
		// wrong id.
		paths.push_back(dir / ("if" + std::to_string(i) + ".conf"));
		WriteFile(paths.back(), "[S]\nid=" + std::to_string(i) + "\n");
	}
	for (int round = 0; round < 3; round++)
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(ReadSection(paths[i], "S").Get("id"), std::to_string(i));
}

TEST(PlatformSection, ConcurrentReadersSeeTheirOwnFiles)
{
	TempDir dir;
	std::vector<std::string> paths;
	for (int i = 0; i < 12; i++) {
		std::string name("t");
		name.append(std::to_string(i)).append(".conf");
		paths.push_back(dir / name);
		std::string content;
		// The value i * 100 + s names file and section at once: s stays below 50, so no two pairs
		// share a value.
		for (int s = 0; s < 50; s++)
			content.append("[S").append(std::to_string(s)).append("]\nv=")
				.append(std::to_string(i * 100 + s)).append("\n");
		WriteFile(paths.back(), content);
	}
	// The threads count mismatches here and the check comes after the join, when none of them runs
	// any more.
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 6; t++)
		threads.emplace_back([&, t] {
			for (int round = 0; round < 40; round++) {
				// Threads in the same round read six different files and meet on a file in other
				// rounds: thread 2 in round 15 reads file 5, section S15, and wants 515.
				int i = (t + round) % 12, s = round % 50;
				std::string name("S");
				name += std::to_string(s);
				if (ReadSection(paths[i], name.c_str()).Get("v") != std::to_string(i * 100 + s))
					wrong++;
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
}

/*
 * Reading every section of a large file one call at a time must not parse
 * the file per call: after the first parse, many section reads cost far
 * less than as many parses would.
 */
TEST(PlatformSection, SectionReadsReuseTheParsedFile)
{
	TempDir dir;
	std::string path = dir / "big.conf", content;
	for (int i = 0; i < 20000; i++)
		content += "[RULE_" + std::to_string(i) +
			   "]\n\tports=SELF:80,443:dest\n\tenabled=1\n\tprotocol=3\n"
			   "\tminrate=10\n\tmaxrate=100\n";
	WriteFile(path, content);
	LetSettle(path);

	using Clock = std::chrono::steady_clock;
	auto t0 = Clock::now();
	ASSERT_EQ(ReadSection(path, "RULE_0").result, 5);
	auto parse = Clock::now() - t0;

	t0 = Clock::now();
	for (int i = 1; i <= 200; i++) {
		// Steps of 99 spread the reads from RULE_99 to RULE_19800, within the 20000 sections, so a
		// search from the start each time would cost too.
		std::string name = "RULE_" + std::to_string(i * 99);
		ASSERT_EQ(ReadSection(path, name.c_str()).result, 5);
	}
	auto reads = Clock::now() - t0;
	/* 200 parses would take about 200 times the first call */
	EXPECT_LT(reads, parse * 20) << "first " << parse.count() << "ns, 200 reads "
				     << reads.count() << "ns";
}

// ---------------------------------------------------------------- key/value files

TEST(PlatformKeyValue, LineSyntaxTable)
{
	// The result counts the terminator, so "router" gives 7 and an empty value 1, which leaves 0
	// for an absent key. Quotes are removed as a pair: a value with just an opening quote keeps
	// it, so five characters give 6. Of repeated keys the last wins.
	struct Case {
		const char *content;
		const char *key;
		int result; /* >0 value length + 1, 0 absent */
		const char *value;
	} cases[] = {
		{"net_topology=\"router\"\n", "net_topology", 7, "router"},
		{"net_topology=router\n", "net_topology", 7, "router"},
		{"  net_topology=bridge\r\n", "net_topology", 7, "bridge"},
		{"k=\"\"\n", "k", 1, ""},
		{"k=\n", "k", 1, ""},
		{"k=\"open\n", "k", 6, "\"open"},
		{"k=a=b\n", "k", 4, "a=b"},
		{"#k=1\n", "k", 0, ""},
		{"  # k=1\n", "k", 0, ""},
		{"kk=1\nk2=2\n", "k", 0, ""},
		{"k=1\nk=\"2\"\n", "k", 2, "2"},
		{"other=1\nk=last", "k", 5, "last"},
		{"k\n", "k", 0, ""},
	};
	TempDir dir;
	int n = 0;
	for (const Case &c : cases) {
		std::string path = dir / ("kv" + std::to_string(n++));
		WriteFile(path, c.content);
		char buf[64];
		// Filled so that an absent key must actively write the empty text to pass.
		memset(buf, 'x', sizeof buf);
		EXPECT_EQ(MOKUCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0), c.result)
			<< c.content;
		EXPECT_STREQ(buf, c.value) << c.content;
		// For an absent key the value compared is "", and the answer is still no: absent is not
		// the same as empty.
		EXPECT_EQ(MOKUCFileCheckKeyValue(path.c_str(), c.key, c.value, 0), c.result > 0 ? 1 : 0)
			<< c.content;
	}
}

TEST(PlatformKeyValue, ValueThatDoesNotFitIsRefusedNotCut)
{
	TempDir dir;
	std::string path = dir / "qovainfo.conf";
	WriteFile(path, "k=\"12345\"\n");
	char buf[8];
	// Five characters and the terminator need 6 bytes, so 6 just fits and 5 is refused, with the
	// buffer emptied instead of holding a cut value.
	EXPECT_EQ(MOKUCFileGetKeyValue(path.c_str(), "k", buf, 6, 0), 6);
	EXPECT_STREQ(buf, "12345");
	memset(buf, 'x', sizeof buf);
	ResetError();
	EXPECT_LT(MOKUCFileGetKeyValue(path.c_str(), "k", buf, 5, 0), 0);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(MOKUCErrGet(), 0x0D00);
}

TEST(PlatformKeyValue, UnreadableFileIsAnError)
{
	TempDir dir;
	char buf[16] = "x";
	ResetError();
	EXPECT_LT(MOKUCFileGetKeyValue((dir / "none").c_str(), "k", buf, sizeof buf, 0), 0);
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_STREQ(buf, "");
	/* a "no" from a predicate is not an error */
	ResetError();
	EXPECT_EQ(MOKUCFileCheckKeyValue((dir / "none").c_str(), "k", "", 0), 0);
	EXPECT_EQ(MOKUCErrGet(), 0);
	EXPECT_LT(MOKUCFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), 0);
	EXPECT_LT(MOKUCFileGetKeyValue((dir / "none").c_str(), "k", buf, 0, 0), 0);
}

TEST(PlatformKeyValue, CheckComparesExactly)
{
	TempDir dir;
	std::string path = dir / "f";
	WriteFile(path, "support_wireless=\"yes\"\n");
	EXPECT_NE(MOKUCFileCheckKeyValue(path.c_str(), "support_wireless", "yes", 0), 0);
	EXPECT_EQ(MOKUCFileCheckKeyValue(path.c_str(), "support_wireless", "Yes", 0), 0);
	EXPECT_EQ(MOKUCFileCheckKeyValue(path.c_str(), "support_wireless", "ye", 0), 0);
	EXPECT_EQ(MOKUCFileCheckKeyValue(path.c_str(), "support_wireles", "yes", 0), 0);
}

TEST(PlatformKeyValue, SupportGetReadsTheDefaultsFileUnderTheRoot)
{
	struct Case {
		const char *content;
		int supported;
	} cases[] = {
		{"support_wireless=\"yes\"\n", 1},
		{"support_wireless=yes\n", 1},
		{"support_wireless=\"no\"\n", 0},
		{"support_wireless=\"YES\"\n", 0},
		{"support_wireless_x=\"yes\"\n", 0},
		{"# support_wireless=\"yes\"\n", 0},
	};
	for (const Case &c : cases) {
		// A new root for each case, gone at the end of the turn, so a case cannot see the file of
		// the one before.
		FakeRoot root;
		root.Write("/etc.defaults/qovainfo.conf", c.content);
		EXPECT_EQ(MOKUCSupportGet("support_wireless") != 0, c.supported != 0) << c.content;
	}
	// This root has the flag in /etc and no file in /etc.defaults; the first must not stand in for
	// the second.
	FakeRoot root;
	root.Write("/etc/qovainfo.conf", "support_wireless=\"yes\"\n");
	EXPECT_EQ(MOKUCSupportGet("support_wireless"), 0);
	EXPECT_EQ(MOKUCSupportGet(nullptr), 0);
}

// ---------------------------------------------------------------- plain files

TEST(PlatformFile, ExistFollowsTheFileSystem)
{
	TempDir dir;
	WriteFile(dir / "f", "x");
	qova::test::MakeDirs(dir / "d");
	// A link whose target is gone counts as missing, because the check follows links as stat does.
	ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
	EXPECT_NE(MOKUCFileExist((dir / "f").c_str()), 0);
	EXPECT_NE(MOKUCFileExist((dir / "d").c_str()), 0);
	EXPECT_EQ(MOKUCFileExist((dir / "missing").c_str()), 0);
	EXPECT_EQ(MOKUCFileExist((dir / "dangling").c_str()), 0);
	EXPECT_EQ(MOKUCFileExist(""), 0);
	EXPECT_EQ(MOKUCFileExist(nullptr), 0);
}

TEST(PlatformFile, TempFileIsUniquePrivateAndCloseOnExec)
{
	TempDir dir;
	std::string base = dir / "eth0.conf.XXXXXX";
	// The call writes the chosen name over the X's, so it needs writable arrays with a terminator;
	// iterating over base does not copy one.
	std::vector<char> a(base.begin(), base.end()), b(base.begin(), base.end());
	a.push_back('\0');
	b.push_back('\0');
	FILE *fa = MOKUCFileTempFileOpen(a.data());
	FILE *fb = MOKUCFileTempFileOpen(b.data());
	ASSERT_NE(fa, nullptr);
	ASSERT_NE(fb, nullptr);
	EXPECT_NE(std::string(a.data()), base);
	EXPECT_NE(std::string(a.data()), std::string(b.data()));
	// The part before the last six characters is the caller's and must come through unchanged;
	// that keeps the file in the directory asked for, where it can be renamed into place.
	EXPECT_EQ(std::string(a.data()).compare(0, base.size() - 6, base, 0, base.size() - 6), 0);

	EXPECT_NE(fcntl(fileno(fa), F_GETFD) & FD_CLOEXEC, 0);
	struct stat st{};
	ASSERT_EQ(stat(a.data(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_GT(fputs("[RULE_00001]\n", fa), 0);
	EXPECT_EQ(fclose(fa), 0);
	EXPECT_EQ(fclose(fb), 0);
	EXPECT_EQ(ReadFile(a.data()), "[RULE_00001]\n");
}

TEST(PlatformFile, TempFileRefusesBadTemplates)
{
	TempDir dir;
	// Five X's, a letter after the six, and a directory that does not exist. The error code may
	// differ between them, so it is checked for being set.
	for (std::string t : {dir / "x.XXXXX", dir / "x.XXXXXXy", dir / "missing/x.XXXXXX"}) {
		std::vector<char> buf(t.begin(), t.end());
		buf.push_back('\0');
		ResetError();
		EXPECT_EQ(MOKUCFileTempFileOpen(buf.data()), nullptr) << t;
		EXPECT_NE(MOKUCErrGet(), 0) << t;
	}
	EXPECT_EQ(MOKUCFileTempFileOpen(nullptr), nullptr);
	EXPECT_TRUE(qova::test::ListDir(dir.path()).empty());
}

// ---------------------------------------------------------------- exec

TEST(PlatformExec, ReturnsTheExitStatus)
{
	// 127 and 255 are genuine exit statuses here, so a caller can tell them from a failed start,
	// which is negative.
	for (int status : {0, 1, 127, 253, 254, 255}) {
		std::string cmd = "exit " + std::to_string(status);
		EXPECT_EQ(MOKUCExec("/bin/sh", "-c", cmd.c_str(), nullptr, nullptr), status) << cmd;
	}
}

TEST(PlatformExec, FailuresToStartAndSignalsAreNegative)
{
	TempDir dir;
	WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
	WriteFile(dir / "badinterp", "#!/nonexistent/interpreter\nexit 0\n", 0755);
	// In turn: no such file, no execute bit, a directory, an interpreter that does not exist, and
	// a bare name, which fails because PATH is not searched.
	for (std::string prog : {dir / "missing", dir / "plain", dir.path(), dir / "badinterp",
				 std::string("sh")}) {
		ResetError();
		EXPECT_LT(MOKUCExec(prog.c_str(), nullptr, nullptr, nullptr, nullptr), 0) << prog;
		EXPECT_EQ(MOKUCErrGet(), 0x0900) << prog;
	}
	// $$ is the shell's own id, so it kills itself and has no exit status to return.
	EXPECT_LT(MOKUCExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), 0);
	EXPECT_LT(MOKUCExec("/bin/sh", "-c", "kill -TERM $$", nullptr, nullptr), 0);
	EXPECT_LT(MOKUCExec(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(PlatformExec, PassesTheArgumentsVerbatimUpToTheFirstNull)
{
	FakeRoot root;
	// The script records its own path and then each argument in brackets on its own line, so
	// joined or split arguments would show.
	root.Write("/bin/show", "#!/bin/sh\n{ printf '%s\\n' \"$0\"; printf '[%s]\\n' \"$@\"; } "
				 "> \"$QOVATC_ROOT/args\"\n");
	chmod((root / "/bin/show").c_str(), 0755);
	std::string prog = root / "/bin/show";

	// No shell may stand between: a space, quotes, $(x), ; and * must arrive as typed.
	ASSERT_EQ(MOKUCExec(prog.c_str(), "force-reload", "/etc/tc dir", "it's \"q\"", "$(x);*"), 0);
	EXPECT_EQ(root.Read("/args"),
		  prog + "\n[force-reload]\n[/etc/tc dir]\n[it's \"q\"]\n[$(x);*]\n");

	// The null ends the arguments, and the two after it are not passed on.
	ASSERT_EQ(MOKUCExec(prog.c_str(), "stop", nullptr, "ignored", "ignored"), 0);
	EXPECT_EQ(root.Read("/args"), prog + "\n[stop]\n");

	ASSERT_EQ(MOKUCExec(prog.c_str(), "", nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(root.Read("/args"), prog + "\n[]\n");
}

TEST(PlatformExec, NoDescriptorOfTheCallerLeaksIntoTheChild)
{
	TempDir dir;
	std::string marker = dir / "marker";
	WriteFile(marker, "x");
	int fd = open(marker.c_str(), O_RDONLY); /* deliberately without O_CLOEXEC */
	ASSERT_GE(fd, 0);
	// dup2 leaves close-on-exec off, and 57 lies well above the low numbers, so closing a few
	// descriptors would not be enough.
	int high = dup2(fd, 57);
	ASSERT_EQ(high, 57);
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);

	char link[64] = {};
	std::string self = "/proc/self/fd/" + std::to_string(pipefd[1]);
	// readlink writes no terminator; the zeroed array with one byte held back supplies it.
	ASSERT_GT(readlink(self.c_str(), link, sizeof link - 1), 0);
	std::string pipe_name = link; /* pipe:[inode] */

	std::string out = dir / "fds";
	// The shell lists the targets of its own descriptors. Some may be gone by the time readlink
	// runs, such as the one used to expand the pattern, so failures are passed over to keep the
	// exit status 0.
	std::string script =
		"for f in /proc/$$/fd/*; do readlink \"$f\" || true; done > '" + out + "'";
	ASSERT_EQ(MOKUCExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
	std::string listing = ReadFile(out);
	EXPECT_EQ(listing.find(marker), std::string::npos) << listing;
	EXPECT_EQ(listing.find(pipe_name), std::string::npos) << listing;
	EXPECT_NE(listing.find(out), std::string::npos) << listing; /* the listing works */
	close(fd);
	close(high);
	close(pipefd[0]);
	close(pipefd[1]);
}

TEST(PlatformExec, TheEnvironmentIsInherited)
{
	FakeRoot root;
	// The child's shell expands the variable, so the file holds the root path if the environment
	// came along.
	std::string script = "printf %s \"$QOVATC_ROOT\" > \"$QOVATC_ROOT/seen\"";
	ASSERT_EQ(MOKUCExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
	EXPECT_EQ(root.Read("/seen"), root.path());
}

// Does nothing, but has to exist: the default action of SIGALRM would end the process, and an
// ignored signal would not interrupt the wait.
void OnAlarm(int) {}

/* Signals to the caller while it waits neither cut the wait short nor reach the child. */
TEST(PlatformExec, WaitsThroughInterruptionsWithDefaultSignals)
{
	struct sigaction act{}, old_alarm{}, old_pipe{};
	act.sa_handler = OnAlarm; /* no SA_RESTART: blocking calls see EINTR */
	sigemptyset(&act.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &act, &old_alarm), 0);
	struct sigaction ign{};
	ign.sa_handler = SIG_IGN;
	// An ignored signal stays ignored across exec unless it is reset, and the second child would
	// then reach exit 0.
	ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);
	// An alarm every 20 ms, so about 15 during the child's 0.3 s.
	itimerval every{{0, 20000}, {0, 20000}}, off{};
	ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

	int slow = MOKUCExec("/bin/sh", "-c", "sleep 0.3; exit 7", nullptr, nullptr);
	/* SIGPIPE ignored by the caller is back to its default in the child */
	int piped = MOKUCExec("/bin/sh", "-c", "kill -PIPE $$; exit 0", nullptr, nullptr);

	// The timer stops before the old handler returns; a late alarm under the default action would
	// kill the test program. The results are checked after the restoring.
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &old_alarm, nullptr);
	sigaction(SIGPIPE, &old_pipe, nullptr);
	EXPECT_EQ(slow, 7);
	EXPECT_LT(piped, 0);
}

} // namespace
