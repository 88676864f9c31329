/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's messages as the tool gives them: each once, the optional
 * qovainfo file's absence said with what it means, and nothing in the
 * system log from a dry run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <tuple>

#include "cli_support.h"

namespace qova::test {
namespace {

size_t Count(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
		n++;
	return n;
}

const char kInfoMessage[] = "Failed to get [support_net_topology] info from [/etc/qovainfo.conf]";

/* Three rules, one refused, on a system without the optional /etc/qovainfo.conf. */
class CliMessages : public ::testing::Test {
protected:
	void SetUp() override
	{
		sys_.Remove("/etc/qovainfo.conf");
		sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0) +
							Section(2, "SELF:80:", 1, 1, 0, 10, "all", 0) +
							Section(3, "ALL::src", 1, 3, 0, 10, "192.0.2.7", 0));
		log_ = sys_ / "/syslog";
	}
	/* The run, and what it gave to the system log. */
	std::pair<CliResult, std::string> Logged(const std::vector<std::string> &args) const
	{
		const char *asan = getenv("ASAN_OPTIONS");
		CliResult r = sys_.Run(args, {{"LD_PRELOAD", QOVATC_TEST_SYSLOG_RECORD},
					      {"QOVATC_TEST_SYSLOG", log_},
					      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
		std::string logged = sys_.Exists("/syslog") ? sys_.Read("/syslog") : "";
		if (!logged.empty())
			sys_.Remove("/syslog");
		return {r, logged};
	}
	CliSystem sys_;
	std::string log_;
};

TEST_F(CliMessages, ADryRunWritesNothingToTheSystemLog)
{
	MakeDirs(sys_ / "/run/qovatc/applied");
	ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/run/qovatc/applied"}).status, 0);
	const std::vector<std::string> dry[] = {
		{"check"}, {"--verbose", "check"}, {"diff"}, {"list"}, {"status"}, {"dump"}, {"--json", "check"},
	};
	for (const auto &args : dry) {
		SCOPED_TRACE(args.back());
		auto [r, logged] = Logged(args);
		EXPECT_NE(r.status, -1) << r.err;
		EXPECT_EQ(logged, "") << r.out << r.err;
	}
	/* an edit changes the system: the library's messages go to the log too, each once */
	auto [r, logged] = Logged({"add", "eth0", "--ports", "22", "--max", "5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(Count(logged, kInfoMessage), 1u) << logged;
}

TEST_F(CliMessages, TheMissingQovainfoFileIsSaidOnceWithWhatItMeans)
{
	auto [r, logged] = Logged({"check"});
	EXPECT_EQ(r.status, 5) << r.out << r.err;
	EXPECT_EQ(Count(r.out + r.err, kInfoMessage), 1u) << r.out << r.err;
	EXPECT_EQ(Count(r.out, "  note: /etc/qovainfo.conf is missing (it is optional): the system is not taken "
			       "as a router, so no upload rules are compiled (firewall_tc_rule_dump:"),
		  1u)
		<< r.out;
	/* the refused rule's own message still comes, once */
	EXPECT_EQ(Count(r.out, "Bad parameters: [szDstPorts = SELF:80:]"), 1u) << r.out;

	/* --verbose shows each message as it comes, once */
	std::tie(r, logged) = Logged({"--verbose", "check"});
	EXPECT_EQ(Count(r.err, kInfoMessage), 1u) << r.err;
	EXPECT_EQ(Count(r.out, kInfoMessage), 0u) << r.out;

	/* with the file there, nothing is said of it */
	sys_.Write("/etc/qovainfo.conf", "support_net_topology=\"no\"\n");
	std::tie(r, logged) = Logged({"check"});
	EXPECT_EQ(Count(r.out + r.err, "qovainfo"), 0u) << r.out << r.err;
}

} // namespace
} // namespace qova::test
