// A broker configuration with logins and the shipped ACL (config/acl.example), for tests of
// who may do what.
#pragma once

#include <string>

#include "process.h"

namespace testing_support {

// The simulator's password in the file MakeAccessConfig writes; the others are "<user>-pw".
inline constexpr const char* kSimPassword = "s3cret-sim-Pa55";

// Writes a password file for the users sim, alice (operator), bob (reads only), mallory
// (not in the ACL) and lab1 and lab2 (a namespace each, by the ACL's pattern) and a copy of the
// ACL into `dir`; returns the lines to append to the broker's configuration.
// `acl` replaces the shipped ACL's text when it is not empty.
std::string MakeAccessConfig(const TempDir& dir, const std::string& acl = "");

}  // namespace testing_support
