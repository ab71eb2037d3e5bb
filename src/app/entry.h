#pragma once
#include <string>
#include <vector>

namespace ronavi::entry {
// Dispatches the command line (words without the program name); returns the
// exit status.
int main(const std::vector<std::string>& args);
}
