/*
 * Runs the scoring commands end to end: a JSON request is decoded into a DTO, the command works on
 * a real SQLite database from the fixture, and both its reply and the job events it emits are
 * checked. Settings come from an in-memory source that can be told to fail, and a recording sink
 * keeps the events in the order they were sent. The runs inspected here emit a started event and
 * then a completed or failed one. Bad requests are refused at two levels: decoding throws, while a
 * command returns its error as text.
 */
#include <limits>

#include <gtest/gtest.h>

#include "scoring/commands/scoring_commands.hpp"
#include "scoring_fixture.hpp"
#include "support/recording_event_sink.hpp"

namespace qv::scoring::commands {
namespace {

using nlohmann::json;
using test::ScoringDatabase;

// Hands a command its settings from memory. The public fields are set before the call; left alone,
// the defaults are values the commands accept.
class FixedSettings final : public ScoringSettingsSource {
 public:
  shared::Result<ScoringSettings> load() const override {
    // A set failure wins, whatever the values hold.
    if (failure) return std::unexpected(*failure);
    return values;
  }
  ScoringSettings values;
  std::optional<shared::DomainError> failure;
};

UpdateConceptScoreRequestDto request_from(const json& value) {
  return value.get<UpdateConceptScoreRequestDto>();
}

// Gives the exception's text, or an empty string when decoding succeeds, so a row that is wrongly
// accepted fails against its non-empty message.
std::string decode_error(const json& value) {
  try {
    (void)value.get<UpdateConceptScoreRequestDto>();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ScoringCommandArguments, AreReadByKey) {
  // Decoding keeps the spaces around the id, because trimming is the command's work. A null
  // occurredAt counts as absent, and the unknown key is passed over.
  const auto request = request_from(
      {{"conceptId", "  a  "}, {"eventType", "crossSourceMentioned"}, {"occurredAt", nullptr}, {"extra", 1}});
  EXPECT_EQ(request.concept_id, "  a  ");
  EXPECT_EQ(request.event_type, ReferenceEventType::CrossSourceMentioned);
  EXPECT_EQ(request.occurred_at, std::nullopt);

  // The messages are compared whole, so the order of the listed variants counts too.
  // `revisionApplied` is refused although ReferenceEventType has a RevisionApplied kind: a request
  // may name only the six listed. The capital in `Viewed` shows that the names are matched by
  // case.
  const std::pair<json, std::string> refused[] = {
      {{{"eventType", "viewed"}}, "missing field `conceptId`"},
      {{{"conceptId", "a"}}, "missing field `eventType`"},
      {{{"conceptId", "a"}, {"eventType", "revisionApplied"}},
       "unknown variant `revisionApplied`, expected one of `mentioned`, `crossSourceMentioned`, `annotated`, "
       "`linked`, `queried`, `viewed`"},
      {{{"conceptId", "a"}, {"eventType", "Viewed"}},
       "unknown variant `Viewed`, expected one of `mentioned`, `crossSourceMentioned`, `annotated`, `linked`, "
       "`queried`, `viewed`"},
      {{{"conceptId", 5}, {"eventType", "viewed"}}, "invalid type: integer `5`, expected a string"},
      {{{"conceptId", "a"}, {"eventType", "viewed"}, {"occurredAt", true}},
       "invalid type: boolean `true`, expected a string"},
      {json::array(), "invalid type: sequence, expected struct UpdateConceptScoreRequestDto"},
  };
  for (const auto& [value, message] : refused) EXPECT_EQ(decode_error(value), message) << value.dump();

  // The time stays plain text at this stage; a text that is no timestamp is refused only when the
  // command runs.
  EXPECT_EQ(json::object().get<ReevaluateCoreRequestDto>().evaluated_at, std::nullopt);
  EXPECT_EQ(json({{"evaluatedAt", "2026-03-01T00:00:00Z"}}).get<ReevaluateCoreRequestDto>().evaluated_at,
            "2026-03-01T00:00:00Z");
}

TEST(UpdateConceptScoreCommand, TrimsTheIdAndAnnouncesTheJob) {
  ScoringDatabase db;
  db.add_concept("my-concept");
  FixedSettings settings;
  qv::test::RecordingEventSink events;
  const auto reply = update_concept_score(
      request_from(
          {{"conceptId", "  my-concept  "}, {"eventType", "annotated"}, {"occurredAt", "2026-03-01T09:00:00+09:00"}}),
      events, db.database(), settings);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->concept_id, "my-concept");
  // add_concept writes no score row, so the update starts from nothing and one annotation's
  // storage increment of 0.25 is the whole strength.
  EXPECT_DOUBLE_EQ(reply->storage_strength, 0.25);
  // 09:00 at +09:00 is midnight UTC, so the score is stamped with the instant of the event and not
  // with the time of the call.
  EXPECT_EQ(db.score("my-concept")->cached_at, shared::Timestamp::parse_rfc3339("2026-03-01T00:00:00Z").value());

  const json body = nlohmann::ordered_json(*reply);
  // ordered_json keeps the order in which fields were written, which the plain json above does
  // not. The expected prefix is exactly 48 characters long, hence the cut.
  EXPECT_EQ(nlohmann::ordered_json(*reply).dump().substr(0, 48), R"({"conceptId":"my-concept","storageStrength":0.25)");
  EXPECT_EQ(body["coreConceptIds"], json::array({"my-concept"}));
  EXPECT_EQ(body["isCore"], true);

  const auto sent = events.events();
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "pipeline_job_status");
  EXPECT_EQ(sent[0].payload["status"], "started");
  EXPECT_EQ(sent[0].payload["kind"], "score_recalculation");
  EXPECT_EQ(sent[0].payload["trigger"], "manual");
  const std::string job_id = sent[0].payload["job_id"];
  EXPECT_TRUE(job_id.starts_with("score-recalculation:my-concept:20")) << job_id;
  // "score-recalculation" fills positions 0 to 18 and its colon sits at 19, so the search from 20
  // finds the colon after the concept id. What follows must parse as a timestamp, which has colons
  // of its own.
  EXPECT_TRUE(shared::Timestamp::parse_rfc3339(job_id.substr(job_id.find(':', 20) + 1)));
  EXPECT_EQ(sent[1].payload["status"], "completed");
  EXPECT_EQ(sent[1].payload["job_id"], job_id);
}

TEST(UpdateConceptScoreCommand, AnswersFailuresWithTheirDisplayText) {
  ScoringDatabase db;
  db.add_concept("a");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // job_prefix is expected even for ids that are refused: the job id is formed from the trimmed
  // text before validation, with "unknown" in place of a blank one.
  struct Case {
    json request;
    ScoringSettings settings;
    std::optional<shared::DomainError> settings_failure;
    std::string job_prefix;
    std::string error;
  };
  // Settings are listed as decay, retrieval weight, storage weight. The row with a decay of 0.0
  // also has a NaN weight, and the decay is the one reported.
  const Case cases[] = {
      {{{"conceptId", "   "}, {"eventType", "viewed"}},
       {},
       {},
       "score-recalculation:unknown:",
       "validation error: concept id must not be empty"},
      {{{"conceptId", "A"}, {"eventType", "viewed"}},
       {},
       {},
       "score-recalculation:A:",
       "validation error: concept id must be slug formatted"},
      {{{"conceptId", "a"}, {"eventType", "viewed"}, {"occurredAt", "yesterday"}},
       {},
       {},
       "score-recalculation:a:",
       "infrastructure error: failed to parse timestamp 'yesterday': "},
      {{{"conceptId", "a"}, {"eventType", "viewed"}},
       {},
       shared::DomainError::infrastructure("settings unreadable"),
       "score-recalculation:a:",
       "infrastructure error: settings unreadable"},
      {{{"conceptId", "a"}, {"eventType", "viewed"}},
       {0.0, kNaN, 0.3},
       {},
       "score-recalculation:a:",
       "validation error: act-r decay must be a finite positive number"},
      {{{"conceptId", "a"}, {"eventType", "viewed"}},
       {0.5, 0.6, -1.0},
       {},
       "score-recalculation:a:",
       "validation error: storage weight must be >= 0"},
      {{{"conceptId", "b"}, {"eventType", "viewed"}},
       {},
       {},
       "score-recalculation:b:",
       "validation error: concept 'b' was not found"},
  };
  for (const auto& c : cases) {
    FixedSettings settings;
    settings.values = c.settings;
    settings.failure = c.settings_failure;
    qv::test::RecordingEventSink events;
    const auto reply = update_concept_score(request_from(c.request), events, db.database(), settings);
    ASSERT_FALSE(reply) << c.error;
    // Only the beginning is compared, because the timestamp row leaves out the parser's own
    // explanation at the end.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 2u) << c.error;
    EXPECT_TRUE(sent[0].payload["job_id"].get<std::string>().starts_with(c.job_prefix)) << sent[0].payload.dump();
    EXPECT_EQ(sent[1].payload["status"], "failed");
    EXPECT_EQ(sent[1].payload["error"], reply.error());
  }
  // The database is shared by all the cases, so one count at the end shows that no refused update
  // left a log behind.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs"), 0);
}

TEST(UpdateConceptScoreCommand, AFailedEventDoesNotChangeTheReply) {
  ScoringDatabase db;
  db.add_concept("a");
  FixedSettings settings;
  qv::test::RecordingEventSink events;
  // The sink now refuses both job events, yet the update itself must still succeed.
  events.fail_every_emit();
  EXPECT_TRUE(update_concept_score(request_from({{"conceptId", "a"}, {"eventType", "queried"}}), events, db.database(),
                                   settings));
}

TEST(ReevaluateCoreScoresCommand, SortsTheReevaluatedIdsAndDefaultsToNow) {
  ScoringDatabase db;
  for (const char* id : {"b", "a", "c"}) {
    db.add_concept(id, "Name", std::nullopt, id[0] == 'c' ? "High" : "Low");
    // b starts with the highest stored importance, 3.0, so it would lead the core list if the
    // stored numbers were used as they are.
    db.add_score(id, id[0] == 'b' ? 3.0 : 1.0, 1);
  }
  FixedSettings settings;
  qv::test::RecordingEventSink events;
  // Taken before the call because a missing request means the current time, which can only be
  // bounded from below.
  const auto before = shared::Timestamp::now();
  const auto reply = reevaluate_core_scores(std::nullopt, events, db.database(), settings);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->reevaluated_concept_ids, (std::vector<std::string>{"a", "b", "c"}));
  // With no logs and no storage only the surprise bonus counts: c gets 1.0 for High, while a and b
  // tie at 0 and follow in id order.
  EXPECT_EQ(reply->core_concept_ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(reply->used_core_tokens, 3);
  EXPECT_GE(db.score("a")->cached_at, before);
  EXPECT_EQ(nlohmann::ordered_json(*reply).dump(),
            R"({"reevaluatedConceptIds":["a","b","c"],"coreConceptIds":["c","a","b"],"usedCoreTokens":3})");
  const auto sent = events.events();
  ASSERT_EQ(sent.size(), 2u);
  // A run over the whole core has no concept id, so "core" takes its place in the job id.
  EXPECT_TRUE(sent[0].payload["job_id"].get<std::string>().starts_with("score-recalculation:core:20"));
  EXPECT_EQ(sent[1].payload["status"], "completed");

  const auto dated =
      reevaluate_core_scores(ReevaluateCoreRequestDto{"2030-01-01T09:00:00+09:00"}, events, db.database(), settings);
  ASSERT_TRUE(dated);
  EXPECT_EQ(db.score("a")->cached_at, shared::Timestamp::parse_rfc3339("2030-01-01T00:00:00Z").value());

  const auto bad = reevaluate_core_scores(ReevaluateCoreRequestDto{"soon"}, events, db.database(), settings);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("infrastructure error: failed to parse timestamp 'soon': ")) << bad.error();
  // The sink has collected the events of three runs by now, so the last one belongs to the refused
  // call.
  EXPECT_EQ(events.events().back().payload["error"], bad.error());
}

TEST(ScoringFoundationStatusCommand, AnswersTheProbe) {
  EXPECT_EQ(nlohmann::ordered_json(scoring_foundation_status()).dump(),
            R"({"conceptId":"walking-skeleton","score":42})");
}

}  // namespace
}  // namespace qv::scoring::commands
