/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Helpers shared by the dump's tests: hand-built class trees, fixture
 * systems copied into a fake root, golden files compared with a diff, and
 * snapshots of output directories.
 */
#ifndef QOVA_TEST_DUMP_SUPPORT_H
#define QOVA_TEST_DUMP_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qovatc.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/rule_text.h"
#include "support/shell.h"

namespace qova::test {

inline std::string FixtureDir(const std::string &name)
{
	return std::string(QOVATC_SOURCE_DIR) + "/tests/fixtures/dump/" + name;
}

/* Copies the fixture's root/ tree into the fake root. */
inline void InstallFixture(const FakeRoot &root, const std::string &name)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	fs::copy(FixtureDir(name) + "/root", root.path(),
		 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
	ASSERT_FALSE(ec) << "copy fixture " << name << ": " << ec.message();
}

/* Byte-for-byte equality with a golden file; a unified diff on failure. */
inline void ExpectGolden(const std::string &golden, const std::string &actual)
{
	ASSERT_TRUE(FileExists(golden)) << "missing golden file " << golden;
	ASSERT_TRUE(FileExists(actual)) << "missing output " << actual;
	if (ReadFile(golden) == ReadFile(actual))
		return;
	ADD_FAILURE() << actual << " differs from " << golden << ":\n"
		      << Shell("diff -u '" + golden + "' '" + actual + "' 2>&1");
}

/* Golden comparison of text held in memory. */
inline void ExpectGoldenText(const std::string &golden, const std::string &text)
{
	TempDir dir;
	WriteFile(dir / "actual", text);
	ExpectGolden(golden, dir / "actual");
}

/* The paths record with every field inside dir (rules6 empty: no IPv6). */
inline QOVA_FW_TC_DUMP_PATHS DumpPaths(const std::string &dir, bool ipv6 = true)
{
	QOVA_FW_TC_DUMP_PATHS p;
	memset(&p, 0, sizeof p);
	snprintf(p.rules_path, sizeof p.rules_path, "%s/tc_rules.dump", dir.c_str());
	if (ipv6)
		snprintf(p.rules6_path, sizeof p.rules6_path, "%s/tc_6_rules.dump", dir.c_str());
	snprintf(p.cmd_path, sizeof p.cmd_path, "%s/tc_cmd.sh", dir.c_str());
	return p;
}

/* Name to content of every file directly in dir. */
inline std::map<std::string, std::string> Snapshot(const std::string &dir)
{
	std::map<std::string, std::string> out;
	for (const std::string &name : ListDir(dir)) {
		std::error_code ec;
		if (std::filesystem::is_regular_file(dir + "/" + name, ec))
			out[name] = ReadFile(dir + "/" + name);
		else
			out[name] = "<not a regular file>";
	}
	return out;
}

/* Previous outputs, so a test can see that a failed run left them alone. */
inline void WriteOldOutputs(const std::string &dir)
{
	WriteFile(dir + "/tc_rules.dump", "old v4\n");
	WriteFile(dir + "/tc_6_rules.dump", "old v6\n");
	WriteFile(dir + "/tc_cmd.sh", "old script\n");
	WriteFile(dir + "/tc_cmd.sh.reset", "old reset\n");
}

/* One level-2 class made the way compilation numbers it. */
struct ClassRates {
	unsigned rate;
	unsigned ceil;
};

/*
 * A root qdisc for the entry at index with the given level-2 classes (and
 * their leaves) and no level-1 class; class_count set.
 */
inline QOVA_FW_TC_QDISC *BuildRoot(const char *dev, int index,
				   const std::vector<ClassRates> &classes)
{
	auto *q = static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC)));
	int r = index + 11;
	snprintf(q->dev, sizeof q->dev, "%s", dev);
	snprintf(q->handle, sizeof q->handle, "%d", r);
	snprintf(q->kind, sizeof q->kind, "htb");
	QOVA_FW_TC_CLASS **link = &q->level2_classes;
	int n = 0;
	for (const ClassRates &want : classes) {
		auto *c = static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS)));
		snprintf(c->parent, sizeof c->parent, "%d:1", r);
		snprintf(c->classid, sizeof c->classid, "%d:%d", r, n + 101);
		snprintf(c->mark, sizeof c->mark, "%d", n + 101);
		snprintf(c->kind, sizeof c->kind, "htb");
		c->rate = want.rate;
		c->ceil = want.ceil;
		c->prio = n;
		auto *leaf = static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC)));
		snprintf(leaf->dev, sizeof leaf->dev, "%s", dev);
		snprintf(leaf->parent, sizeof leaf->parent, "%d:%d", r, n + 101);
		snprintf(leaf->handle, sizeof leaf->handle, "%d", n + 1001);
		snprintf(leaf->kind, sizeof leaf->kind, "sfq");
		c->qdisc = leaf;
		*link = c;
		link = &c->next;
		n++;
	}
	q->class_count = n;
	return q;
}

/* A rule section as the rule file writer writes it. */
inline std::string Rule(int id, const std::string &ports, int minrate, int maxrate,
			const std::string &source = "all", int ipDirection = 1, int protocol = 3,
			int enabled = 1)
{
	return Section(id, ports, enabled, protocol, minrate, maxrate, source, ipDirection);
}

/* The consumer takes the whole file, or the test fails with its complaint. */
inline void ExpectAccepted(Consumer which, const std::string &path)
{
	ExpectConsumerTakes(which, ReadFile(path), path);
}

/* sh -n accepts the script. */
inline void ExpectShellSyntax(const std::string &path)
{
	std::string out = Shell("sh -n '" + path + "' 2>&1; echo rc=$?");
	EXPECT_EQ(out, "rc=0\n") << path;
}

/* Every output of a dump that exists is checked by its consumer. */
inline void ExpectConsumersAccept(const QOVA_FW_TC_DUMP_PATHS &p)
{
	if (FileExists(p.rules_path))
		ExpectAccepted(Consumer::kIptables, p.rules_path);
	if (p.rules6_path[0] && FileExists(p.rules6_path))
		ExpectAccepted(Consumer::kIp6tables, p.rules6_path);
	if (FileExists(p.cmd_path)) {
		ExpectShellSyntax(p.cmd_path);
		ExpectShellSyntax(std::string(p.cmd_path) + ".reset");
	}
}

/*
 * Each interface block of a script is applied on its own, so a refusal
 * names the block; empty when it applied, else tc's complaint and the batch.
 */
inline std::string ApplyBlock(const std::string &block)
{
	std::string batch = TcBatch(block);
	std::string err = TcApply(batch);
	return err.empty() ? "" : err + "\n" + batch;
}

/* Every interface block of the script is taken by tc. */
inline void ExpectTcApplies(const std::string &script)
{
	if (std::string why = TcUnavailable(); !why.empty()) {
		GTEST_LOG_(INFO) << "not applied with tc: " << why;
		return;
	}
	const std::string begin = "\n######## Begin of ";
	for (size_t pos = script.find(begin); pos != std::string::npos;) {
		size_t next = script.find(begin, pos + 1);
		std::string block = script.substr(pos, next == std::string::npos ? next : next - pos);
		EXPECT_EQ(ApplyBlock(block), "");
		pos = next;
	}
}

} // namespace qova::test

#endif
