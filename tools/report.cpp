/*
 * Builds the message for a failure and prints it to standard error; which fields the three makers
 * below fill decides the wording Describe picks.
 */
#include "report.h"

#include <cstdio>
#include <cstring>

#include "inet.h"
#include "terminal_text.h"

namespace zubtool {

namespace {

std::string DescribeDriver(const Failure& f)
{
    // A reason outranks text: action "refused", reason "empty file" and code -3 give "refused:
    // empty file (code -3)".
    if (!f.reason.empty()) {
        std::string line = MaskPasswords(f.action + ": " + f.reason);
        return f.code == 0 ? line : line + " (code " + std::to_string(f.code) + ")";
    }
    // Code 0 stands for no host code, leaving text as the message.
    if (f.code == 0)
        return f.text;
    return HostErrorText(f.code) + " (code " + std::to_string(f.code) + ")";
}

}  // namespace

std::string Describe(const Failure& f)
{
    if (f.damage.empty())
        return DescribeDriver(f);
    return f.damage + "; driver: " + DescribeDriver(f);
}

void Report(const std::string& name, const Failure& f)
{
    std::fprintf(stderr, "zubpng: %s: %s\n", MaskPasswords(name).c_str(), TerminalText(Describe(f)).c_str());
}

Failure HostFailure(int32_t code)
{
    Failure f;
    f.code = code;
    return f;
}

Failure ToolFailure(const std::string& text)
{
    Failure f;
    f.text = text;
    return f;
}

Failure SystemFailure(const std::string& action, int err, int32_t code)
{
    Failure f;
    f.code = code;
    f.action = action;
    // Copied at once, since a later strerror call may overwrite its buffer.
    f.reason = std::strerror(err);
    return f;
}

}  // namespace zubtool
