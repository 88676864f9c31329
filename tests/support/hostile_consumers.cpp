/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "hostile_consumers.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "fs.h"
#include "output_grammar.h"
#include "shell.h"

namespace qova::test::hostile {

std::string Offending(const System &s, const std::string &table, const std::string &err)
{
	size_t at = err.find("Error occurred at line: ");
	if (at == std::string::npos)
		return "";
	// 24 is the length of the searched text, so atoi starts at the number.
	int n = atoi(err.c_str() + at + 24);
	std::vector<std::string> lines = Split(table, '\n');
	std::string adapter;
	// The last header among the first n lines wins. A header is "#", the name and a space: "#eth0
	// " has 6 characters, so substr(1, 4) gives "eth0".
	for (int i = 0; i < n && i < static_cast<int>(lines.size()); i++)
		if (!lines[i].empty() && lines[i][0] == '#' && lines[i].back() == ' ')
			adapter = lines[i].substr(1, lines[i].size() - 2);
	std::ostringstream o;
	for (const std::string &a : {adapter, std::string(s.router ? "upload" : "")}) {
		auto it = s.ruleFiles.find(a);
		// The name is empty when no header came before the line or the system is no router, and an
		// adapter may have no rule file.
		if (!a.empty() && it != s.ruleFiles.end())
			o << "offending rule file (block of line " << n << "): /etc/tc/" << a << ".conf\n"
			  << Visible(it->second) << "\n";
	}
	return o.str();
}

Consumers::Consumers()
{
	why4_ = ConsumerUnavailable(Consumer::kIptables);
	why6_ = ConsumerUnavailable(Consumer::kIp6tables);
	whyTc_ = TcUnavailable();
}

void Consumers::Mangle(int family, const std::string &what, const std::string &text,
			 const std::shared_ptr<const System> &system)
{
	(family == AF_INET ? v4_ : v6_).push_back({what, text, system});
	// Either family reaching 40 flushes everything, so the other queues may go out part full.
	if (v4_.size() >= kBatch || v6_.size() >= kBatch)
		Flush();
}

void Consumers::Script(const std::string &what, const std::string &text, bool apply,
			 const std::shared_ptr<const System> &system)
{
	scripts_.push_back({what, text, system});
	// Trees are queued only when tc works here. They never outnumber the scripts, so the limit on
	// scripts_ bounds both queues.
	if (apply && whyTc_.empty())
		trees_.push_back({what, TcBatch(text), system});
	if (scripts_.size() >= kBatch)
		Flush();
}

void Consumers::Flush()
{
	auto start = std::chrono::steady_clock::now();
	Restore(Consumer::kIptables, why4_, v4_);
	Restore(Consumer::kIp6tables, why6_, v6_);
	SyntaxCheck();
	Apply();
	seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Consumers::Restore(Consumer which, const std::string &why, std::vector<Pending> &queue)
{
	if (queue.empty())
		return;
	if (!why.empty()) {
		// Unchecked tables are dropped without being counted, or the queue would stay full and
		// flush on every call.
		queue.clear();
		return;
	}
	std::string all;
	// Whole tables can follow one another in one input because each ends with its own COMMIT.
	for (const Pending &p : queue)
		all += p.text;
	runs++;
	if (RunConsumer(which, all).status != 0) {
		/* one by one, to name the table it refused */
		for (const Pending &p : queue) {
			runs++;
			ConsumerResult r = RunConsumer(which, p.text);
			EXPECT_EQ(r.status, 0) << p.what << " refused by "
					       << (which == Consumer::kIptables ? "iptables" : "ip6tables")
					       << "-legacy-restore --test:\n" << r.err << "\n"
					       << Offending(*p.system, p.text, r.err) << "the table:\n"
					       << Visible(p.text) << "\n" << Describe(*p.system);
		}
	}
	tables += static_cast<int>(queue.size());
	queue.clear();
}

void Consumers::SyntaxCheck()
{
	if (scripts_.empty())
		return;
	TempDir dir;
	// Files are named by queue index, so a refused name leads straight back to its entry.
	for (size_t i = 0; i < scripts_.size(); i++)
		WriteFile(dir / std::to_string(i), scripts_[i].text);
	std::string out = Shell("cd '" + dir.path() +
				"' && for f in *; do sh -n \"$f\" 2>&1 || echo \"REFUSED $f\"; done; echo done");
	runs++;
	if (out != "done\n") {
		// The newline in the searched text keeps "REFUSED 1" from matching "REFUSED 11".
		for (size_t i = 0; i < scripts_.size(); i++)
			if (out.find("REFUSED " + std::to_string(i) + "\n") != std::string::npos)
				ADD_FAILURE() << scripts_[i].what << " refused by sh -n:\n" << out << "\n"
					      << Visible(scripts_[i].text) << "\n"
					      << Describe(*scripts_[i].system);
		// Output without a refusal means the shell loop itself went wrong, and no script can be
		// blamed.
		if (out.find("REFUSED") == std::string::npos)
			ADD_FAILURE() << "sh -n loop did not finish: " << out;
	}
	scripts += static_cast<int>(scripts_.size());
	scripts_.clear();
}

void Consumers::Apply()
{
	if (trees_.empty())
		return;
	std::string all;
	// The batches can be joined because TcBatch deletes the root qdisc at each End line, leaving
	// lo free for the next tree.
	for (const Pending &p : trees_)
		all += p.text;
	runs++;
	if (!TcApply(all).empty()) {
		for (const Pending &p : trees_) {
			runs++;
			std::string err = TcApply(p.text);
			EXPECT_EQ(err, "") << p.what << ": tc refused its trees:\n" << p.text << "\n"
					   << Describe(*p.system);
		}
	}
	applied += static_cast<int>(trees_.size());
	trees_.clear();
}

} // namespace qova::test::hostile
