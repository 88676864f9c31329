/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "control_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/qovacore.h"
#include "support/syslog_capture.h"

namespace qova::test {
namespace {

constexpr char kScript[] = "/usr/qova/bin/qovatc_common";

} // namespace

void ControlScriptTest::SetUp()
{
	ClearLog();
	MOKUCErrSetEx(0, "none", 0);
}

void ControlScriptTest::InstallScript(int status, bool exec)
{
	root_.Write(kScript, ReadFile(std::string(QOVATC_SOURCE_DIR) +
				      "/tests/fixtures/store/qovatc_common"));
	ASSERT_EQ(chmod((root_ / kScript).c_str(), exec ? 0755 : 0644), 0);
	root_.Write(std::string(kScript) + ".status", std::to_string(status) + "\n");
}

std::string ControlScriptTest::TakeArgs()
{
	std::string path = root_ / (std::string(kScript) + ".args");
	if (!FileExists(path))
		return "";
	// Removing the file after reading makes the next call return only newer runs.
	std::string args = ReadFile(path);
	unlink(path.c_str());
	return args;
}

} // namespace qova::test
