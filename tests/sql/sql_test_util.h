// Helpers shared by the SQL parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/kvsql.h"

namespace tabulon::test {

// The error numbers a parse recorded, in order.
inline std::vector<int> ErrorNumbers(const TKVSQL& parser) {
  std::vector<int> numbers;
  for (const TCocoRError& e : parser.Errors()) numbers.push_back(e.number);
  return numbers;
}

// Parses text, renders the tree, parses the rendering and checks that both
// trees are equal, that rendering the second tree gives the same text, and
// that every node knows its parent. Answers the rendering.
inline std::string RoundTrip(const std::string& text) {
  TKVSQL first;
  if (!first.Parse(text)) {
    ADD_FAILURE() << "does not parse: " << text << "\n" << first.Listing();
    return {};
  }
  const std::string rendered = first.Statement()->AsSql();
  TKVSQL second;
  if (!second.Parse(rendered)) {
    ADD_FAILURE() << "rendering does not parse: " << rendered << "\nfrom: " << text << "\n"
                  << second.Listing();
    return rendered;
  }
  EXPECT_TRUE(SqlTreesEqual(*first.Statement(), *second.Statement()))
      << "text:      " << text << "\nrendered:  " << rendered
      << "\nfirst:     " << SqlTreeDump(*first.Statement())
      << "\nsecond:    " << SqlTreeDump(*second.Statement());
  EXPECT_EQ(second.Statement()->AsSql(), rendered) << text;
  EXPECT_TRUE(SqlTreeParentsConsistent(*first.Statement())) << text;
  EXPECT_TRUE(SqlTreeParentsConsistent(*second.Statement())) << text;
  EXPECT_EQ(first.Statement()->Parent(), nullptr);
  return rendered;
}

}  // namespace tabulon::test

namespace tabulon::test {

inline std::size_t SqlTreeDumpSize(const TkvSqlNode& root) { return SqlTreeDump(root).size(); }

}  // namespace tabulon::test
