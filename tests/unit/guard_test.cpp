/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * No exception crosses the C ABI: every export, called on a small system
 * with each of its allocation requests refused in turn, and with a root too
 * long for any system path, returns one of its documented results and lets
 * nothing escape to the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dump_support.h"
#include "internal/api.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

#include "fixtures/reader/refusing_malloc.h"

namespace {

using namespace qova::test;

/* Far more requests than any export makes on the worked example. */
constexpr long kMaxRequests = 20000;

/* One call of an export: what it is given is made before the refusal is armed. */
class Env {
public:
	Env(const FakeRoot &root, const TempDir &out, long refuse)
		: dir_(root / "/etc/tc"), out_(out.path()), refuse_(refuse)
	{
	}
	const char *dir() const { return dir_.c_str(); }
	QOVA_FW_TC_DUMP_PATHS Paths() const { return DumpPaths(out_); }

	/* body() with the refusal armed; an exception reaching here is an escape. */
	int Armed(const std::function<int()> &body)
	{
		int r = INT_MIN;
		if (refuse_ > 0)
			RefuseNth(refuse_);
		try {
			r = body();
		} catch (...) {
			escaped_ = true;
		}
		taken_ = NthRefusalTaken();
		return r;
	}
	bool escaped() const { return escaped_; }
	bool taken() const { return taken_; }

private:
	std::string dir_;
	std::string out_;
	long refuse_;
	bool escaped_ = false;
	bool taken_ = false;
};

QOVA_FW_RULES *NewRule()
{
	QOVA_FW_RULES *rule = nullptr;
	EXPECT_EQ(QOVAFwTcBufRuleInit(&rule), 0);
	strcpy(rule->ports, "ALL::src");
	strcpy(rule->source, "all");
	rule->id = 1;
	rule->enabled = 1;
	rule->protocol = 3;
	return rule;
}

QOVA_FW_TC_IPTABLES_RULE *NewIptRule()
{
	QOVA_FW_TC_IPTABLES_RULE *rule = nullptr;
	EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(&rule), 0);
	strcpy(rule->iface_opt, "-o eth0");
	strcpy(rule->ports_opt, "--sport 80");
	return rule;
}

QOVA_FW_TC_QDISC *NewTree()
{
	auto *root = static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC)));
	auto *cls = static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS)));
	cls->qdisc = static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC)));
	root->level2_classes = cls;
	return root;
}

/*
 * An export, the source its guard logs under, and its results. ok: the
 * result on the worked example; longRoot: with $QOVATC_ROOT too long for a
 * system path; documented: every result a refused allocation may give.
 * Exports that return nothing count as 0.
 */
struct ExportCase {
	const char *name;
	const char *source;
	bool buildsSystemPath;  /* its first request is the root's text */
	int ok;
	int longRoot;
	std::vector<int> documented;
	std::function<int(Env &)> call;
};


