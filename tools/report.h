// Failures as the command reports them: one line on standard error,
// "zubpng: NAME: what went wrong".
#pragma once

#include <string>

#include "host.h"

namespace zubtool {

// A host code as its text and number, or the tool's own text.
std::string Describe(const Failure& f);
void Report(const std::string& name, const Failure& f);
Failure HostFailure(int32_t code);
Failure ToolFailure(const std::string& text);
// "cannot open: No such file or directory", with the host code if given.
Failure SystemFailure(const std::string& action, int err, int32_t code = 0);

}  // namespace zubtool
