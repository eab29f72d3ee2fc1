// A test program of a bundle (cmake/SoftphoneTestBundles.cmake): the
// program's tests are compiled into the bundle of its folder, and this
// stand-in runs the bundle with a filter that selects them, so that the
// program, its CTest test and its command line behave as before.
//
// A --gtest_filter given on the command line is narrowed to this program's
// suites: its patterns that name another suite of the bundle are left out,
// and a filter of exclusions only ("-Suite.Case") excludes from this
// program's tests.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Written for each program by the bundling: the bundle's file name (in the
// same folder as this program) and the program's suites, ':'-separated.
extern const char softphone_test_bundle[];
extern const char softphone_test_suites[];

namespace {

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find(by, from);
    if (end == std::string_view::npos) end = text.size();
    if (end > from) parts.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return parts;
}

// Every test of the program: plain, parameterized ("Prefix/Suite.Case/0")
// and typed ("Suite/0.Case") ones.
std::string ownTests(const std::vector<std::string_view>& suites) {
  std::string filter;
  for (std::string_view suite : suites) {
    const std::string s(suite);
    filter += (filter.empty() ? "" : ":") + s + ".*:" + s + "/*:*/" + s + ".*";
  }
  return filter;
}

// A pattern of the caller's filter is kept unless it plainly names a suite
// the program does not have.
bool ofThisProgram(std::string_view pattern, const std::vector<std::string_view>& suites) {
  std::string_view suite = pattern.substr(0, pattern.find('.'));
  if (suite.find_first_of("*?/") != std::string_view::npos) return true;
  for (std::string_view own : suites) {
    if (own == suite) return true;
  }
  return false;
}

std::string narrowed(std::string_view filter, const std::vector<std::string_view>& suites) {
  const std::size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  const std::string negative = dash == std::string_view::npos ? "" : std::string(filter.substr(dash));
  if (positive.empty() || positive == "*") return ownTests(suites) + negative;
  std::string kept;
  for (std::string_view pattern : split(positive, ':')) {
    if (ofThisProgram(pattern, suites)) kept += (kept.empty() ? "" : ":") + std::string(pattern);
  }
  // Nothing of the caller's filter is this program's: no test runs.
  if (kept.empty()) kept = "-";
  return kept + negative;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> suites = split(softphone_test_suites, ':');
  std::string self(argv[0]);
  char exe[4096];
  if (const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) self.assign(exe, n);
  const std::string bundle = self.substr(0, self.rfind('/') + 1) + softphone_test_bundle;

  constexpr std::string_view kFilter = "--gtest_filter=";
  std::vector<std::string> args{bundle};
  bool filtered = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kFilter.size()) == kFilter) {
      args.push_back(std::string(kFilter) + narrowed(arg.substr(kFilter.size()), suites));
      filtered = true;
    } else {
      args.emplace_back(arg);
    }
  }
  if (!filtered) args.insert(args.begin() + 1, std::string(kFilter) + ownTests(suites));

  std::vector<char*> argvOut;
  for (std::string& arg : args) argvOut.push_back(arg.data());
  argvOut.push_back(nullptr);
  ::execv(bundle.c_str(), argvOut.data());
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], bundle.c_str(), std::strerror(errno));
  return 127;
}
