/*
 * Checks that a ticket can be taken only once and only within its lifetime, that expired tickets
 * are dropped at the next issue, and which account names the name rule accepts or refuses.
 */
#include "agent/dsmtickets.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(TicketStore, TakenOnceAndOnlyWithinItsLifetime) {
  ticketStore s;
  base::Time t0 = base::Time::Now();
  std::string a = s.issue("alice", true, t0);
  // The token length is fixed at 48 characters.
  EXPECT_EQ(a.size(), 48u);
  auto got = s.take(a, t0.Add(kTicketLifetime));  // still good at exactly its expiry
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.user, "alice");
  EXPECT_TRUE(got.admin);
  EXPECT_FALSE(s.take(a, t0).ok) << "a ticket works once";

  std::string b = s.issue("bob", false, t0);
  // One second past the lifetime makes now.After(exp) true, so ok is false, yet the entry is still
  // found and removed.
  auto late = s.take(b, t0.Add(kTicketLifetime + std::chrono::seconds(1)));
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.user, "bob");
  // Both a and b were removed by their takes, the expired take included, so nothing is left.
  EXPECT_EQ(s.size(), 0u) << "a failed take still removes the ticket";
  EXPECT_FALSE(s.take("", t0).ok);
}

TEST(TicketStore, ExpiredTicketsStayUntilTheNextIssue) {
  ticketStore s;
  base::Time t0 = base::Time::Now();
  s.issue("a", false, t0);
  s.issue("b", false, t0);
  EXPECT_EQ(s.size(), 2u);
  // This issue's now is after the expiry of a and b, so both are dropped before c is stored,
  // leaving one.
  s.issue("c", false, t0.Add(kTicketLifetime + std::chrono::seconds(1)));
  EXPECT_EQ(s.size(), 1u);
}

TEST(DsmUser, Pattern) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"alice", true},
      {"Jean-Luc O.", true},
      {"élodie_2@maison", true},
      {"用户", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\\b", false},
      {"x\xff", false},
      {"a;b", false},
  };
  // Each name is printed on failure, so the failing case is known; 64 and 65 copies of 'a' test
  // both sides of the limit.
  for (const auto& c : cases)
    EXPECT_EQ(dsmUserValid(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace agent
