/*
 * Fails at run time unless the tests are built as C++20.
 */
#include <gtest/gtest.h>

TEST(BuildSmoke, CompilerIsCxx20) { EXPECT_GE(__cplusplus, 202002L); }
