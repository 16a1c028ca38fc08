// Runs every registered case; a case fails when a check fails or an exception escapes it.
#include <cstdio>
#include <exception>

#include "check.hpp"

namespace tavok::testing {

namespace {
int failuresInCase = 0;
}

std::vector<TestCase>& registeredCases() {
    static std::vector<TestCase> cases;
    return cases;
}

void reportFailure(const char* file, int line, const std::string& what, const std::string& detail) {
    ++failuresInCase;
    std::printf("    %s:%d: CHECK failed: %s%s%s\n", file, line, what.c_str(), detail.empty() ? "" : " -- ",
                detail.c_str());
}

}  // namespace tavok::testing

int main() {
    using namespace tavok::testing;
    // A crash must not swallow the report of the cases before it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int passed = 0;
    int failed = 0;
    for (const TestCase& testCase : registeredCases()) {
        failuresInCase = 0;
        try {
            testCase.run();
        } catch (const std::exception& error) {
            reportFailure(__FILE__, __LINE__, "unexpected exception", error.what());
        } catch (...) {
            reportFailure(__FILE__, __LINE__, "unexpected exception", "not a std::exception");
        }
        std::printf("%s %s\n", failuresInCase == 0 ? "PASS" : "FAIL", testCase.name);
        (failuresInCase == 0 ? passed : failed) += 1;
    }
    std::printf("core_tests: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
