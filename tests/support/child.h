/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Work done in a forked child, so that it may enter private namespaces or
 * change process limits without touching the test process.
 */
#ifndef QOVA_TEST_CHILD_H
#define QOVA_TEST_CHILD_H

#include <functional>
#include <optional>
#include <string>

namespace qova::test {

/*
 * Runs body in a child and returns the text it returned. nullopt, with the
 * test failed, when the child could not be made or did not report in full.
 */
std::optional<std::string> ReportFromChild(const std::function<std::string()> &body);

} // namespace qova::test

#endif
