/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Running the qovatc binary against a fixture system under a temporary root. */
#ifndef QOVATC_TEST_CLI_SUPPORT_H
#define QOVATC_TEST_CLI_SUPPORT_H

#include <map>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/rule_text.h"

namespace qova::test {

struct CliResult {
	int status = -1;
	std::string out, err;
};

/*
 * Runs qovatc --root ROOT ARGS with the environment given changes (a value
 * of "\x01" removes the variable). Stdin is /dev/null.
 */
CliResult RunCli(const std::string &root, const std::vector<std::string> &args,
		 const std::map<std::string, std::string> &env = {});

/* The same as the user uid (and its group) when uid >= 0; exit 125 when that fails. */
CliResult RunCliAs(int uid, const std::string &root, const std::vector<std::string> &args,
		   const std::map<std::string, std::string> &env = {});

/* Whether user uid may execute path (every parent directory must let it through). */
bool CanExecuteAs(int uid, const std::string &path);

/* A system with eth0 and eth1 up, eth2 down, a small catalogue, no rules. */
class CliSystem {
public:
	CliSystem();
	const std::string &root() const { return dir_.path(); }
	std::string operator/(const std::string &abs) const { return dir_.path() + abs; }
	void Write(const std::string &abs, const std::string &content, int mode = 0644) const;
	std::string Read(const std::string &abs) const;
	bool Exists(const std::string &abs) const;
	void Remove(const std::string &abs) const;
	CliResult Run(const std::vector<std::string> &args,
		      const std::map<std::string, std::string> &env = {}) const
	{
		return RunCli(root(), args, env);
	}

private:
	TempDir dir_;
};

} // namespace qova::test

#endif
