/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * How the tool fails: with --json every failure is one object on stdout
 * (ok, exit, messages, reason) beside the line for people on stderr, and a
 * permission problem is named without --verbose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cli_support.h"
#include "json.h"

namespace qova::test {
namespace {

bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

struct FailureCase {
	const char *name;
	std::vector<std::string> args;
	int exit;
	const char *command; /* null: none could be named */
	const char *reason;  /* the start of the reason, also on stderr after "qovatc: " */
};

TEST(CliFailure, EveryFailureWithJsonIsOneObjectWithItsReason)
{
	const FailureCase cases[] = {
		{"unknown command", {"frobnicate"}, 2, nullptr, "unknown command frobnicate"},
		{"no command", {}, 2, nullptr, "no command given"},
		{"unknown option", {"list", "--bogus"}, 2, "list", "unknown option --bogus"},
		{"refused port", {"add", "eth0", "--ports", "70000", "--max", "5"}, 2, "add",
		 "ports: '70000' is not a port or a range of two ports"},
		{"no such rule", {"set", "eth0", "9", "--max", "5"}, 2, "set", "id: eth0 has no rule 9"},
		{"missing option value", {"dump", "--output-dir"}, 2, "dump", "option --output-dir needs a value"},
		{"over the limit", {"dump", "--rules-dir", "/over"}, 3, "dump",
		 "dump failed: the maximum rates of eth0 add up to"},
		{"no control script", {"reload"}, 1, "reload", "force-reload failed: the control script"},
		{"missing output directory", {"dump", "--output-dir", "/nowhere"}, 1, "dump",
		 "output directory /nowhere does not exist"},
	};
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	sys.Write("/over/eth0.conf", Section(1, "ALL::src", 1, 3, 0, 4294967, "all", 0) +
					     Section(2, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	for (const FailureCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args = {"--json"};
		for (const std::string &a : c.args)
			args.push_back(a.rfind("/", 0) == 0 ? sys / a : a);
		CliResult r = sys.Run(args);
		EXPECT_EQ(r.status, c.exit) << r.out << r.err;
		ASSERT_FALSE(r.out.empty()) << r.err;
		EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line\n" << r.out;
		std::optional<cli::json::Value> v = cli::json::Parse(r.out);
		ASSERT_TRUE(v && v->type == cli::json::Value::kObject) << r.out;
		const cli::json::Value *ok = v->Get("ok"), *exit = v->Get("exit"), *why = v->Get("reason"),
				       *messages = v->Get("messages"), *command = v->Get("command");
		ASSERT_TRUE(ok && exit && why && messages && command) << r.out;
		EXPECT_EQ(ok->type, cli::json::Value::kBool);
		EXPECT_FALSE(ok->boolean);
		EXPECT_EQ(exit->number, c.exit);
		EXPECT_EQ(messages->type, cli::json::Value::kArray);
		EXPECT_EQ(command->type, c.command ? cli::json::Value::kString : cli::json::Value::kNull) << r.out;
		EXPECT_EQ(command->text, c.command ? c.command : "") << r.out;
		std::string reason = c.reason;
		for (const char *abs : {"/nowhere"})
			if (size_t at = reason.find(abs); at != std::string::npos)
				reason.replace(at, strlen(abs), sys / abs);
		EXPECT_EQ(why->text.rfind(reason, 0), 0u) << why->text;
		EXPECT_TRUE(Has(r.err, "qovatc: " + reason)) << r.err;
	}
}

/* The same success says so in the same fields, with no reason. */
TEST(CliFailure, SuccessHasTheSameFields)
{
	CliSystem sys;
	CliResult r = sys.Run({"--json", "add", "eth0", "--ports", "80", "--max", "5"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::optional<cli::json::Value> v = cli::json::Parse(r.out);
	ASSERT_TRUE(v && v->Get("ok") && v->Get("exit") && v->Get("reason")) << r.out;
	EXPECT_TRUE(v->Get("ok")->boolean);
	EXPECT_EQ(v->Get("exit")->number, 0);
	EXPECT_EQ(v->Get("reason")->type, cli::json::Value::kNull);
}

/* An edit by a user who may not write the rule directory, or read a rule file. */
TEST(CliFailure, PermissionProblemsAreNamedWithoutVerbose)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	sys.Write("/etc/tc/eth1.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0), 0600);
	/* as root, the tool runs as nobody, who may read the root but write nothing in it */
	int uid = geteuid() == 0 ? 65534 : -1;
	if (uid >= 0 && !CanExecuteAs(uid, QOVATC_CLI))
		GTEST_SKIP() << "user " << uid << " cannot reach " << QOVATC_CLI
			     << " (a parent directory is closed to others)";
	ASSERT_EQ(chmod(sys.root().c_str(), 0755), 0);
	ASSERT_EQ(chmod((sys / "/etc/tc").c_str(), uid >= 0 ? 0755 : 0555), 0);
	if (uid < 0) {
		ASSERT_EQ(chmod((sys / "/etc/tc/eth1.conf").c_str(), 0), 0);
	}
	const std::string locked = "cannot lock the rules of " + sys / "/etc/tc" +
				   ": permission denied (only root may take " + sys / "/run/qovatc/rules.lock" +
				   "); nothing changed";
	struct Case {
		std::vector<std::string> args;
		std::string reason;
	} cases[] = {
		/* as nobody, an edit needs the rule store's lock first, which is root's */
		{{"add", "eth0", "--ports", "22", "--max", "5"},
		 uid >= 0 ? locked : "writing " + sys / "/etc/tc/eth0.conf" + " failed: permission denied; the file is unchanged"},
		{{"list", "eth1"}, "cannot read the rules of eth1 in " + sys / "/etc/tc" + ": permission denied"},
		{{"disable", "eth1", "1"},
		 uid >= 0 ? locked : "cannot read the rules of eth1 in " + sys / "/etc/tc" + ": permission denied"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0]);
		CliResult r = RunCliAs(uid, sys.root(), c.args);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_EQ(r.err, "qovatc: " + c.reason + "\n");
		std::vector<std::string> json = {"--json"};
		json.insert(json.end(), c.args.begin(), c.args.end());
		r = RunCliAs(uid, sys.root(), json);
		std::optional<cli::json::Value> v = cli::json::Parse(r.out);
		ASSERT_TRUE(v && v->Get("reason")) << r.out;
		EXPECT_EQ(v->Get("reason")->text, c.reason);
	}
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	chmod((sys / "/etc/tc").c_str(), 0755);
	chmod((sys / "/etc/tc/eth1.conf").c_str(), 0644);
}

} // namespace
} // namespace qova::test
