// A dependency-free test harness: TEST_CASE registers a function, CHECK records a failed
// condition with its place and goes on, so one run reports every fault at once.
#pragma once

#include <string>
#include <vector>

namespace tavok::testing {

using TestFunction = void (*)();

struct TestCase {
    const char* name;
    TestFunction run;
};

std::vector<TestCase>& registeredCases();

struct Registrar {
    Registrar(const char* name, TestFunction run) { registeredCases().push_back({name, run}); }
};

// Counts a failure of the running case and prints where it happened; detail says which row
// of a table, or what was seen instead.
void reportFailure(const char* file, int line, const std::string& what, const std::string& detail);

}  // namespace tavok::testing

#define TAVOK_CONCAT_INNER(a, b) a##b
#define TAVOK_CONCAT(a, b) TAVOK_CONCAT_INNER(a, b)

#define TEST_CASE(name)                                                                   \
    static void name();                                                                   \
    static const ::tavok::testing::Registrar TAVOK_CONCAT(registrar_, name)(#name, name); \
    static void name()

#define CHECK_MSG(condition, detail)                                                               \
    do {                                                                                           \
        if (!(condition)) ::tavok::testing::reportFailure(__FILE__, __LINE__, #condition, detail); \
    } while (0)

#define CHECK(condition) CHECK_MSG(condition, std::string())

// Passes only when expression throws ExceptionType (or a type derived from it).
#define CHECK_THROWS_MSG(ExceptionType, expression, detail)                                                     \
    do {                                                                                                        \
        bool threwExpected = false;                                                                             \
        try {                                                                                                   \
            (void)(expression);                                                                                 \
        } catch (const ExceptionType&) {                                                                        \
            threwExpected = true;                                                                               \
        } catch (...) {                                                                                         \
        }                                                                                                       \
        if (!threwExpected)                                                                                     \
            ::tavok::testing::reportFailure(__FILE__, __LINE__, #expression " throws " #ExceptionType, detail); \
    } while (0)

#define CHECK_THROWS(ExceptionType, expression) CHECK_THROWS_MSG(ExceptionType, expression, std::string())