const ExportCase kExports[] = {
	{"QOVAFwTcBufRuleInit", "firewall_tc_buf_rule_init", false, 0, 0, {0, -1},
	 [](Env &e) {
		 QOVA_FW_RULES *rule = nullptr;
		 int r = e.Armed([&] { return QOVAFwTcBufRuleInit(&rule); });
		 EXPECT_EQ(rule == nullptr, r != 0) << "a record only on success";
		 QOVAFwTcBufRulesFree(rule);
		 return r;
	 }},
	{"QOVAFwTcBufRulesFree", "firewall_tc_buf_rule_init", false, 0, 0, {0},
	 [](Env &e) {
		 QOVA_FW_RULES *rule = NewRule();
		 rule->next = NewRule();
		 return e.Armed([&] {
			 QOVAFwTcBufRulesFree(rule);
			 return 0;
		 });
	 }},
	{"QOVAFwTcRulesFreeByAdapter", "firewall_tc_buf_rule_init", false, 0, 0, {0},
	 [](Env &e) {
		 auto *set = static_cast<QOVA_FW_TC_ADAPTER_RULES *>(
			 calloc(1, sizeof(QOVA_FW_TC_ADAPTER_RULES)));
		 set->rules = NewRule();
		 set->rules->next = NewRule();
		 return e.Armed([&] {
			 QOVAFwTcRulesFreeByAdapter(set);
			 return 0;
		 });
	 }},
	/*
	 * A rule whose copy is refused is left out, so fewer rules are no
	 * failure. The service catalogue is the root's: none under a long one.
	 */
	{"QOVAFwTcRuleGetByAdapter", "firewall_tc_rule_get_by_adapter", false, 2, -1, {2, 1, 0, -1},
	 [](Env &e) {
		 QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		 int r = e.Armed([&] { return QOVAFwTcRuleGetByAdapter(e.dir(), "eth0", &set); });
		 EXPECT_EQ(set == nullptr, r < 0) << "a set exactly when it succeeded";
		 QOVAFwTcRulesFreeByAdapter(set);
		 return r;
	 }},
	/* the store lock lives under the root: a root too long for it refuses writers */
	{"QOVAFwTcRuleOpen", "firewall_tc_rule_open", false, 0, -1, {0, -1},
	 [](Env &e) {
		 FILE *fp = nullptr;
		 int r = e.Armed([&] {
			 fp = QOVAFwTcRuleOpen(e.dir(), "eth0");
			 return fp ? 0 : -1;
		 });
		 if (fp) {
			 EXPECT_EQ(QOVAFwTcRuleClose(e.dir(), fp, "eth0"), 0);
		 }
		 return r;
	 }},
	{"QOVAFwTcRuleWrite", "firewall_tc_rule_write", false, 0, -1, {0, -1},
	 [](Env &e) {
		 FILE *fp = QOVAFwTcRuleOpen(e.dir(), "eth0");
		 if (!fp)
			 return -1;
		 QOVA_FW_RULES *rule = NewRule();
		 int r = e.Armed([&] { return QOVAFwTcRuleWrite(fp, rule); });
		 QOVAFwTcRuleClose(e.dir(), fp, "eth0");
		 QOVAFwTcBufRulesFree(rule);
		 return r;
	 }},
	{"QOVAFwTcRuleClose", "firewall_tc_rule_close", false, 0, -1, {0, -1},
	 [](Env &e) {
		 FILE *fp = QOVAFwTcRuleOpen(e.dir(), "eth0");
		 if (!fp)
			 return -1;
		 return e.Armed([&] { return QOVAFwTcRuleClose(e.dir(), fp, "eth0"); });
	 }},
	{"QOVAFwTcReset", "firewall_tc_reset", true, 0, 0, {0},
	 [](Env &e) {
		 return e.Armed([&] {
			 QOVAFwTcReset();
			 return 0;
		 });
	 }},
	/* the new name's rule file is made under the root: none under a long one */
	{"QOVAFwChangeTcInterface", "firewall_change_interface", true, 0, -1, {0, -1},
	 [](Env &e) { return e.Armed([&] { return QOVAFwChangeTcInterface("eth0", "eth1"); }); }},
	{"QOVAFwTcBufIptablesRuleInit", "firewall_tc_buf_iptables_rule_init", false, 0, 0, {0, -1},
	 [](Env &e) {
		 QOVA_FW_TC_IPTABLES_RULE *rule = nullptr;
		 int r = e.Armed([&] { return QOVAFwTcBufIptablesRuleInit(&rule); });
		 EXPECT_EQ(rule == nullptr, r != 0) << "a record only on success";
		 QOVAFwTcBufIptablesRuleFree(rule);
		 return r;
	 }},
	{"QOVAFwTcBufIptablesRuleCopy", "firewall_tc_buf_iptables_rule_copy", false, 0, 0, {0, -1},
	 [](Env &e) {
		 QOVA_FW_TC_IPTABLES_RULE *src = NewIptRule();
		 QOVA_FW_TC_IPTABLES_RULE *dst = NewIptRule();
		 int r = e.Armed([&] { return QOVAFwTcBufIptablesRuleCopy(dst, src); });
		 if (r == 0) {
			 EXPECT_STREQ(dst->ports_opt, "--sport 80");
		 }
		 QOVAFwTcBufIptablesRuleFree(src);
		 QOVAFwTcBufIptablesRuleFree(dst);
		 return r;
	 }},
	{"QOVAFwTcBufIptablesRuleFree", "firewall_tc_buf_iptables_rule_init", false, 0, 0, {0},
	 [](Env &e) {
		 QOVA_FW_TC_IPTABLES_RULE *rule = NewIptRule();
		 return e.Armed([&] {
			 QOVAFwTcBufIptablesRuleFree(rule);
			 return 0;
		 });
	 }},
	{"QOVAFwTcClassFree", "firewall_tc_class_free", false, 0, 0, {0},
	 [](Env &e) {
		 QOVA_FW_TC_QDISC *root = NewTree();
		 QOVA_FW_TC_CLASS *classes = root->level2_classes;
		 root->level2_classes = nullptr;
		 QOVAFwTcQdiscFree(root);
		 return e.Armed([&] {
			 QOVAFwTcClassFree(classes);
			 return 0;
		 });
	 }},
	{"QOVAFwTcQdiscFree", "firewall_tc_class_free", false, 0, 0, {0},
	 [](Env &e) {
		 QOVA_FW_TC_QDISC *root = NewTree();
		 return e.Armed([&] {
			 QOVAFwTcQdiscFree(root);
			 return 0;
		 });
	 }},
	/* two rules in each table; the interfaces are the root's: none under a long one */
	{"QOVAFwTcRulesDump", "firewall_tc_rule_dump", false, 4, -1, {4, 3, 2, 1, 0, -1},
	 [](Env &e) {
		 QOVA_FW_TC_DUMP_PATHS p = e.Paths();
		 return e.Armed([&] { return QOVAFwTcRulesDump(e.dir(), &p); });
	 }},
	{"QOVAFwTcRestart", "firewall_tc_restart", true, 0, -1, {0, -1},
	 [](Env &e) { return e.Armed([&] { return QOVAFwTcRestart(nullptr); }); }},
	{"QOVAFwTcRuleReload", "firewall_tc_rules_reload", true, 0, -1, {0, -1, -2, -3},
	 [](Env &e) { return e.Armed([&] { return QOVAFwTcRuleReload("/etc/tc"); }); }},
	{"QOVAFwTcRuleHup", "firewall_tc_rules_reload", true, 0, -1, {0, -1, -2, -3},
	 [](Env &e) { return e.Armed([&] { return QOVAFwTcRuleHup(); }); }},
	/* the dump's outputs are looked for under the root */
	{"QOVAFwTcIsRun", "firewall_tc_is_run", true, 1, 0, {1, 0},
	 [](Env &e) { return e.Armed([] { return QOVAFwTcIsRun(); }); }},
};

