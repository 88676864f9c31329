/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The recording stand-in of the control script (tests/fixtures/store/
 * qovatc_common) at the script's system path under a fake root: it appends
 * its argument count and arguments to "<script>.args" and exits with the
 * status in "<script>.status".
 */
#ifndef QOVA_TEST_CONTROL_SCRIPT_H
#define QOVA_TEST_CONTROL_SCRIPT_H

#include <gtest/gtest.h>

#include <string>

#include "support/fs.h"

namespace qova::test {

/* A fake root; the log capture and the last error code cleared. */
class ControlScriptTest : public ::testing::Test {
protected:
	void SetUp() override;

	/* The stand-in exiting with status; mode 0644 when !exec. */
	void InstallScript(int status, bool exec = true);

	/* Argument vectors the script recorded since the last call, then forgets them. */
	std::string TakeArgs();

	FakeRoot root_;
};

} // namespace qova::test

#endif
