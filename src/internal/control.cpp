#include "internal/control.h"

#include "internal/api.h"
#include "internal/paths.h"

namespace qova {

int RunControlScript(const char *verb, const char *arg)
{
	char script[kPathMax];
	/* a root so long that the path does not fit cannot name the script */
	if (!SystemPath(script, sizeof script, "/usr/qova/bin/qovatc_common"))
		return -1;
	return MOKUCExec(script, verb, arg, nullptr, nullptr);
}

} // namespace qova