enum class RootKind { kNormal, kLong };

struct GuardParam {
	const ExportCase *c;
	RootKind root;
};

void PrintTo(const GuardParam &p, std::ostream *os)
{
	*os << p.c->name;
}

class ExportGuard : public testing::TestWithParam<GuardParam> {
protected:
	/* The worked example with a control script that succeeds, and old outputs. */
	void Fresh()
	{
		InstallFixture(root_, "worked_example");
		WriteFile(root_ / "/usr/qova/bin/qovatc_common", "#!/bin/sh\nexit 0\n", 0755);
		WriteOldOutputs(root_ / "/etc");
		unlink((root_ / "/etc/tc/eth1.conf").c_str());
	}

	/* One call with request refuse refused (0: none). */
	int Call(const ExportCase &c, long refuse, bool *taken)
	{
		Fresh();
		TempDir out;
		ScopedEnv longRoot("QOVATC_ROOT", GetParam().root == RootKind::kLong
							   ? (root_.path() + "/" + std::string(4200, 'r')).c_str()
							   : root_.path().c_str());
		ClearLog();
		Env env(root_, out, refuse);
		int r = c.call(env);
		EXPECT_FALSE(env.escaped()) << "an exception reached the caller";
		for (const std::string &line : LoggedLines())
			EXPECT_EQ(line.find("internal error"), std::string::npos) << line;
		*taken = env.taken();
		return r;
	}

	FakeRoot root_;
};

TEST_P(ExportGuard, EveryRefusedRequestGivesADocumentedResult)
{
	const ExportCase &c = *GetParam().c;
	const bool longRoot = GetParam().root == RootKind::kLong;
	bool taken = false;
	EXPECT_EQ(Call(c, 0, &taken), longRoot ? c.longRoot : c.ok);

	if (!kCountingMalloc)
		GTEST_SKIP() << "the sanitizer's allocator cannot be told to refuse";
	std::vector<int> allowed = c.documented;
	allowed.push_back(longRoot ? c.longRoot : c.ok);
	for (long k = 1;; k++) {
		SCOPED_TRACE("request " + std::to_string(k) + " refused");
		int r = Call(c, k, &taken);
		EXPECT_NE(std::find(allowed.begin(), allowed.end(), r), allowed.end()) << "result " << r;
		/* the root's text is the first request: it used to escape as bad_alloc */
		if (k == 1 && c.buildsSystemPath) {
			EXPECT_TRUE(WasLogged(c.source, "out of memory"))
				<< testing::PrintToString(LoggedLines());
		}
		if (!taken)
			break;
		ASSERT_LT(k, kMaxRequests) << "the export never stops asking";
	}
}

std::vector<GuardParam> AllExports()
{
	std::vector<GuardParam> params;
	for (const ExportCase &c : kExports)
		for (RootKind root : {RootKind::kNormal, RootKind::kLong})
			params.push_back({&c, root});
	return params;
}

INSTANTIATE_TEST_SUITE_P(
	All, ExportGuard, testing::ValuesIn(AllExports()),
	[](const testing::TestParamInfo<GuardParam> &info) {
		return std::string(info.param.c->name) +
		       (info.param.root == RootKind::kLong ? "_LongRoot" : "");
	});

/* The table covers the version script: one row per export. */
TEST(ExportGuardTable, OneRowPerExport)
{
	std::vector<std::string> names;
	for (const ExportCase &c : kExports)
		names.push_back(c.name);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
	EXPECT_EQ(names.size(), 19u);
	std::string map = ReadFile(QOVATC_MAP);
	for (const std::string &name : names)
		EXPECT_NE(map.find("\t" + name + ";"), std::string::npos) << name;
}

} // namespace
