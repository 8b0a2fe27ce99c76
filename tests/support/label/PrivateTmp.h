// Runs a test program in a private mount namespace with an empty tmpfs over
// /tmp and /var/spool (harness::PrivateMounts: the build and source trees
// stay in view), so that fixed paths there (the label layer's spool
// directory, what tests leave in /tmp) are neither shared with other runs nor
// left behind on the machine.
#pragma once
#include <functional>

// Forks; the child enters the namespace and runs `body`; its exit status is
// returned. When the namespace cannot be made (not root), `body` still runs,
// and PrivateTmpActive() is false.
int RunWithPrivateTmp(const std::function<int()>& body);
bool PrivateTmpActive();
