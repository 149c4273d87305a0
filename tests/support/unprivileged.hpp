#pragma once

#include <filesystem>
#include <functional>
#include <string>

// File permissions that hold for root too: the test body runs in a child process that, when the
// tests run as root (as CI does), first becomes the unprivileged user "nobody".
namespace vx::test {

// Runs `body` in a forked child, as "nobody" (uid and gid 65534) when this process is root, and
// gives the text it returned; a child that could not drop its rights or did not finish gives a
// text that says so. The body must only touch paths that "nobody" can reach (see below).
std::string run_unprivileged(const std::function<std::string()>& body);

// Lets every user pass through `folder` (adds search permission for all), as a home folder does.
void let_others_through(const std::filesystem::path& folder);

}  // namespace vx::test
