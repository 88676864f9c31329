/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs the traffic-control service's control script. */
#ifndef QOVA_INTERNAL_CONTROL_H
#define QOVA_INTERNAL_CONTROL_H

namespace qova {

/*
 * Runs /usr/qova/bin/qovatc_common (under the root) with verb and, when not
 * null, arg as separate words; no shell. Returns the script's exit status
 * 0..255, or a negative value when it cannot be run.
 */
int RunControlScript(const char *verb, const char *arg);
/*
 * The same, with setId telling whether the process runs set-id: then the
 * script gets a clean environment (a fixed PATH, nothing else).
 */
int RunControlScript(const char *verb, const char *arg, bool setId);

} // namespace qova

#endif
