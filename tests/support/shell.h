/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Running a shell command line from a test and reading what it prints. */
#ifndef QOVA_TEST_SHELL_H
#define QOVA_TEST_SHELL_H

#include <string>

namespace qova::test {

struct ShellResult {
	int status = -1;  /* exit status; -1 when it did not run or did not exit */
	std::string out;  /* what it wrote on stdout */
};

/* Runs command with sh -c; stderr is left to the command line to redirect. */
ShellResult RunShell(const std::string &command);

/* The stdout of RunShell(command). */
std::string Shell(const std::string &command);

} // namespace qova::test

#endif
