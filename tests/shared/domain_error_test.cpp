/*
 * Pins down how a domain error's kind and message turn into a fixed code, how errors print, how
 * QV_TRY hands a failure upward, and how a retry-after value ends up inside the rate limit code.
 * The message table runs as one parameterized test per row, and codes are compared as whole
 * strings, so a renamed code fails here. Three small arithmetic functions serve only to give
 * QV_TRY a chain of calls in which different steps can fail.
 */
#include "shared/domain/domain_error.hpp"

#include <gtest/gtest.h>

#include "shared/domain/rate_limit.hpp"
#include "shared/domain/result.hpp"

namespace qv::shared {
namespace {

struct SanitizeCase {
  DomainError::Kind kind;
  std::string message;
  std::string code;
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// SanitizeCase. Without it a failing row would be described by a dump of the struct's bytes.
void PrintTo(const SanitizeCase& c, std::ostream* out) {
  *out << '"' << c.message << '"';
}

class SanitizeDomainErrorTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeDomainErrorTest, MapsMessageToCode) {
  const auto& c = GetParam();
  EXPECT_EQ(sanitize_domain_error(DomainError(c.kind, c.message)), c.code) << c.message;
}

constexpr auto V = DomainError::Kind::Validation;
constexpr auto I = DomainError::Kind::Infrastructure;

// Validation messages match whole and by case: a trailing full stop or a capital D already falls
// back to validation.request.invalid. Infrastructure messages match on fragments whatever their
// case, but "failed to resolve" counts only at the start, so "it failed to resolve" stays
// unexpected. Where several fragments fit, precedence decides: a missing Claude key wins over "api
// request failed", and "invalid response" wins over "failed to read".
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeDomainErrorTest,
    ::testing::Values(
        SanitizeCase{V, "recording session id must be a UUID", "validation.recording_session_id.invalid"},
        SanitizeCase{V, "dialogue query must not be empty", "validation.dialogue_query.empty"},
        SanitizeCase{V, "recording session id must not be empty", "validation.recording_session_id.empty"},
        SanitizeCase{V, "concept extraction source_id must not be empty", "validation.source_id.empty"},
        SanitizeCase{V, "", "validation.request.invalid"},
        SanitizeCase{V, "dialogue query must not be empty.", "validation.request.invalid"},
        SanitizeCase{V, "Dialogue query must not be empty", "validation.request.invalid"},
        SanitizeCase{V, "claude api key is not configured", "validation.request.invalid"},
        SanitizeCase{I, "", "infrastructure.unexpected"},
        SanitizeCase{I, "Claude API key is not configured", "auth.claude.missing_credentials"},
        SanitizeCase{I, "whisper api key is not configured", "auth.whisper.missing_credentials"},
        SanitizeCase{I, "provider `x` requires authentication: login", "auth.provider.required"},
        SanitizeCase{I, "AUTH REQUIRED", "auth.provider.required"},
        SanitizeCase{I, "probe said: codex is not installed", "provider.unavailable"},
        SanitizeCase{I, "provider unavailable", "provider.unavailable"},
        SanitizeCase{I, "invalid response after failed to read x", "provider.invalid_response"},
        SanitizeCase{I, "response malformed", "provider.invalid_response"},
        SanitizeCase{I, "claude api key is not configured and api request failed", "auth.claude.missing_credentials"},
        SanitizeCase{I, "api request returned 500", "provider.request_failed"},
        SanitizeCase{I, "the provider failed", "provider.request_failed"},
        // A model service's own state, as the adapters word it (a summary or an extraction job).
        SanitizeCase{I,
                     "provider `ClaudeApi` execution failed: rate limited by the service (retry after 20 seconds): "
                     "HTTP 429",
                     "provider.rate_limited"},
        SanitizeCase{I, "provider `ClaudeApi` execution failed: the service is overloaded: HTTP 529",
                     "provider.overloaded"},
        SanitizeCase{I, "provider `ClaudeApi` execution failed: the service failed: failed to read x",
                     "provider.service_failed"},
        SanitizeCase{I, "failed to resolve /tmp/x", "filesystem.access_failed"},
        SanitizeCase{I, "it failed to resolve", "infrastructure.unexpected"},
        SanitizeCase{I, "failed to inspect x", "filesystem.access_failed"},
        SanitizeCase{I, "failed to canonicalize x", "filesystem.access_failed"},
        SanitizeCase{I, "Path is not valid UTF-8", "filesystem.access_failed"},
        SanitizeCase{I, "FAILED TO READ İstanbul", "filesystem.access_failed"},
        SanitizeCase{I, "disk on fire", "infrastructure.unexpected"},
        SanitizeCase{I, "failed to save secure setting ClaudeApiKey: the Secret Service is not reachable (no bus)",
                     "secure_store.unavailable"}));

TEST(DomainErrorTest, DisplayAndDebugForms) {
  const auto error = DomainError::infrastructure("x");
  EXPECT_EQ(error.display(), "infrastructure error: x");
  EXPECT_EQ(error.debug(), "Infrastructure(\"x\")");
  // The debug form escapes quotes and backslashes in the message, so one backslash comes out as
  // two.
  EXPECT_EQ(DomainError::validation("say \"hi\" \\").debug(), "Validation(\"say \\\"hi\\\" \\\\\")");
  EXPECT_EQ(DomainError::validation("bad").display(), "validation error: bad");
}

// The test against zero also catches negative odd values, because -3 % 2 is -1 in C++.
Result<int> half(int value) {
  if (value % 2 != 0) return std::unexpected(DomainError::validation("odd"));
  return value / 2;
}

Result<void> check_positive(int value) {
  if (value <= 0) return std::unexpected(DomainError::validation("not positive"));
  return {};
}

// QV_TRY returns the error from this function at once, or yields the value when there is one; it
// works on a Result<void> as a statement too. 8 becomes 4 and then 2. 6 becomes 3, which the
// second half() refuses as "odd". -4 is even, so only the check placed first stops it.
Result<int> quarter(int value) {
  QV_TRY(check_positive(value));
  const int h = QV_TRY(half(value));
  return QV_TRY(half(h));
}

TEST(DomainErrorTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_EQ(quarter(-4).error().message(), "not positive");
}

// A retry-after header's wait reaches the page inside the rate limit's code;
// a date, a fraction or a number past nine digits is no wait.
TEST(RateLimitTest, TheRetryAfterWaitInWholeSecondsGoesIntoTheCode) {
  // Blanks around the number are trimmed, and 999999999 is the largest wait accepted. Zero, a
  // sign, an empty value and an absent header all give the plain code without a wait.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {"20", "provider.rate_limited.wait_20s"},
      {" 7\t", "provider.rate_limited.wait_7s"},
      {"999999999", "provider.rate_limited.wait_999999999s"},
      {"0", "provider.rate_limited"},
      {"1000000000", "provider.rate_limited"},
      {"1.5", "provider.rate_limited"},
      {"-3", "provider.rate_limited"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "provider.rate_limited"},
      {"", "provider.rate_limited"},
      {std::nullopt, "provider.rate_limited"},
  };
  for (const auto& [header, code] : cases) {
    EXPECT_EQ(rate_limited_code(retry_after_seconds(header)), code) << header.value_or("(none)");
  }
}

}  // namespace
}  // namespace qv::shared
