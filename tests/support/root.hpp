#pragma once
// Tests that need root: they make files of another user, which only root can. The tests run as a user who
// is not root, as players do; a test whose name starts with AsRoot carries the CTest label `root`, which
// scripts/test runs as root, and begins with ULVENARD_SKIP_UNLESS_ROOT() so that it skips itself, saying
// why, wherever it runs without root.

#include <gtest/gtest.h>

#include <unistd.h>

// Written as an if with an else, so that the macro takes a message with << and never captures an else
// that follows it.
#define ULVENARD_SKIP_UNLESS_ROOT()                                                                          \
    if (::geteuid() == 0) {                                                                                  \
    } else                                                                                                   \
        GTEST_SKIP() << "needs root, to make files of another user; scripts/test runs it as root"
